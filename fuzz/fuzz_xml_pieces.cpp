// Any document read in pieces on several threads gives what one parser gives: the same polygons or the same
// failure, for the FSData and the KML reader alike.

#include "base/error.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/xml_reader.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Parse = void (*)(std::string_view, tarnquill::FeatureSink&);

// The polygons' WKB, or the failure's message.
std::vector<std::string> outcome_of(Parse parse, std::string_view document) {
    std::vector<std::string> outcome;
    try {
        const tarnquill::PolygonList polygons =
            tarnquill::fuzzing::read_polygons([&](tarnquill::FeatureSink& sink) { parse(document, sink); });
        for (const tarnquill::Geometry& g : polygons) outcome.push_back(tarnquill::fuzzing::wkb_of(g.get()));
    } catch (const tarnquill::Error& e) {
        outcome.push_back(std::string("failed: ") + e.what());
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    for (const Parse parse : {Parse{&tarnquill::parse_xml_text}, Parse{&tarnquill::parse_kml_text}}) {
        tarnquill::force_worker_count(1);
        tarnquill::force_xml_piece_bytes(0);
        const std::vector<std::string> plain = outcome_of(parse, document);
        tarnquill::force_worker_count(3);
        tarnquill::force_xml_piece_bytes(1);
        if (outcome_of(parse, document) != plain) std::abort();
    }
    return 0;
}

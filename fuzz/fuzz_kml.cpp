// The KML reader on any document: it gives valid polygons or fails with an Error, nothing else.

#include "base/error.h"
#include "formats/kml.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnquill::fuzzing::use_one_thread();
    try {
        const tarnquill::PolygonList polygons = tarnquill::fuzzing::read_polygons([&](tarnquill::FeatureSink& sink) {
            tarnquill::parse_kml_text(std::string_view(reinterpret_cast<const char*>(data), size), sink);
        });
        for (const tarnquill::Geometry& g : polygons) {
            if (!tarnquill::is_valid(g.get())) std::abort();
        }
    } catch (const tarnquill::Error&) {
    }
    return 0;
}

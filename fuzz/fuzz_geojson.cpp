// The GeoJSON reader on any text: it gives valid polygons or fails with an Error, nothing else; and the text as
// a file read in pieces on several threads gives what one parser gives, the same polygons or the same failure.

#include "base/error.h"
#include "formats/geojson.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The polygons' WKB, or the failure's message.
std::vector<std::string> outcome_of(const std::string& path) {
    std::vector<std::string> outcome;
    try {
        const tarnquill::PolygonList polygons = tarnquill::fuzzing::read_polygons(
            [&](tarnquill::FeatureSink& sink) { tarnquill::parse_geojson(path, sink); });
        for (const tarnquill::Geometry& g : polygons) outcome.push_back(tarnquill::fuzzing::wkb_of(g.get()));
    } catch (const tarnquill::Error& e) {
        outcome.push_back(std::string("failed: ") + e.what());
    }
    return outcome;
}

void write(const std::string& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnquill::force_worker_count(1);
    try {
        const tarnquill::PolygonList polygons = tarnquill::fuzzing::read_polygons(
            [&](tarnquill::FeatureSink& sink) { tarnquill::parse_geojson_text(text, sink); });
        for (const tarnquill::Geometry& g : polygons) {
            if (!tarnquill::is_valid(g.get())) std::abort();
        }
    } catch (const tarnquill::Error&) {
    }

    const std::string path = tarnquill::fuzzing::scratch().file("input.geojson");
    write(path, text);
    const std::vector<std::string> plain = outcome_of(path);
    tarnquill::force_worker_count(3);
    tarnquill::force_geojson_piece_bytes(1);
    const bool same = outcome_of(path) == plain;
    tarnquill::force_geojson_piece_bytes(0);
    if (!same) std::abort();
    return 0;
}

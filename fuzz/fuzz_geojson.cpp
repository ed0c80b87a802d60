// The GeoJSON reader on any text: it gives valid polygons or fails with an Error, nothing else.

#include "base/error.h"
#include "formats/geojson.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnquill::fuzzing::use_one_thread();
    try {
        const tarnquill::PolygonList polygons = tarnquill::fuzzing::read_polygons([&](tarnquill::FeatureSink& sink) {
            tarnquill::parse_geojson_text(std::string_view(reinterpret_cast<const char*>(data), size), sink);
        });
        for (const tarnquill::Geometry& g : polygons) {
            if (!tarnquill::is_valid(g.get())) std::abort();
        }
    } catch (const tarnquill::Error&) {
    }
    return 0;
}

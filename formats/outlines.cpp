#include "formats/outlines.h"

#include "base/parallel.h"
#include "base/progress.h"

#include <algorithm>
#include <string_view>

namespace tarnquill {

std::vector<std::size_t> output_weights(const PolygonList& polygons) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        weights[i] = static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), polygons[i].get()), 1));
    }
    return weights;
}

const GEOSGeometry* outline_polygon(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const GEOSGeometry* polygon = g;
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: break;
        case GEOS_MULTIPOLYGON:
            if (GEOSGetNumGeometries_r(h, g) == 0) return nullptr;
            polygon = GEOSGetGeometryN_r(h, g, 0);
            break;
        default: return nullptr;
    }
    return GEOSisEmpty_r(h, polygon) == 1 ? nullptr : polygon;
}

Coords outline_ring(const GEOSGeometry* g) {
    const GEOSGeometry* polygon = outline_polygon(g);
    if (polygon == nullptr) return {};
    GEOSContextHandle_t h = geos().handle();
    return copy_coords(GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon)));
}

void write_outlines(const PolygonList& polygons, std::size_t first, const RingConversion& convert, OutputFile& out,
                    const OutlineFormat& format) {
    const std::vector<std::size_t> weights = output_weights(polygons);
    const auto write = [&](std::string_view text) { out.write(text); };
    const auto outline_of = [&](std::size_t i) {
        Coords outline = outline_ring(polygons[i].get());
        if (convert) convert(outline, first + i);
        return outline;
    };
    // Runs of ordinary polygons, each a polygon a batch item; a large one alone, a stretch of positions an item.
    for (std::size_t begin = 0; begin < polygons.size();) {
        if (weights[begin] > output_batch_weight) {
            const Coords outline = outline_of(begin);
            const std::size_t positions = outline.size() / 2;
            // Stretches small enough that a batch of them spreads over the worker threads.
            constexpr std::size_t stretch = output_batch_weight / 32;
            const std::vector<std::size_t> stretch_weights(
                std::max<std::size_t>(1, (positions + stretch - 1) / stretch), stretch);
            format_in_order(
                stretch_weights, output_batch_weight,
                [&](std::size_t k, std::string& text) {
                    format(text, outline, k * stretch, std::min(positions, (k + 1) * stretch));
                },
                write);
            progress_advance(1);
            ++begin;
            continue;
        }
        std::size_t end = begin;
        while (end < polygons.size() && weights[end] <= output_batch_weight) ++end;
        format_in_order(
            std::span<const std::size_t>(weights).subspan(begin, end - begin), output_batch_weight,
            [&](std::size_t k, std::string& text) {
                const Coords outline = outline_of(begin + k);
                format(text, outline, 0, outline.size() / 2);
                progress_advance(1);
            },
            write);
        begin = end;
    }
}

}  // namespace tarnquill

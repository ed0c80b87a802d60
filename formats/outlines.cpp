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

char* text_room(std::string& text, char* at, std::size_t room) {
    const std::size_t offset = at == nullptr ? text.size() : static_cast<std::size_t>(at - text.data());
    if (text.size() - offset < room) text.resize(offset + room);
    return text.data() + offset;
}

void write_outlines(const PolygonList& polygons, std::size_t first, const RingConversion& convert, OutputFile& out,
                    const std::function<void(std::string& text, const Coords& outline)>& format) {
    format_in_order(
        output_weights(polygons), output_batch_weight,
        [&](std::size_t i, std::string& text) {
            Coords outline = outline_ring(polygons[i].get());
            if (convert) convert(outline, first + i);
            format(text, outline);
            progress_advance(1);
        },
        [&](std::string_view text) { out.write(text); });
}

}  // namespace tarnquill

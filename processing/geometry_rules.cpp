/*
 * Measures GEOS geometries (extent, whether that extent goes beyond longitude and latitude, number
 * of ring positions) and grows them outward by a distance.
 */
#include "processing/geometry_rules.h"

#include "base/error.h"

#include <cmath>

namespace tarnquill {

Bounds bounds_of(const GEOSGeometry* g) {
    Bounds b{};
    if (GEOSGeom_getExtent_r(geos().handle(), g, &b.minx, &b.miny, &b.maxx, &b.maxy) == 0) {
        geos().fail("Reading the bounds of a geometry");
    }
    return b;
}

bool is_projected(const Bounds& b) {
    // One bound past its limit is enough: a maxx of 500000 makes the input projected, while -180
    // to 180 by -90 to 90 does not.
    return std::fabs(b.minx) > 180.0 || std::fabs(b.maxx) > 180.0 || std::fabs(b.miny) > 90.0 ||
           std::fabs(b.maxy) > 90.0;
}

std::int64_t fn_vertex_count(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);
    if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) {
        throw Error("Cannot count the vertices of a " + geometry_kind(g) + ": it has no exterior ring.");
    }
    std::int64_t total = 0;
    for_each_ring(g, [&](const GEOSGeometry* ring) {
        // A closed ring repeats its first position, so a triangle counts 4. GEOS reports failure
        // as a negative count, which must not reach the total.
        const int n = GEOSGetNumCoordinates_r(h, ring);
        if (n < 0) geos().fail("Counting vertices");
        total += n;
    });
    return total;
}

}  // namespace tarnquill

namespace tarnquill {

Geometry buffer_outward(const GEOSGeometry* g, double distance, int arc_segments) {
    return adopt(
        GEOSBufferWithStyle_r(geos().handle(), g, distance, arc_segments, GEOSBUF_CAP_ROUND, GEOSBUF_JOIN_ROUND, 5.0),
        "Buffering");
}

}  // namespace tarnquill

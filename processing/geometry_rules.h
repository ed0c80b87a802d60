#pragma once

#include "base/geometry.h"

#include <cstdint>

namespace tarnquill {

struct Bounds {
    double minx, miny, maxx, maxy;
};

Bounds bounds_of(const GEOSGeometry* g);

// True when the bounds lie outside longitude and latitude: such coordinates are taken as metres already.
// A bound of exactly 180 or 90 still counts as geographic.
bool is_projected(const Bounds& b);

// Positions of every ring of every member, closing positions included. Fails for a geometry without rings.
std::int64_t fn_vertex_count(const GEOSGeometry* g);

}  // namespace tarnquill

namespace tarnquill {

// Segments per quarter circle in a buffer's round corners, unless asked otherwise.
inline constexpr int default_arc_segments = 16;

// Grows the geometry outward by the distance: round joins, arc_segments segments per quarter circle.
Geometry buffer_outward(const GEOSGeometry* g, double distance, int arc_segments);

}  // namespace tarnquill

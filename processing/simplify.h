#pragma once

#include "base/geometry.h"

namespace tarnquill {

// GEOS's topology-preserving Douglas-Peucker at the tolerance (rings stay simple, holes inside shells, the
// number of rings kept), bit for bit: a copy where nothing goes, else the result of simplified_without_geos,
// and GEOS's own only where that can't decide.
Geometry simplify_keeping_topology(const GEOSGeometry* g, double tolerance);
// The same for a geometry handed over: where nothing goes, it comes back itself instead of a copy.
Geometry simplify_keeping_topology(Geometry g, double tolerance);

// True when it is certain that GEOS's topology-preserving simplification at the tolerance keeps every
// position of every ring: a Polygon or MultiPolygon of finite 2D rings in which every section GEOS looks at
// has its furthest position clearly beyond the tolerance. False means undecided, not that something goes.
bool simplification_keeps_every_vertex(const GEOSGeometry* g, double tolerance);

// GEOS's topology-preserving simplification of a Polygon or MultiPolygon of finite 2D rings, computed here
// without calling GEOS, bit for bit; null where the geometry is of another kind or a decision is too close to
// call without GEOS's exact arithmetic.
Geometry simplified_without_geos(const GEOSGeometry* g, double tolerance);

// Whether the two above can decide anything: they follow GEOS 3.11's simplification step by step, with its
// arithmetic rounded the same way, which holds with GEOS 3.11 and where no multiply-add is fused (x86-64, or
// this unit built with contraction forbidden). Elsewhere they always say undecided (false, null), and every
// geometry goes to GEOS itself.
bool simplification_follows_geos();

}  // namespace tarnquill

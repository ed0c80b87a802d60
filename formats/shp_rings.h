#pragma once

#include "base/geometry.h"

#include <span>
#include <vector>

// The rings of a polygon shape and the polygons they make: a Shapefile's parts carry no telling which ring is a
// hole of which, only their orientation.
namespace tarnquill {

// Twice the signed area of a ring of x,y pairs, positive when it runs counter-clockwise. Taken relative to the
// first position, which keeps large metric coordinates precise.
double signed_area2(std::span<const double> xy);

// The polygons of one shape's closed rings: a clockwise ring is an outer ring; a counter-clockwise ring is a
// hole of the smallest outer ring that contains it, or an outer ring of its own when none does; when no ring
// runs clockwise, every ring is an outer ring. One Polygon per outer ring, in the order of the outer rings, each
// with its holes in file order; a MultiPolygon when there are several.
Geometry polygons_of_rings(std::vector<Coords> rings);

}  // namespace tarnquill

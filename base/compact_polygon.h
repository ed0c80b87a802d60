#pragma once

#include "base/geometry.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarnquill {

// A Polygon or MultiPolygon of 2-D rings held as plain numbers, in about a third of the memory GEOS takes for
// it: every ring's x,y pairs one after the other, where each ring and each member polygon ends, and whether it
// was a MultiPolygon. For a large set that waits to be written.
struct CompactPolygon {
    Coords xy;
    std::vector<std::uint32_t> ring_ends;    // in positions
    std::vector<std::uint32_t> member_ends;  // in rings; a member's first ring is its exterior
    bool multi = false;
};

// The number of the first ring of member `member` (its exterior), rings counted over all members.
inline std::size_t first_ring_of(const CompactPolygon& polygon, std::size_t member) {
    return member == 0 ? 0 : polygon.member_ends[member - 1];
}
// The x,y pairs of ring number `ring`.
inline std::span<const double> ring_positions(const CompactPolygon& polygon, std::size_t ring) {
    const std::size_t begin = ring == 0 ? 0 : polygon.ring_ends[ring - 1];
    return std::span<const double>(polygon.xy).subspan(2 * begin, 2 * (polygon.ring_ends[ring] - begin));
}

// Fails with an Error for any other kind of geometry.
CompactPolygon compact_of(const GEOSGeometry* g);
// The same into a compact polygon whose buffers serve again, for many geometries one after the other.
void compact_into(const GEOSGeometry* g, CompactPolygon& compact);

// The geometry again, position for position: a Polygon (empty without members) or a MultiPolygon.
Geometry geometry_of(const CompactPolygon& polygon);
// Each polygon's weight for the worker threads: its positions, at least 1.
std::vector<std::size_t> position_weights(std::span<const CompactPolygon> polygons);
// The geometries of a list, made on the worker threads.
PolygonList geometries_of(std::span<const CompactPolygon> polygons);

}  // namespace tarnquill

#pragma once

#include "base/geometry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnquill {

// What a writer writes of each geometry: KML and FSData XML write its outline ring only (the exterior of a
// Polygon, the exterior of the first member of a MultiPolygon: see outline_ring in formats/outlines.h);
// Shapefiles write the whole geometry, holes and members.
enum class WrittenPart { outline, whole };

// The smallest limit cut_to_vertex_limit takes. Halving ends, at worst, with a piece whose box holds one vertex
// of the polygon and the parts of its two edges: that vertex, the two positions where the edges leave the box,
// the box's four corners and the closing position.
inline constexpr std::int64_t smallest_vertex_limit = 8;

// The positions of what a writer writes of g, closing positions included: its outline ring's (none for a
// geometry without one), or for the whole geometry fn_vertex_count's.
std::int64_t written_vertices(const GEOSGeometry* g, WrittenPart part);

struct CutPolygons {
    PolygonList polygons;
    std::size_t polygons_cut = 0;  // geometries that were cut: over the limit, or not one ring
    std::size_t pieces = 0;        // the pieces those became
    // Every geometry that was cut, in list order: its place in the list given, and how many pieces took it.
    struct Cut {
        std::size_t polygon;
        std::size_t pieces;
    };
    std::vector<Cut> cuts;
};

// Every geometry whose written part has more than max_vertices positions replaced, in its place, by pieces that
// tile that part, each within the limit; every other geometry copied as it is; the list's order kept. The
// pieces are the polygonal parts of clips by boxes, got by halving each piece's box across its longer side, so
// they are cut along lines of constant x or y. For the outline each piece is a Polygon without holes; for the
// whole geometry a piece keeps its holes and may be a MultiPolygon (all within one box). Fails with an Error
// for a limit below smallest_vertex_limit, for a polygon whose vertices lie too close together to be parted,
// and with GEOS's message for one it can't cut (one that crosses itself). Messages number the list's polygons
// from first_number + 1, for a list that continues another.
CutPolygons cut_to_vertex_limit(const PolygonList& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number = 0);
// The same for a list handed over: what isn't cut moves into the result instead of being copied.
CutPolygons cut_to_vertex_limit(PolygonList&& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number = 0);

// For writers of one ring per polygon, that can write neither holes nor members: every Polygon or MultiPolygon
// with a hole, with more than one member, or (with a limit) an outline of more than max_vertices positions
// replaced, in its place, by Polygons without holes that tile it, each within the limit: its members in order,
// each without holes as it is (or cut to the limit), each with holes cut open through them along lines of
// constant x or y, one line through about every hole, so that a polygon with h holes makes about h + 1
// pieces. Every other geometry is copied as it is; the list's order is kept. Fails with an Error for a limit
// below smallest_vertex_limit, for a polygon whose vertices lie too close together to be parted, and with
// GEOS's message for one it can't cut (one that crosses itself). Messages number the list's polygons from
// first_number + 1.
CutPolygons cut_to_single_rings(const PolygonList& polygons, std::optional<std::int64_t> max_vertices,
                                std::size_t first_number = 0);
// The same for a list handed over: what isn't cut moves into the result instead of being copied.
CutPolygons cut_to_single_rings(PolygonList&& polygons, std::optional<std::int64_t> max_vertices,
                                std::size_t first_number = 0);

}  // namespace tarnquill

/*
 * Turns GEOS polygons into flat number arrays and back. On the way in, compact_into goes through
 * the members and their rings, appending positions and recording after each ring and member the
 * running total reached. On the way back, geometry_of uses those totals to cut the arrays into
 * rings and members again. Whatever GEOS refuses ends in an exception. geometries_of does the way
 * back for a whole list on several threads.
 */
#include "base/compact_polygon.h"

#include "base/error.h"
#include "base/parallel.h"

#include <algorithm>
#include <limits>
#include <span>

namespace tarnquill {
namespace {

void append_ring(CompactPolygon& compact, const GEOSGeometry* ring) {
    GEOSContextHandle_t h = geos().handle();
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, ring);
    unsigned size = 0;
    if (seq == nullptr || GEOSCoordSeq_getSize_r(h, seq, &size) == 0) geos().fail("Reading coordinates");
    const std::size_t before = compact.xy.size();
    // Ring ends are 32-bit position counts, so the new total is checked before anything is stored.
    if (before / 2 + size > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("A polygon has too many positions to be held compactly.");
    }
    compact.xy.resize(before + 2 * static_cast<std::size_t>(size));
    // The two zeros ask for neither Z nor M, which leaves x,y pairs. A ring without positions
    // copies nothing but still gets its end recorded.
    if (size > 0 && GEOSCoordSeq_copyToBuffer_r(h, seq, compact.xy.data() + before, 0, 0) == 0) {
        geos().fail("Reading coordinates");
    }
    // A total, not a length: a ring of 5 positions after one of 4 takes xy from 8 to 18 numbers
    // and records 9.
    compact.ring_ends.push_back(static_cast<std::uint32_t>(compact.xy.size() / 2));
}

void append_member(CompactPolygon& compact, const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    // The exterior must go in first, since member_of takes a member's first ring as its shell. A
    // first member with two holes records 3, and a second without holes records 4.
    append_ring(compact, GEOSGetExteriorRing_r(h, polygon));
    for (int i = 0, holes = GEOSGetNumInteriorRings_r(h, polygon); i < holes; ++i) {
        append_ring(compact, GEOSGetInteriorRingN_r(h, polygon, i));
    }
    compact.member_ends.push_back(static_cast<std::uint32_t>(compact.ring_ends.size()));
}

Geometry ring_of(const CompactPolygon& compact, std::size_t ring) {
    return adopt(GEOSGeom_createLinearRing_r(geos().handle(), make_coord_seq(ring_positions(compact, ring)).release()),
                 "Building a ring");
}

Geometry member_of(const CompactPolygon& compact, std::size_t member) {
    const std::size_t first = first_ring_of(compact, member);
    Geometry shell = ring_of(compact, first);
    // The rings stay owned here until all are built, so a failure in a later one frees those
    // before it.
    std::vector<Geometry> holes;
    for (std::size_t ring = first + 1; ring < compact.member_ends[member]; ++ring)
        holes.push_back(ring_of(compact, ring));
    std::vector<GEOSGeometry*> raw;
    for (Geometry& hole : holes) raw.push_back(hole.release());
    // GEOS owns the rings from here on, whether it succeeds or not.
    return adopt(
        GEOSGeom_createPolygon_r(geos().handle(), shell.release(), raw.data(), static_cast<unsigned>(raw.size())),
        "Building a polygon");
}

}  // namespace

CompactPolygon compact_of(const GEOSGeometry* g) {
    CompactPolygon compact;
    compact_into(g, compact);
    return compact;
}

void compact_into(const GEOSGeometry* g, CompactPolygon& compact) {
    GEOSContextHandle_t h = geos().handle();
    // clear() keeps the memory, which is what makes reusing one object for many geometries
    // worthwhile.
    compact.xy.clear();
    compact.ring_ends.clear();
    compact.member_ends.clear();
    compact.multi = false;
    // Room for every position at once: grown ring by ring, a buffered set held a tenth more than it needs.
    compact.xy.reserve(2 * static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(h, g), 0)));
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON:
            // An empty polygon adds no member, and geometry_of makes an empty polygon again from
            // that.
            if (GEOSisEmpty_r(h, g) == 0) append_member(compact, g);
            break;
        case GEOS_MULTIPOLYGON:
            compact.multi = true;
            for (int i = 0, n = GEOSGetNumGeometries_r(h, g); i < n; ++i)
                append_member(compact, GEOSGetGeometryN_r(h, g, i));
            break;
        default: throw Error("A " + geometry_kind(g) + " can't be held as a compact polygon.");
    }
}

Geometry geometry_of(const CompactPolygon& compact) {
    if (!compact.multi) {
        if (compact.member_ends.empty())
            return adopt(GEOSGeom_createEmptyPolygon_r(geos().handle()), "Building a polygon");
        return member_of(compact, 0);
    }
    std::vector<Geometry> members;
    // Without members this yields an empty MultiPolygon, so the kind survives the round trip.
    for (std::size_t m = 0; m < compact.member_ends.size(); ++m) members.push_back(member_of(compact, m));
    return make_collection(GEOS_MULTIPOLYGON, std::move(members));
}

std::vector<std::size_t> position_weights(std::span<const CompactPolygon> polygons) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) weights[i] = std::max<std::size_t>(polygons[i].xy.size() / 2, 1);
    return weights;
}

PolygonList geometries_of(std::span<const CompactPolygon> polygons) {
    PolygonList geometries(polygons.size());
    // The list has its full size beforehand and each index fills its own slot, so the order is
    // kept without a lock.
    parallel_for(position_weights(polygons), [&](std::size_t i) { geometries[i] = geometry_of(polygons[i]); });
    return geometries;
}

}  // namespace tarnquill

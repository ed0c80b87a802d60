#include "processing/simplify.h"

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

// Why skipping GEOS is exact: GEOS 3.11 simplifies each ring on its own, Douglas-Peucker over sections (i, j)
// of positions, starting with first to closing position. A section with positions between its ends is
// flattened only if the first of its furthest positions lies within the tolerance (distance <= tolerance); the
// minimum ring size and the intersection tests can only refuse a flattening, never force one. Otherwise the
// section splits at that position. A ring in which no section is ever flattened comes back as its input
// segments in order, which is its input positions exactly, and the polygons are rebuilt from such rings
// unchanged. Walking the same sections with the same arithmetic shows that no section can be flattened.

using Section = std::pair<std::size_t, std::size_t>;

// Anything this close to the tolerance or closer is left to GEOS.
constexpr double undecided_margin = 1e-9;

double point_distance(const double* p, const double* q) {
    const double dx = p[0] - q[0];
    const double dy = p[1] - q[1];
    return std::sqrt(dx * dx + dy * dy);
}

// GEOS's Distance::pointToSegment operation for operation, so that the distances, and with them the furthest
// position that picks the next sections, are GEOS's own: plain IEEE doubles, as on x86-64 neither GEOS's
// build nor ours contracts anything into fused multiply-adds.
double point_to_segment(const double* p, const double* a, const double* b) {
    if (a[0] == b[0] && a[1] == b[1]) return point_distance(p, a);
    const double length2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
    const double r = ((p[0] - a[0]) * (b[0] - a[0]) + (p[1] - a[1]) * (b[1] - a[1])) / length2;
    if (r <= 0.0) return point_distance(p, a);
    if (r >= 1.0) return point_distance(p, b);
    const double s = ((a[1] - p[1]) * (b[0] - a[0]) - (a[0] - p[0]) * (b[1] - a[1])) / length2;
    return std::fabs(s) * std::sqrt(length2);
}

// True when in every section of the closed ring (x,y pairs) the furthest position lies beyond the threshold.
// `sections` is scratch space, a stack in place of GEOS's recursion; the order sections are visited in doesn't
// matter, as each one's split depends on its own positions only.
bool ring_keeps_every_vertex(std::span<const double> xy, double threshold, std::vector<Section>& sections) {
    sections.clear();
    sections.emplace_back(0, xy.size() / 2 - 1);
    while (!sections.empty()) {
        const auto [i, j] = sections.back();
        sections.pop_back();
        const double* a = &xy[2 * i];
        const double* b = &xy[2 * j];
        // Strict `>` from -1: the first of equally far positions wins, as in GEOS's findFurthestPoint.
        double furthest_distance = -1.0;
        std::size_t furthest = i;
        for (std::size_t k = i + 1; k < j; ++k) {
            const double d = point_to_segment(&xy[2 * k], a, b);
            if (d > furthest_distance) {
                furthest_distance = d;
                furthest = k;
            }
        }
        if (!(furthest_distance > threshold)) return false;
        if (furthest - i > 1) sections.emplace_back(i, furthest);
        if (j - furthest > 1) sections.emplace_back(furthest, j);
    }
    return true;
}

bool all_finite(std::span<const double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

bool simplification_keeps_every_vertex(const GEOSGeometry* g, double tolerance) {
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);
    if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) return false;
    if (!std::isfinite(tolerance) || tolerance < 0.0) return false;
    if (GEOSisEmpty_r(h, g) != 0 || GEOSHasZ_r(h, g) != 0) return false;
    const double threshold = tolerance * (1.0 + undecided_margin);

    // Reused from geometry to geometry, so that a ring costs no allocation once the buffers have grown.
    thread_local Coords xy;
    thread_local std::vector<Section> sections;
    bool keeps = true;
    for_each_ring(g, [&](const GEOSGeometry* ring) {
        if (!keeps) return;
        const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, ring);
        unsigned size = 0;
        // GEOS keeps rings of fewer than 4 positions (empty ones) its own way.
        if (seq == nullptr || GEOSCoordSeq_getSize_r(h, seq, &size) == 0 || size < 4) {
            keeps = false;
            return;
        }
        xy.resize(2 * static_cast<std::size_t>(size));
        keeps = GEOSCoordSeq_copyToBuffer_r(h, seq, xy.data(), 0, 0) != 0 && all_finite(xy) &&
                ring_keeps_every_vertex(xy, threshold, sections);
    });
    return keeps;
}

namespace {

// What GEOS gives for a geometry whose every vertex stays: the geometry itself, except that GEOS rebuilds a
// MultiPolygon of one member as that Polygon alone, with the input's SRID.
Geometry as_geos_keeps_it(Geometry g) {
    GEOSContextHandle_t h = geos().handle();
    if (GEOSGeomTypeId_r(h, g.get()) != GEOS_MULTIPOLYGON || GEOSGetNumGeometries_r(h, g.get()) != 1) return g;
    Geometry member = adopt(GEOSGeom_clone_r(h, GEOSGetGeometryN_r(h, g.get(), 0)), "Copying a polygon");
    GEOSSetSRID_r(h, member.get(), GEOSGetSRID_r(h, g.get()));
    return member;
}

Geometry geos_simplified(const GEOSGeometry* g, double tolerance) {
    return adopt(GEOSTopologyPreserveSimplify_r(geos().handle(), g, tolerance), "Simplification");
}

}  // namespace

Geometry simplify_keeping_topology(const GEOSGeometry* g, double tolerance) {
    if (!simplification_keeps_every_vertex(g, tolerance)) return geos_simplified(g, tolerance);
    return as_geos_keeps_it(adopt(GEOSGeom_clone_r(geos().handle(), g), "Copying a geometry"));
}

Geometry simplify_keeping_topology(Geometry g, double tolerance) {
    if (!simplification_keeps_every_vertex(g.get(), tolerance)) return geos_simplified(g.get(), tolerance);
    return as_geos_keeps_it(std::move(g));
}

}  // namespace tarnquill

#include "processing/simplify.h"

#include "base/platform_processes.h"
#include "base/progress.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnquill {

bool simplification_follows_geos() {
    // The arithmetic here rounds as GEOS's only where no multiply and add are fused into one: this unit is built
    // with contraction forbidden, and baseline x86-64 has no fused multiply-add to contract to.
#if defined(TARNQUILL_NO_FP_CONTRACTION) || ((defined(__x86_64__) || defined(_M_X64)) && !defined(__FMA__))
    constexpr bool rounds_as_geos = true;
#else
    constexpr bool rounds_as_geos = false;
#endif
    // 3.12 and later simplify ring ends and test jumps across components as well.
    static const bool same_geos = std::string_view(GEOSversion()).starts_with("3.11.");
    return rounds_as_geos && same_geos;
}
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

struct Furthest {
    std::size_t position;
    double distance;
};

// The position of section (i, j) of the x,y pairs furthest from the segment between its ends, as GEOS's
// findFurthestPoint finds it: strict `>` from -1, so the first of equally far positions wins.
Furthest furthest_position(const double* xy, std::size_t i, std::size_t j) {
    const double* a = &xy[2 * i];
    const double* b = &xy[2 * j];
    Furthest furthest{i, -1.0};
    for (std::size_t k = i + 1; k < j; ++k) {
        const double d = point_to_segment(&xy[2 * k], a, b);
        if (d > furthest.distance) furthest = {k, d};
    }
    return furthest;
}

// True when in every section of the closed ring (x,y pairs) the furthest position lies beyond the threshold.
// `sections` is scratch space, a stack in place of GEOS's recursion; the order sections are visited in doesn't
// matter, as each one's split depends on its own positions only.
bool ring_keeps_every_vertex(std::span<const double> xy, double threshold, std::vector<Section>& sections,
                             StopCheck& stop_check) {
    sections.clear();
    sections.emplace_back(0, xy.size() / 2 - 1);
    while (!sections.empty()) {
        const auto [i, j] = sections.back();
        sections.pop_back();
        stop_check.after(j - i);
        const Furthest furthest = furthest_position(xy.data(), i, j);
        if (!(furthest.distance > threshold)) return false;
        if (furthest.position - i > 1) sections.emplace_back(i, furthest.position);
        if (j - furthest.position > 1) sections.emplace_back(furthest.position, j);
    }
    return true;
}

bool all_finite(std::span<const double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Appends the ring's x,y pairs to xy; false for a ring worked on by GEOS alone: one of fewer than 4 positions
// (an empty one; GEOS keeps those its own way) or one through NaN or infinity.
bool append_plain_ring(const GEOSGeometry* ring, Coords& xy) {
    GEOSContextHandle_t h = geos().handle();
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, ring);
    unsigned size = 0;
    if (seq == nullptr || GEOSCoordSeq_getSize_r(h, seq, &size) == 0 || size < 4) return false;
    const std::size_t at = xy.size();
    xy.resize(at + 2 * static_cast<std::size_t>(size));
    return GEOSCoordSeq_copyToBuffer_r(h, seq, xy.data() + at, 0, 0) != 0 &&
           all_finite(std::span<const double>(xy).subspan(at));
}

// The geometries worked on here: a non-empty Polygon or MultiPolygon without Z, at a tolerance GEOS takes, and
// only where simplification_follows_geos().
bool plain_polygons(const GEOSGeometry* g, double tolerance) {
    if (!simplification_follows_geos()) return false;
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);
    if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) return false;
    if (!std::isfinite(tolerance) || tolerance < 0.0) return false;
    return GEOSisEmpty_r(h, g) == 0 && GEOSHasZ_r(h, g) == 0;
}

}  // namespace

bool simplification_keeps_every_vertex(const GEOSGeometry* g, double tolerance) {
    if (!plain_polygons(g, tolerance)) return false;
    const double threshold = tolerance * (1.0 + undecided_margin);

    // Reused from geometry to geometry, so that a ring costs no allocation once the buffers have grown.
    Coords& xy = platform::per_thread([] { return Coords(); });
    std::vector<Section>& sections = platform::per_thread([] { return std::vector<Section>(); });
    bool keeps = true;
    StopCheck stop_check;
    for_each_ring(g, [&](const GEOSGeometry* ring) {
        if (!keeps) return;
        xy.clear();
        keeps = append_plain_ring(ring, xy) && ring_keeps_every_vertex(xy, threshold, sections, stop_check);
    });
    return keeps;
}

namespace {

// GEOS 3.11's topology-preserving simplification, computed here. GEOS puts every segment of every ring into
// one index, then simplifies the rings in order, each by Douglas-Peucker over sections (i, j) from (first,
// closing position) down, the left part of a split before the right. A section of two or more segments is
// flattened into the segment from i to j when three things hold: the ring's result so far has 4 positions,
// or the section lies deep enough that its splits can't leave fewer (depth + 1 >= 4); its furthest
// position lies within the tolerance; and the flat segment meets no segment made by an earlier flattening,
// nor any original segment still in the index other than the section's own, anywhere but at an end both
// share. Flattening takes the section's segments out of the index and puts the flat one in. Otherwise the
// section splits at its furthest position. GEOS tests for crossings even where the first two conditions
// already refuse the flattening, over every segment whose box meets the flat one's: on real shores that is
// most of its time. Here the test runs only where it decides something, the distances are GEOS's own
// arithmetic, and whatever needs exact arithmetic (a distance within a hair of the tolerance, a side of a
// segment too close to call, segments that may lie on one line) is left to GEOS for the whole geometry.

constexpr int unknown_side = 2;

bool same_position(const double* p, const double* q) { return p[0] == q[0] && p[1] == q[1]; }

// Which side of the line through a and b the position p lies on: 1 or -1, 0 where p is a or b itself, and
// unknown_side where doubles can't tell for certain (a generous bound on orient2d's rounding error).
int side_of(const double* a, const double* b, const double* p) {
    if (same_position(p, a) || same_position(p, b)) return 0;
    const double left = (a[0] - p[0]) * (b[1] - p[1]);
    const double right = (a[1] - p[1]) * (b[0] - p[0]);
    const double determinant = left - right;
    const double bound = 4.0 * std::numeric_limits<double>::epsilon() * (std::fabs(left) + std::fabs(right));
    if (determinant > bound) return 1;
    if (-determinant > bound) return -1;
    return unknown_side;
}

enum class Crossing { none, interior, undecided };

// Whether segments p and q meet anywhere but at an end both share, as GEOS's LineIntersector tells it
// (isInteriorIntersection after computeIntersection).
Crossing crossing_of(const double* p1, const double* p2, const double* q1, const double* q2) {
    if (std::min(p1[0], p2[0]) > std::max(q1[0], q2[0]) || std::max(p1[0], p2[0]) < std::min(q1[0], q2[0]) ||
        std::min(p1[1], p2[1]) > std::max(q1[1], q2[1]) || std::max(p1[1], p2[1]) < std::min(q1[1], q2[1])) {
        return Crossing::none;
    }
    const int sides[4] = {side_of(p1, p2, q1), side_of(p1, p2, q2), side_of(q1, q2, p1), side_of(q1, q2, p2)};
    const auto apart = [](int s, int t) { return (s == 1 && t == 1) || (s == -1 && t == -1); };
    if (apart(sides[0], sides[1]) || apart(sides[2], sides[3])) return Crossing::none;
    const auto maybe_on_line = [](int s) { return s == 0 || s == unknown_side; };
    if (same_position(p1, q1) || same_position(p1, q2) || same_position(p2, q1) || same_position(p2, q2)) {
        // Not on one line, they meet at the shared end alone; on one line, they may overlap.
        return std::all_of(std::begin(sides), std::end(sides), maybe_on_line) ? Crossing::undecided : Crossing::none;
    }
    // With no end shared, no side is 0: the segments cross where every side is certain.
    return std::find(std::begin(sides), std::end(sides), unknown_side) != std::end(sides) ? Crossing::undecided
                                                                                          : Crossing::interior;
}

// The positions of all rings one after the other; segment s runs from position s to s + 1 (the last
// position of a ring starts none). Grids of square cells over their box, each level's cells twice as wide as
// the level's below, list the segments and the flat segments made so far: each on the finest level where its
// box meets at most 2 by 2 cells, in the cells its box meets there. So no segment has more than 4 entries,
// however long it is, and a segment whose box meets a query's box is in a cell the query visits on its level.
struct GridLevel {
    double cell = 1;
    std::size_t columns = 1, rows = 1;
    std::vector<std::uint32_t> cell_starts;  // segments of cell c: segments[cell_starts[c] .. cell_starts[c + 1])
    std::vector<std::uint32_t> segments;
    std::vector<std::int32_t> flat_heads;  // per cell, the newest flat segment entry there, -1 for none
    std::vector<std::uint32_t> filling;    // while the grid is built: per cell, where its next segment goes
    bool listed = false;                   // whether any segment or flat segment is on this level
};

struct SegmentIndex {
    std::vector<double> xy;
    std::vector<std::size_t> ring_starts;  // first position of each ring, and one past the last ring
    std::vector<unsigned char> removed;    // per segment, taken out by a flattening
    double min_x = 0, min_y = 0;
    std::vector<GridLevel> levels;  // only the first level_count are in use; the rest keep their buffers
    std::size_t level_count = 0;
    std::vector<double> flat;              // flat segments, 4 values each
    std::vector<std::int32_t> flat_links;  // per (flat segment, cell) entry: the flat segment, the next entry
};

struct CellRange {
    std::size_t column_from, column_to, row_from, row_to;
};

CellRange cells_of(const SegmentIndex& index, const GridLevel& level, const double* a, const double* b) {
    const auto column = [&](double x) {
        return std::min(level.columns - 1, static_cast<std::size_t>(std::max(0.0, (x - index.min_x) / level.cell)));
    };
    const auto row = [&](double y) {
        return std::min(level.rows - 1, static_cast<std::size_t>(std::max(0.0, (y - index.min_y) / level.cell)));
    };
    return {column(std::min(a[0], b[0])), column(std::max(a[0], b[0])), row(std::min(a[1], b[1])),
            row(std::max(a[1], b[1]))};
}

// The level a segment from a to b is listed on; the top level has at most 2 by 2 cells.
std::size_t level_of(const SegmentIndex& index, const double* a, const double* b) {
    std::size_t l = 0;
    for (; l + 1 < index.level_count; ++l) {
        const CellRange range = cells_of(index, index.levels[l], a, b);
        if (range.column_to - range.column_from <= 1 && range.row_to - range.row_from <= 1) break;
    }
    return l;
}

template <class Visit>
void for_each_cell(const GridLevel& level, const CellRange& range, Visit&& visit) {
    for (std::size_t r = range.row_from; r <= range.row_to; ++r) {
        for (std::size_t c = range.column_from; c <= range.column_to; ++c) visit(r * level.columns + c);
    }
}

void build_grid(SegmentIndex& index) {
    const std::vector<double>& xy = index.xy;
    double max_x = xy[0], max_y = xy[1];
    index.min_x = xy[0];
    index.min_y = xy[1];
    for (std::size_t k = 0; k < xy.size(); k += 2) {
        index.min_x = std::min(index.min_x, xy[k]);
        max_x = std::max(max_x, xy[k]);
        index.min_y = std::min(index.min_y, xy[k + 1]);
        max_y = std::max(max_y, xy[k + 1]);
    }
    // The finest level has about one cell per segment, at most 2048 a side; the coarsest, cells at least as
    // wide as the box.
    const double width = max_x - index.min_x;
    const double height = max_y - index.min_y;
    const double count = static_cast<double>(xy.size() / 2);
    double cell = std::max({std::sqrt(width * height / count), width / 2048, height / 2048});
    if (!(cell > 0)) cell = std::max({width, height, 1.0});
    index.level_count = 0;
    for (bool top = false; !top; cell *= 2) {
        if (index.levels.size() == index.level_count) index.levels.emplace_back();
        GridLevel& level = index.levels[index.level_count++];
        level.cell = cell;
        level.columns = static_cast<std::size_t>(width / cell) + 1;
        level.rows = static_cast<std::size_t>(height / cell) + 1;
        level.listed = false;
        level.cell_starts.assign(level.columns * level.rows + 1, 0);
        top = level.columns <= 2 && level.rows <= 2;
    }
    const std::span<GridLevel> levels(index.levels.data(), index.level_count);

    StopCheck stop_check;
    const auto each_segment = [&](auto&& visit) {
        for (std::size_t ring = 0; ring + 1 < index.ring_starts.size(); ++ring) {
            for (std::size_t s = index.ring_starts[ring]; s + 1 < index.ring_starts[ring + 1]; ++s) {
                stop_check.after(1);
                GridLevel& level = index.levels[level_of(index, &xy[2 * s], &xy[2 * s + 2])];
                visit(s, level, cells_of(index, level, &xy[2 * s], &xy[2 * s + 2]));
            }
        }
    };
    each_segment([&](std::size_t, GridLevel& level, const CellRange& range) {
        level.listed = true;
        for_each_cell(level, range, [&](std::size_t c) { ++level.cell_starts[c + 1]; });
    });
    for (GridLevel& level : levels) {
        const std::size_t cells = level.columns * level.rows;
        for (std::size_t c = 0; c < cells; ++c) level.cell_starts[c + 1] += level.cell_starts[c];
        level.segments.resize(level.cell_starts[cells]);
        level.filling.assign(level.cell_starts.begin(), level.cell_starts.end() - 1);
        level.flat_heads.assign(cells, -1);
    }
    each_segment([&](std::size_t s, GridLevel& level, const CellRange& range) {
        for_each_cell(level, range,
                      [&](std::size_t c) { level.segments[level.filling[c]++] = static_cast<std::uint32_t>(s); });
    });
    index.removed.assign(xy.size() / 2, 0);
    index.flat.clear();
    index.flat_links.clear();
}

// Whether flattening segments first..last (positions) into the segment a-b would meet another segment, as
// GEOS's hasBadIntersection tells it.
Crossing flattening_crossing(const SegmentIndex& index, std::size_t first, std::size_t last, const double* a,
                             const double* b) {
    Crossing found = Crossing::none;
    const auto note = [&](Crossing c) {
        if (c == Crossing::interior) found = c;
        if (c == Crossing::undecided && found == Crossing::none) found = c;
    };
    for (std::size_t l = 0; l < index.level_count; ++l) {
        const GridLevel& level = index.levels[l];
        if (!level.listed) continue;
        for_each_cell(level, cells_of(index, level, a, b), [&](std::size_t c) {
            if (found == Crossing::interior) return;
            for (std::int32_t e = level.flat_heads[c]; e >= 0; e = index.flat_links[2 * e + 1]) {
                const double* f = &index.flat[4 * static_cast<std::size_t>(index.flat_links[2 * e])];
                note(crossing_of(a, b, f, f + 2));
            }
            for (std::uint32_t k = level.cell_starts[c]; k < level.cell_starts[c + 1]; ++k) {
                const std::size_t s = level.segments[k];
                if (index.removed[s] != 0 || (s >= first && s < last)) continue;
                note(crossing_of(a, b, &index.xy[2 * s], &index.xy[2 * s + 2]));
            }
        });
        if (found == Crossing::interior) break;
    }
    return found;
}

void flatten(SegmentIndex& index, std::size_t first, std::size_t last) {
    std::fill(index.removed.begin() + static_cast<std::ptrdiff_t>(first),
              index.removed.begin() + static_cast<std::ptrdiff_t>(last), 1);
    const double* a = &index.xy[2 * first];
    const double* b = &index.xy[2 * last];
    const auto id = static_cast<std::int32_t>(index.flat.size() / 4);
    index.flat.insert(index.flat.end(), {a[0], a[1], b[0], b[1]});
    GridLevel& level = index.levels[level_of(index, a, b)];
    level.listed = true;
    for_each_cell(level, cells_of(index, level, a, b), [&](std::size_t c) {
        index.flat_links.push_back(id);
        index.flat_links.push_back(level.flat_heads[c]);
        level.flat_heads[c] = static_cast<std::int32_t>(index.flat_links.size() / 2 - 1);
    });
}

// What GEOS's simplification gives for a Polygon or MultiPolygon made of the positions it keeps: a MultiPolygon
// of one member comes back as that Polygon alone, with the input's SRID; anything else as it is.
Geometry as_geos_builds_it(Geometry g) {
    GEOSContextHandle_t h = geos().handle();
    if (GEOSGeomTypeId_r(h, g.get()) != GEOS_MULTIPOLYGON || GEOSGetNumGeometries_r(h, g.get()) != 1) return g;
    Geometry member = adopt(GEOSGeom_clone_r(h, GEOSGetGeometryN_r(h, g.get(), 0)), "Copying a polygon");
    GEOSSetSRID_r(h, member.get(), GEOSGetSRID_r(h, g.get()));
    return member;
}

struct PendingSection {
    std::size_t first;  // positions within the ring
    std::size_t last;
    std::size_t depth;  // 1 for the whole ring
};

// Simplifies one ring of the index, appending the ring positions it keeps to `kept`; false where a decision
// is too close to call.
bool simplify_ring(SegmentIndex& index, std::size_t ring, double tolerance, std::vector<std::size_t>& kept,
                   std::vector<PendingSection>& pending, StopCheck& stop_check) {
    const std::size_t start = index.ring_starts[ring];
    const double* xy = &index.xy[2 * start];
    const double refuse_above = tolerance * (1.0 + undecided_margin);
    const double accept_up_to = tolerance * (1.0 - undecided_margin);
    std::size_t result_segments = 0;
    pending.clear();
    pending.push_back({0, index.ring_starts[ring + 1] - start - 1, 1});
    while (!pending.empty()) {
        const PendingSection s = pending.back();
        pending.pop_back();
        // A star of needles peels off one position at a time here: a quarter of a million take minutes.
        stop_check.after(s.last - s.first);
        if (s.last - s.first == 1) {
            kept.push_back(s.first);
            ++result_segments;
            continue;
        }
        // A ring's result has at least 4 positions: while it has fewer, GEOS won't flatten where the
        // splits below could leave it short.
        const std::size_t result_positions = result_segments == 0 ? 0 : result_segments + 1;
        bool flatten_it = result_positions >= 4 || s.depth + 1 >= 4;
        const Furthest furthest = furthest_position(xy, s.first, s.last);
        if (flatten_it) {
            if (furthest.distance > refuse_above) {
                flatten_it = false;
            } else if (!(furthest.distance <= accept_up_to)) {
                return false;
            }
        }
        if (flatten_it) {
            const Crossing crossing =
                flattening_crossing(index, start + s.first, start + s.last, &xy[2 * s.first], &xy[2 * s.last]);
            if (crossing == Crossing::undecided) return false;
            flatten_it = crossing == Crossing::none;
        }
        if (flatten_it) {
            flatten(index, start + s.first, start + s.last);
            kept.push_back(s.first);
            ++result_segments;
            continue;
        }
        pending.push_back({furthest.position, s.last, s.depth + 1});
        pending.push_back({s.first, furthest.position, s.depth + 1});
    }
    kept.push_back(index.ring_starts[ring + 1] - start - 1);
    return true;
}

}  // namespace

Geometry simplified_without_geos(const GEOSGeometry* g, double tolerance) {
    if (!plain_polygons(g, tolerance)) return nullptr;
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);

    SegmentIndex& index = platform::per_thread([] { return SegmentIndex(); });
    std::vector<PendingSection>& pending = platform::per_thread([] { return std::vector<PendingSection>(); });
    index.xy.clear();
    index.ring_starts.assign(1, 0);
    bool usable = true;
    for_each_ring(g, [&](const GEOSGeometry* ring) {
        usable = usable && append_plain_ring(ring, index.xy);
        index.ring_starts.push_back(index.xy.size() / 2);
    });
    // Segments, their entries in the grid and those of flat segments (at most 4 each) are numbered in 32 bits.
    if (!usable || index.xy.size() / 2 >= std::numeric_limits<std::int32_t>::max() / 8) return nullptr;
    build_grid(index);

    std::vector<Coords> rings(index.ring_starts.size() - 1);
    std::vector<std::size_t> kept;
    StopCheck stop_check;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        kept.clear();
        if (!simplify_ring(index, r, tolerance, kept, pending, stop_check)) return nullptr;
        const double* xy = &index.xy[2 * index.ring_starts[r]];
        rings[r].reserve(2 * kept.size());
        for (const std::size_t k : kept) rings[r].insert(rings[r].end(), {xy[2 * k], xy[2 * k + 1]});
    }

    std::size_t next_ring = 0;
    const auto polygon_of = [&](const GEOSGeometry* polygon) {
        const std::size_t count = 1 + static_cast<std::size_t>(GEOSGetNumInteriorRings_r(h, polygon));
        Geometry built = make_polygon(std::span<const Coords>(rings).subspan(next_ring, count));
        next_ring += count;
        return built;
    };
    Geometry result;
    if (type == GEOS_POLYGON) {
        result = polygon_of(g);
    } else {
        std::vector<Geometry> members;
        const int count = GEOSGetNumGeometries_r(h, g);
        for (int m = 0; m < count; ++m) members.push_back(polygon_of(GEOSGetGeometryN_r(h, g, m)));
        result = make_collection(GEOS_MULTIPOLYGON, std::move(members));
    }
    GEOSSetSRID_r(h, result.get(), GEOSGetSRID_r(h, g));
    return as_geos_builds_it(std::move(result));
}

namespace {

// GEOS splits a ring's sections recursively, a call deeper for each split, so a ring whose splits take off one
// position at a time (a star of needles) nests as deep as it is long; a frame was measured at under 100 bytes.
// Such a geometry gets a stack of its own with five times that room.
constexpr std::size_t geos_stack_per_position = 512;
constexpr std::size_t positions_on_any_stack = 1024;

Geometry geos_simplified(const GEOSGeometry* g, double tolerance) {
    if (Geometry simplified = simplified_without_geos(g, tolerance)) return simplified;
    const auto simplify = [&] {
        return adopt(GEOSTopologyPreserveSimplify_r(geos().handle(), g, tolerance), "Simplification");
    };
    const auto positions = static_cast<std::size_t>(std::max(0, GEOSGetNumCoordinates_r(geos().handle(), g)));
    if (positions <= positions_on_any_stack) return simplify();
    Geometry simplified;
    platform::run_with_stack(std::max<std::size_t>(positions * geos_stack_per_position, std::size_t{8} << 20),
                             [&] { simplified = simplify(); });
    return simplified;
}

}  // namespace

Geometry simplify_keeping_topology(const GEOSGeometry* g, double tolerance) {
    if (!simplification_keeps_every_vertex(g, tolerance)) return geos_simplified(g, tolerance);
    return as_geos_builds_it(adopt(GEOSGeom_clone_r(geos().handle(), g), "Copying a geometry"));
}

Geometry simplify_keeping_topology(Geometry g, double tolerance) {
    if (!simplification_keeps_every_vertex(g.get(), tolerance)) return geos_simplified(g.get(), tolerance);
    return as_geos_builds_it(std::move(g));
}

}  // namespace tarnquill

#include "processing/cut.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill {

std::int64_t written_vertices(const GEOSGeometry* g, WrittenPart part) {
    if (part == WrittenPart::whole) return fn_vertex_count(g);
    const GEOSGeometry* polygon = outline_polygon(g);
    if (polygon == nullptr) return 0;
    GEOSContextHandle_t h = geos().handle();
    const int positions = GEOSGetNumCoordinates_r(h, GEOSGetExteriorRing_r(h, polygon));
    if (positions < 0) geos().fail("Counting vertices");
    return positions;
}

namespace {

// A piece's box is halved only while that shrinks it. Web Mercator coordinates lie within 2^25 m of the origin,
// where doubles are at least 2^-27 m apart: about 52 halvings per axis take a side from the whole map down to
// that spacing, so a piece still over the limit after far more than twice that can't be parted by halving.
constexpr int deepest_cut = 200;

struct Limit {
    std::int64_t max_vertices;  // for single rings without a limit, the largest there is
    WrittenPart part;
    // The number, from 0, that messages give the list's first polygon.
    std::size_t first_number;
    // Every piece one ring: holes are cut open and members parted as well as pieces cut to the limit.
    bool single_rings = false;
};

struct Halving {
    Bounds low, high;
    bool across_x;  // the cut is a line of constant x
};

double side(const Bounds& b, bool along_x) { return along_x ? b.maxx - b.minx : b.maxy - b.miny; }

// The two boxes that part the piece's box along the line of constant x (or y) at `at`. Each reaches well beyond
// the piece on its other three sides, so that only the cut runs through it.
Halving halving_at(const Bounds& b, bool across_x, double at) {
    const double margin = std::max(side(b, true), side(b, false));
    const Bounds around{b.minx - margin, b.miny - margin, b.maxx + margin, b.maxy + margin};
    Halving halving{around, around, across_x};
    (across_x ? halving.low.maxx : halving.low.maxy) = at;
    (across_x ? halving.high.minx : halving.high.miny) = at;
    return halving;
}

// The two boxes that part the piece's box across its longer side in the middle, or nothing where doubles have
// no value between its ends.
std::optional<Halving> halving_of(const Bounds& b) {
    const bool across_x = side(b, true) >= side(b, false);
    const double from = across_x ? b.minx : b.miny;
    const double to = across_x ? b.maxx : b.maxy;
    const double middle = std::midpoint(from, to);
    if (!(from < middle && middle < to)) return std::nullopt;
    return halving_at(b, across_x, middle);
}

// ---- Halving the rings themselves
//
// Cutting a valid polygon along a line that none of its vertices lies on needs no overlay: each ring crossing
// the line falls into stretches on either side, and along the line the polygon's inside is the spans between
// the crossings taken in order, first and second, third and fourth, and so on. So each side's stretches join
// up across those spans into that side's outer rings, whatever way the rings run, and the rings that don't
// cross stay whole on their side, a hole going to the outer ring around it. Working on x,y pairs spares the
// GEOS geometries of every halving but the last, their copies and their scans, which took most of the time of
// clipping by GEOS. Each final piece is still tested for validity and the areas of every halving must add up;
// where either fails, or a vertex lies on a cut, the polygon is cut again by GEOS's overlay.

// A polygon as closed rings of x,y pairs, its exterior first.
using Rings = std::vector<Coords>;

struct RingPiece {
    std::vector<Rings> polygons;  // one, or for the whole geometry all of it that lies within one box
    Bounds bounds;
    double area;
    std::int64_t vertices;  // positions, closing positions included
    int depth;              // the halvings that made it
};

// Twice the area a closed ring encloses, positive when it runs counter-clockwise; taken relative to its first
// position so that coordinates in the millions lose no precision to the products.
double ring_area2(const Coords& ring) {
    double sum = 0;
    for (std::size_t i = 2; i + 3 < ring.size(); i += 2) {
        sum += (ring[i] - ring[0]) * (ring[i + 3] - ring[1]) - (ring[i + 2] - ring[0]) * (ring[i + 1] - ring[1]);
    }
    return sum;
}

Bounds ring_bounds(const Coords& ring) {
    double minx = HUGE_VAL, miny = HUGE_VAL, maxx = -HUGE_VAL, maxy = -HUGE_VAL;
    for (std::size_t i = 0; i < ring.size(); i += 2) {
        minx = std::min(minx, ring[i]);
        maxx = std::max(maxx, ring[i]);
        miny = std::min(miny, ring[i + 1]);
        maxy = std::max(maxy, ring[i + 1]);
    }
    return {minx, miny, maxx, maxy};
}

constexpr Bounds no_bounds{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

void widen(Bounds& bounds, const Bounds& b) {
    bounds = {std::min(bounds.minx, b.minx), std::min(bounds.miny, b.miny), std::max(bounds.maxx, b.maxx),
              std::max(bounds.maxy, b.maxy)};
}

RingPiece ring_piece_of(std::vector<Rings> polygons, int depth) {
    RingPiece piece{std::move(polygons), no_bounds, 0, 0, depth};
    for (const Rings& polygon : piece.polygons) {
        // A valid polygon's holes lie within its exterior, which alone sets the bounds.
        widen(piece.bounds, ring_bounds(polygon.front()));
        for (std::size_t r = 0; r < polygon.size(); ++r) {
            piece.area += (r == 0 ? 0.5 : -0.5) * std::fabs(ring_area2(polygon[r]));
            piece.vertices += static_cast<std::int64_t>(polygon[r].size() / 2);
        }
    }
    return piece;
}

// A stretch of a ring on one side of the cut: from the crossing `from` through `count` of the ring's positions,
// the first at `first` and the rest after it round the ring, to the crossing `to`.
struct Stretch {
    std::size_t ring, first, count;
    std::size_t from, to;
};

// Where a polygon's rings cross the line where coordinate `axis` (0 for x, 1 for y) is `at`.
struct Crossings {
    int axis;
    double at;
    std::vector<double> along;  // each crossing's other coordinate
};

// The rings of one side of a polygon's cut, its stretches joined across the spans of inside along the line,
// each crossing to its partner; nothing where they don't join up as a valid polygon's do.
std::optional<std::vector<Coords>> joined(const Rings& polygon, const std::vector<Stretch>& stretches,
                                          const Crossings& crossings, const std::vector<std::size_t>& partner) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> starting_at(partner.size(), none);
    for (std::size_t k = 0; k < stretches.size(); ++k) starting_at[stretches[k].from] = k;
    const auto add_crossing = [&](Coords& ring, std::size_t id) {
        const double along = crossings.along[id];
        if (crossings.axis == 0) ring.insert(ring.end(), {crossings.at, along});
        if (crossings.axis == 1) ring.insert(ring.end(), {along, crossings.at});
    };
    std::vector<bool> used(stretches.size(), false);
    std::vector<Coords> rings;
    for (std::size_t start = 0; start < stretches.size(); ++start) {
        if (used[start]) continue;
        std::vector<std::size_t> members;
        std::size_t positions = 1;
        for (std::size_t k = start; !used[k];) {
            used[k] = true;
            members.push_back(k);
            positions += stretches[k].count + 2;
            k = starting_at[partner[stretches[k].to]];
            if (k == none || (used[k] && k != start)) return std::nullopt;
        }
        Coords& ring = rings.emplace_back();
        ring.reserve(2 * positions);
        for (std::size_t k : members) {
            const Stretch& stretch = stretches[k];
            const Coords& xy = polygon[stretch.ring];
            const std::size_t n = xy.size() / 2 - 1;
            add_crossing(ring, stretch.from);
            const std::size_t before_end = std::min(stretch.count, n - stretch.first);
            ring.insert(ring.end(), xy.begin() + 2 * stretch.first, xy.begin() + 2 * (stretch.first + before_end));
            ring.insert(ring.end(), xy.begin(), xy.begin() + 2 * (stretch.count - before_end));
            add_crossing(ring, stretch.to);
        }
        ring.insert(ring.end(), {ring[0], ring[1]});
    }
    return rings;
}

bool inside_ring(const Coords& ring, double x, double y) {
    bool inside = false;
    for (std::size_t i = 0; i + 3 < ring.size(); i += 2) {
        const double x1 = ring[i], y1 = ring[i + 1], x2 = ring[i + 2], y2 = ring[i + 3];
        if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) inside = !inside;
    }
    return inside;
}

Rings rings_of(Coords exterior) {
    Rings rings;
    rings.push_back(std::move(exterior));
    return rings;
}

std::vector<Rings> alone(Rings polygon) {
    std::vector<Rings> polygons;
    polygons.push_back(std::move(polygon));
    return polygons;
}

// The outer rings of one side with the holes that lie on that side whole, each given to the outer ring around
// it; nothing where a hole has none.
std::optional<std::vector<Rings>> with_holes(std::vector<Coords> outers, std::vector<Coords> holes) {
    std::vector<Rings> polygons;
    for (Coords& outer : outers) polygons.push_back(rings_of(std::move(outer)));
    std::vector<Bounds> boxes;
    if (polygons.size() > 1) {
        for (const Rings& p : polygons) boxes.push_back(ring_bounds(p.front()));
    }
    for (Coords& hole : holes) {
        const double x = hole[0], y = hole[1];
        std::size_t around = polygons.size();
        for (std::size_t k = 0; k < polygons.size() && around == polygons.size(); ++k) {
            if (polygons.size() == 1) {
                around = k;
            } else if (x >= boxes[k].minx && x <= boxes[k].maxx && y >= boxes[k].miny && y <= boxes[k].maxy &&
                       inside_ring(polygons[k].front(), x, y)) {
                around = k;
            }
        }
        if (around == polygons.size()) return std::nullopt;
        polygons[around].push_back(std::move(hole));
    }
    return polygons;
}

// How near a cut may pass a vertex: far more than writing a piece in degrees and reading it back moves a
// position (about 1e-9 m at FSData's 14 decimals). A cut that passes a vertex by a hair leaves a notch or a
// spike that thin, which the written piece turns into a ring crossing itself.
constexpr double cut_clearance = 1e-6;

// Where a ring lies against a cut line: wholly below or above it, across it, or touching it at a vertex (or
// passing it by less than cut_clearance).
enum class RingSide { below, above, across, on_line };

// Adds the crossings of `rings[r]` with the line of `crossings` to them, and its stretches on either side to
// stretches[0] (below) and stretches[1] (above), where it crosses the line.
RingSide cross_ring(const Rings& rings, std::size_t r, Crossings& crossings, std::vector<Stretch> (&stretches)[2]) {
    const Coords& xy = rings[r];
    const int axis = crossings.axis;
    const double at = crossings.at;
    const std::size_t n = xy.size() / 2 - 1;  // positions without the closing one
    // Position n closes the ring: it is position 0 again.
    const auto above = [&](std::size_t i) { return xy[2 * i + axis] > at; };
    std::size_t first_crossing = n;  // the first edge crossing the line, from position i to the next
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(xy[2 * i + axis] - at) < cut_clearance) return RingSide::on_line;
        if (first_crossing == n && above(i) != above(i + 1)) first_crossing = i;
    }
    if (first_crossing == n) return above(0) ? RingSide::above : RingSide::below;
    // The crossing of edge i is kept between the edge's ends, so that no piece grows beyond its box.
    const auto crossing = [&](std::size_t i) {
        const int other = 1 - axis;
        const double a = xy[2 * i + axis], b = xy[2 * i + 2 + axis];
        const double p = xy[2 * i + other], q = xy[2 * i + 2 + other];
        crossings.along.push_back(std::clamp(p + (at - a) / (b - a) * (q - p), std::min(p, q), std::max(p, q)));
        return crossings.along.size() - 1;
    };
    const std::size_t start = crossing(first_crossing);
    const std::size_t after_first = first_crossing + 1 == n ? 0 : first_crossing + 1;
    Stretch stretch{r, after_first, 0, start, start};
    for (std::size_t i = after_first, k = 1; k <= n; ++k, i = i + 1 == n ? 0 : i + 1) {
        ++stretch.count;
        if (above(i) == above(i + 1)) continue;
        stretch.to = i == first_crossing ? start : crossing(i);
        stretches[above(i)].push_back(stretch);
        stretch = {r, i + 1 == n ? 0 : i + 1, 0, stretch.to, stretch.to};
    }
    return RingSide::across;
}

// Each crossing's partner across a span of inside along the line: the inside is the spans between crossings 1
// and 2, 3 and 4, ... in order. Nothing where crossings that round to one position can't be put in order.
std::optional<std::vector<std::size_t>> partners_of(const Crossings& crossings) {
    const std::vector<double>& along = crossings.along;
    std::vector<std::size_t> order(along.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return along[a] < along[b]; });
    if (order.size() % 2 != 0) return std::nullopt;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        if (!(along[order[k]] < along[order[k + 1]])) return std::nullopt;
    }
    std::vector<std::size_t> partner(along.size());
    for (std::size_t k = 0; k < order.size(); k += 2) {
        partner[order[k]] = order[k + 1];
        partner[order[k + 1]] = order[k];
    }
    return partner;
}

// Cuts a polygon along the line where coordinate `axis` (0 for x, 1 for y) is `at`, adding what lies below the
// line to sides[0] and what lies above to sides[1]. False where a vertex lies on the line or the crossings
// don't pair up.
bool split(Rings& polygon, int axis, double at, std::vector<Rings> (&sides)[2]) {
    Crossings crossings{axis, at, {}};
    std::vector<Stretch> stretches[2];
    std::vector<Coords> whole_holes[2];
    for (std::size_t r = 0; r < polygon.size(); ++r) {
        const RingSide where = cross_ring(polygon, r, crossings, stretches);
        if (where == RingSide::on_line) return false;
        if (where == RingSide::across) continue;
        const bool above = where == RingSide::above;
        if (r == 0) {
            // Its holes lie within it, on the same side.
            sides[above].push_back(std::move(polygon));
            return true;
        }
        whole_holes[above].push_back(std::move(polygon[r]));
    }
    const std::optional<std::vector<std::size_t>> partner = partners_of(crossings);
    if (!partner) return false;
    for (int s = 0; s < 2; ++s) {
        std::optional<std::vector<Coords>> outers = joined(polygon, stretches[s], crossings, *partner);
        if (!outers) return false;
        std::optional<std::vector<Rings>> polygons = with_holes(std::move(*outers), std::move(whole_holes[s]));
        if (!polygons) return false;
        for (Rings& p : *polygons) sides[s].push_back(std::move(p));
    }
    return true;
}

// The coordinate along `axis` (0 for x, 1 for y) nearest `target`, strictly between `from` and `to`, that no
// vertex of the polygons comes within cut_clearance of: `target` itself, or else the middle of the wider of the
// spans free of vertices on either side of those near it; nothing where neither span is wide enough. A cut
// through a vertex would make pieces that meet the line at a point.
std::optional<double> clear_of_vertices(std::span<const Rings> polygons, int axis, double from, double to,
                                        double target) {
    double below = from, above = to;
    double lowest_near = target, highest_near = target;  // the span of the vertices near the target, and it
    for (const Rings& rings : polygons) {
        for (const Coords& ring : rings) {
            for (std::size_t i = static_cast<std::size_t>(axis); i < ring.size(); i += 2) {
                const double v = ring[i];
                if (std::fabs(v - target) < cut_clearance) {
                    lowest_near = std::min(lowest_near, v);
                    highest_near = std::max(highest_near, v);
                } else if (v < target) {
                    below = std::max(below, v);
                } else {
                    above = std::min(above, v);
                }
            }
        }
    }
    const auto clear = [](double low, double at, double high) {
        return at - low >= cut_clearance && high - at >= cut_clearance;
    };
    if (lowest_near == target && highest_near == target && clear(below, target, above)) return target;
    const double lower = std::midpoint(below, lowest_near), upper = std::midpoint(highest_near, above);
    const bool lower_clear = clear(below, lower, lowest_near), upper_clear = clear(highest_near, upper, above);
    if (lower_clear && (!upper_clear || lowest_near - below >= above - highest_near)) return lower;
    if (upper_clear) return upper;
    return std::nullopt;
}

// The pieces of one halving, the lower side's first, made from the piece's rings, which they take; nothing
// where the piece can't be halved this way. With `off_vertices` the cut moves off any vertex in its way, which
// is otherwise left to the overlay.
std::optional<std::vector<RingPiece>> ring_halves_of(RingPiece& piece, bool together, bool off_vertices) {
    if (piece.depth >= deepest_cut) return std::nullopt;
    const std::optional<Halving> halving = halving_of(piece.bounds);
    if (!halving) return std::nullopt;
    const int axis = halving->across_x ? 0 : 1;
    double at = halving->across_x ? halving->low.maxx : halving->low.maxy;
    if (off_vertices) {
        const Bounds& b = piece.bounds;
        const std::optional<double> clear =
            clear_of_vertices(piece.polygons, axis, axis == 0 ? b.minx : b.miny, axis == 0 ? b.maxx : b.maxy, at);
        if (!clear) return std::nullopt;
        at = *clear;
    }
    std::vector<Rings> sides[2];
    for (Rings& polygon : piece.polygons) {
        if (!split(polygon, axis, at, sides)) return std::nullopt;
    }
    std::vector<RingPiece> halves;
    double area = 0;
    for (std::vector<Rings>& polygons : sides) {
        if (together && !polygons.empty()) halves.push_back(ring_piece_of(std::move(polygons), piece.depth + 1));
        if (!together) {
            for (Rings& p : polygons) halves.push_back(ring_piece_of(alone(std::move(p)), piece.depth + 1));
        }
    }
    for (const RingPiece& half : halves) area += half.area;
    // Rounding where edges cross the cut moves the sum by far less (about 1e-14 of the area on real shores).
    if (!(std::fabs(area - piece.area) <= 1e-9 * piece.area)) return std::nullopt;
    return halves;
}

// The rings of what of g is cut: its outline, or every member with its holes; nothing for a polygon with a ring
// too short to be one.
std::optional<RingPiece> written_rings(const GEOSGeometry* g, WrittenPart part) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<Rings> polygons;
    const auto add = [&](const GEOSGeometry* polygon, bool holes) {
        const char empty = GEOSisEmpty_r(h, polygon);
        if (empty == 2) geos().fail("Reading a polygon");
        if (empty == 1) return;
        Rings& rings = polygons.emplace_back();
        const int count = holes ? GEOSGetNumInteriorRings_r(h, polygon) : 0;
        if (count < 0) geos().fail("Reading a polygon");
        for (int r = -1; r < count; ++r) {
            const GEOSGeometry* ring =
                r < 0 ? GEOSGetExteriorRing_r(h, polygon) : GEOSGetInteriorRingN_r(h, polygon, r);
            if (ring == nullptr) geos().fail("Reading a polygon");
            rings.push_back(copy_coords(GEOSGeom_getCoordSeq_r(h, ring)));
        }
    };
    if (part == WrittenPart::outline) {
        add(outline_polygon(g), false);
    } else if (GEOSGeomTypeId_r(h, g) == GEOS_POLYGON) {
        add(g, true);
    } else {
        const int members = GEOSGetNumGeometries_r(h, g);
        for (int i = 0; i < members; ++i) add(GEOSGetGeometryN_r(h, g, i), true);
    }
    for (Rings& p : polygons) {
        for (const Coords& ring : p) {
            if (ring.size() < 8) return std::nullopt;
        }
        // The stretches of a ring join up only with those of rings running the other way round.
        const bool counter_clockwise = ring_area2(p.front()) > 0;
        for (std::size_t r = 1; r < p.size(); ++r) {
            if ((ring_area2(p[r]) > 0) != counter_clockwise) continue;
            Coords& hole = p[r];
            for (std::size_t i = 0, j = hole.size() - 2; i < j; i += 2, j -= 2) {
                std::swap(hole[i], hole[j]);
                std::swap(hole[i + 1], hole[j + 1]);
            }
        }
    }
    return ring_piece_of(std::move(polygons), 0);
}

// Adds the pieces of `root` within the limit to `pieces`, in the order of the halvings, lower sides first;
// false where the halving of rings can't be trusted.
bool add_halved(RingPiece root, const Limit& limit, std::vector<RingPiece>& pieces) {
    std::vector<RingPiece> pending;
    pending.push_back(std::move(root));
    StopCheck stop_check;
    while (!pending.empty()) {
        RingPiece piece = std::move(pending.back());
        pending.pop_back();
        stop_check.after(static_cast<std::size_t>(piece.vertices));
        if (piece.vertices <= limit.max_vertices) {
            pieces.push_back(std::move(piece));
            continue;
        }
        std::optional<std::vector<RingPiece>> halves =
            ring_halves_of(piece, limit.part == WrittenPart::whole, limit.single_rings);
        if (!halves) return false;
        for (auto half = halves->rbegin(); half != halves->rend(); ++half) pending.push_back(std::move(*half));
    }
    return true;
}

// ---- Cutting through holes
//
// For single rings a polygon with holes is cut along a line through one of them, which opens that hole into
// the outer rings on either side, until no hole is left. The line runs across the piece's longer side through
// the hole whose centre is the median along that side, off every vertex: each side then keeps only the holes
// whose centres lie on its side of that one's, at most half of them, so that the cuts go about log2(holes)
// deep, each round going once over the polygon's positions. Between the cuts a piece is a bag of outer rings
// and holes, without knowing which hole lies in which outer ring: the crossings along a line pair up all the
// same, and no point-in-polygon test is needed.
//
// A hole that touched the shell or another hole at a point leaves, once opened, an outer ring that touches
// itself there; such a final piece is parted into its loops by GEOS's repair.

struct RingBag {
    Rings rings;  // the outer rings first, then the holes
    std::size_t outers = 0;
    Bounds bounds = no_bounds;  // the outer rings'
    double area = 0;            // the outer rings' less the holes'
};

RingBag bag_of(Rings rings, std::size_t outers) {
    RingBag bag{std::move(rings), outers};
    for (std::size_t r = 0; r < bag.rings.size(); ++r) {
        if (r < outers) widen(bag.bounds, ring_bounds(bag.rings[r]));
        bag.area += (r < outers ? 0.5 : -0.5) * std::fabs(ring_area2(bag.rings[r]));
    }
    return bag;
}

struct CutLine {
    int axis;  // 0 for a line of constant x, 1 for y
    double at;
};

// The line across coordinate `axis` through the bag's median hole along it, as the section above has it;
// nothing where that hole is too thin along the axis for a double between its ends.
std::optional<CutLine> line_through_median_hole(const RingBag& bag, int axis) {
    struct Extent {
        double from, to, centre;
    };
    std::vector<Extent> extents;
    extents.reserve(bag.rings.size() - bag.outers);
    for (std::size_t r = bag.outers; r < bag.rings.size(); ++r) {
        const Bounds b = ring_bounds(bag.rings[r]);
        const double from = axis == 0 ? b.minx : b.miny, to = axis == 0 ? b.maxx : b.maxy;
        extents.push_back({from, to, std::midpoint(from, to)});
    }
    const auto median = extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2);
    std::nth_element(extents.begin(), median, extents.end(),
                     [](const Extent& a, const Extent& b) { return a.centre < b.centre; });
    if (!(median->from < median->centre && median->centre < median->to)) return std::nullopt;
    // No vertex lies strictly between the line and the median centre but those a hair from it: a hole centred
    // below that centre has its lowest vertex below the line, one centred above has its highest above it.
    const std::optional<double> at = clear_of_vertices({&bag.rings, 1}, axis, median->from, median->to, median->centre);
    if (!at) return std::nullopt;
    return CutLine{axis, *at};
}

// The line across the bag's longer side through its median hole, or across the shorter where that hole is too
// thin to cut the other way; nothing where it is too thin both ways.
std::optional<CutLine> line_through_a_hole(const RingBag& bag) {
    const int longer = side(bag.bounds, true) >= side(bag.bounds, false) ? 0 : 1;
    std::optional<CutLine> line = line_through_median_hole(bag, longer);
    if (!line) line = line_through_median_hole(bag, 1 - longer);
    return line;
}

// Cuts a bag along a line that no vertex lies on into the bags below and above it, which take its rings;
// nothing where the crossings don't pair up or the areas don't add up.
std::optional<std::array<RingBag, 2>> split_bag(RingBag& bag, const CutLine& line) {
    Crossings crossings{line.axis, line.at, {}};
    std::vector<Stretch> stretches[2];
    Rings whole_outers[2], whole_holes[2];
    for (std::size_t r = 0; r < bag.rings.size(); ++r) {
        const RingSide where = cross_ring(bag.rings, r, crossings, stretches);
        if (where == RingSide::on_line) return std::nullopt;
        if (where == RingSide::across) continue;
        (r < bag.outers ? whole_outers : whole_holes)[where == RingSide::above].push_back(std::move(bag.rings[r]));
    }
    const std::optional<std::vector<std::size_t>> partner = partners_of(crossings);
    if (!partner) return std::nullopt;
    std::array<RingBag, 2> sides;
    for (int s = 0; s < 2; ++s) {
        std::optional<std::vector<Coords>> rings = joined(bag.rings, stretches[s], crossings, *partner);
        if (!rings) return std::nullopt;
        rings->insert(rings->end(), std::make_move_iterator(whole_outers[s].begin()),
                      std::make_move_iterator(whole_outers[s].end()));
        const std::size_t outers = rings->size();
        rings->insert(rings->end(), std::make_move_iterator(whole_holes[s].begin()),
                      std::make_move_iterator(whole_holes[s].end()));
        sides[s] = bag_of(std::move(*rings), outers);
    }
    if (!(std::fabs(sides[0].area + sides[1].area - bag.area) <= 1e-9 * bag.area)) return std::nullopt;
    return sides;
}

// The final pieces of g as single rings: its members in order, each cut through its holes, lower sides first,
// then each ring to the limit; nothing where the cut of rings can't be trusted.
std::optional<std::vector<RingPiece>> single_ring_pieces(const GEOSGeometry* g, const Limit& limit) {
    std::optional<RingPiece> root = written_rings(g, WrittenPart::whole);
    if (!root) return std::nullopt;
    std::vector<RingPiece> pieces;
    StopCheck stop_check;
    for (Rings& member : root->polygons) {
        // Each side holds at most half its bag's holes: the stack holds a bag for each level, about log2(holes).
        std::vector<RingBag> pending;
        pending.push_back(bag_of(std::move(member), 1));
        while (!pending.empty()) {
            RingBag bag = std::move(pending.back());
            pending.pop_back();
            for (const Coords& ring : bag.rings) stop_check.after(ring.size() / 2);
            if (bag.outers == bag.rings.size()) {
                for (Coords& outer : bag.rings) {
                    if (!add_halved(ring_piece_of(alone(rings_of(std::move(outer))), 0), limit, pieces)) {
                        return std::nullopt;
                    }
                }
                continue;
            }
            const std::optional<CutLine> line = line_through_a_hole(bag);
            if (!line) return std::nullopt;
            std::optional<std::array<RingBag, 2>> sides = split_bag(bag, *line);
            if (!sides) return std::nullopt;
            for (int s = 1; s >= 0; --s) {
                if (!(*sides)[s].rings.empty()) pending.push_back(std::move((*sides)[s]));
            }
        }
    }
    return pieces;
}

// The final pieces of g, in the order of the cuts, lower sides first; nothing where the cut of rings can't be
// trusted.
std::optional<std::vector<RingPiece>> cut_rings(const GEOSGeometry* g, const Limit& limit) {
    if (limit.single_rings) return single_ring_pieces(g, limit);
    std::optional<RingPiece> root = written_rings(g, limit.part);
    if (!root) return std::nullopt;
    std::vector<RingPiece> pieces;
    if (!add_halved(std::move(*root), limit, pieces)) return std::nullopt;
    return pieces;
}

void collect_polygons(const GEOSGeometry* g, std::vector<const GEOSGeometry*>& polygons) {
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);
    if (type == GEOS_POLYGON) {
        if (GEOSisEmpty_r(h, g) == 0) polygons.push_back(g);
    } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        const int members = GEOSGetNumGeometries_r(h, g);
        for (int i = 0; i < members; ++i) collect_polygons(GEOSGetGeometryN_r(h, g, i), polygons);
    }
}

double area_of(const GEOSGeometry* g) {
    double area = 0;
    if (GEOSArea_r(geos().handle(), g, &area) == 0) geos().fail("Measuring a piece");
    return area;
}

bool runs_counter_clockwise(const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    char counter_clockwise = 0;
    if (GEOSCoordSeq_isCCW_r(h, GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon)), &counter_clockwise) ==
        0) {
        geos().fail("Reading a ring's way round");
    }
    return counter_clockwise == 1;
}

// The polygon running the other way round.
Geometry turned(const GEOSGeometry* polygon) {
    return adopt(GEOSReverse_r(geos().handle(), polygon), "Turning a piece round");
}

// A single ring that touches itself, as the polygons of its loops, parted by GEOS's repair and running the
// ring's way round: null unless they are valid, without holes, within the limit and of the ring's area. A ring
// that crossed itself would not keep its area.
Geometry loops_of(const GEOSGeometry* piece, double area, const Limit& limit) {
    GEOSContextHandle_t h = geos().handle();
    const Geometry repaired = adopt(GEOSMakeValid_r(h, piece), "Parting a ring that touches itself");
    std::vector<const GEOSGeometry*> polygons;
    collect_polygons(repaired.get(), polygons);
    const bool counter_clockwise = runs_counter_clockwise(piece);
    std::vector<Geometry> loops;
    double sum = 0;
    for (const GEOSGeometry* p : polygons) {
        if (GEOSGetNumInteriorRings_r(h, p) != 0 || written_vertices(p, WrittenPart::outline) > limit.max_vertices ||
            !is_valid(p)) {
            return nullptr;
        }
        sum += area_of(p);
        loops.push_back(runs_counter_clockwise(p) == counter_clockwise
                            ? adopt(GEOSGeom_clone_r(h, p), "Copying a piece")
                            : turned(p));
    }
    if (loops.empty() || !(std::fabs(sum - area) <= 1e-9 * area)) return nullptr;
    if (loops.size() == 1) return std::move(loops.front());
    return make_collection(GEOS_MULTIPOLYGON, std::move(loops));
}

// The GEOS geometry of a final piece, whose rings are let go once copied; null where it isn't valid. A single
// ring may become a MultiPolygon of its loops.
Geometry geometry_of(RingPiece piece, const Limit& limit) {
    std::vector<Geometry> polygons;
    for (const Rings& p : piece.polygons) polygons.push_back(make_polygon(p));
    Geometry g =
        polygons.size() == 1 ? std::move(polygons.front()) : make_collection(GEOS_MULTIPOLYGON, std::move(polygons));
    if (is_valid(g.get())) return g;
    if (!limit.single_rings) return nullptr;
    return loops_of(g.get(), piece.area, limit);
}

// ---- Halving by GEOS's overlay, for what the halving of rings can't be trusted with

struct Piece {
    Geometry geometry;
    Bounds bounds;
    int depth;  // the halvings that made it
};

bool fits(const GEOSGeometry* piece, const Limit& limit) {
    // An outline piece must be a ring alone: the writers would drop a hole.
    if (limit.part == WrittenPart::outline && GEOSGetNumInteriorRings_r(geos().handle(), piece) != 0) return false;
    return written_vertices(piece, limit.part) <= limit.max_vertices;
}

// The pieces of a clip: its polygons, each on its own or, with `together`, all in one. Where the polygon only
// touches a box, the overlay adds points and lines, which are no part of any piece.
std::vector<Geometry> polygons_of(Geometry clip, bool together) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<Geometry> pieces;
    const int type = GEOSGeomTypeId_r(h, clip.get());
    if (GEOSisEmpty_r(h, clip.get()) == 0 && (type == GEOS_POLYGON || (type == GEOS_MULTIPOLYGON && together))) {
        pieces.push_back(std::move(clip));
        return pieces;
    }
    std::vector<const GEOSGeometry*> polygons;
    collect_polygons(clip.get(), polygons);
    for (const GEOSGeometry* p : polygons) pieces.push_back(adopt(GEOSGeom_clone_r(h, p), "Copying a piece"));
    if (together && pieces.size() > 1) {
        Geometry joined = make_collection(GEOS_MULTIPOLYGON, std::move(pieces));
        pieces.clear();
        pieces.push_back(std::move(joined));
    }
    return pieces;
}

Geometry box(const Bounds& b) {
    const Coords ring{b.minx, b.miny, b.maxx, b.miny, b.maxx, b.maxy, b.minx, b.maxy, b.minx, b.miny};
    return make_polygon(std::span<const Coords>(&ring, 1));
}

// Where a piece is halved: for single rings, while it has holes, along the line through one of them that its
// rings would be cut along; else across its longer side in the middle.
std::optional<Halving> overlay_halving(const Piece& piece, const Limit& limit) {
    if (!limit.single_rings) return halving_of(piece.bounds);
    // A single ring's pieces are polygons of their own.
    const int holes = GEOSGetNumInteriorRings_r(geos().handle(), piece.geometry.get());
    if (holes < 0) geos().fail("Reading a polygon");
    if (holes == 0) return halving_of(piece.bounds);
    std::optional<RingPiece> rings = written_rings(piece.geometry.get(), WrittenPart::whole);
    if (!rings) return std::nullopt;
    const std::optional<CutLine> line = line_through_a_hole(bag_of(std::move(rings->polygons.front()), 1));
    if (!line) return std::nullopt;
    return halving_at(piece.bounds, line->axis == 0, line->at);
}

// The pieces of one halving, the first half's last, so that it is worked on first; nothing where halving no
// longer shrinks the piece: its box is down to the spacing of doubles, or deeper than any map needs.
std::optional<std::vector<Piece>> halves_of(const Piece& piece, const Limit& limit) {
    if (piece.depth >= deepest_cut) return std::nullopt;
    const std::optional<Halving> halving = overlay_halving(piece, limit);
    if (!halving) return std::nullopt;
    const bool together = limit.part == WrittenPart::whole;
    GEOSContextHandle_t h = geos().handle();
    std::vector<Piece> halves;
    for (const Bounds& b : {halving->high, halving->low}) {
        Geometry clip = adopt(GEOSIntersection_r(h, piece.geometry.get(), box(b).get()), "Cutting a polygon");
        for (Geometry& part : polygons_of(std::move(clip), together)) {
            const Bounds bounds = bounds_of(part.get());
            // Clipping rounds where edges cross the cut, which can undo a halving of the last few doubles.
            if (!(side(bounds, halving->across_x) < side(piece.bounds, halving->across_x))) return std::nullopt;
            halves.push_back({std::move(part), bounds, piece.depth + 1});
        }
    }
    return halves;
}

// What of g is cut: its outline as a polygon of its own, or all of it.
Geometry written_part(const GEOSGeometry* g, WrittenPart part) {
    GEOSContextHandle_t h = geos().handle();
    if (part == WrittenPart::whole) return adopt(GEOSGeom_clone_r(h, g), "Copying a polygon");
    Geometry ring = adopt(GEOSGeom_clone_r(h, GEOSGetExteriorRing_r(h, outline_polygon(g))), "Copying an outline");
    return adopt(GEOSGeom_createPolygon_r(h, ring.release(), nullptr, 0), "Building an outline polygon");
}

constexpr std::int64_t no_vertex_limit = std::numeric_limits<std::int64_t>::max();

// The start of a message that polygon number `number` (from 0) could not be cut.
std::string cut_failure(std::size_t number, const Limit& limit) {
    std::string text = "Polygon " + std::to_string(limit.first_number + number + 1) + " could not be cut into pieces";
    if (limit.single_rings) text += " of one ring";
    if (limit.max_vertices != no_vertex_limit) {
        text += " of at most " + std::to_string(limit.max_vertices) + " vertices";
    }
    return text + ": ";
}

// Adds the pieces of `part` of polygon number `number` (from 0) by overlay to `pieces`, in the order of the
// halvings.
void add_overlay_pieces(Geometry part, std::size_t number, const Limit& limit, std::vector<Geometry>& pieces) {
    std::vector<Piece> pending;
    const Bounds bounds = bounds_of(part.get());
    pending.push_back({std::move(part), bounds, 0});
    while (!pending.empty()) {
        Piece piece = std::move(pending.back());
        pending.pop_back();
        if (fits(piece.geometry.get(), limit)) {
            // The writers of one ring per polygon are promised valid pieces.
            if (limit.single_rings && !is_valid(piece.geometry.get())) {
                throw Error(cut_failure(number, limit) + "GEOS's overlay made a piece that isn't valid.");
            }
            pieces.push_back(std::move(piece.geometry));
            continue;
        }
        std::optional<std::vector<Piece>> halves = halves_of(piece, limit);
        if (!halves) {
            const WrittenPart counted = limit.single_rings ? WrittenPart::whole : limit.part;
            throw Error(cut_failure(number, limit) + "a piece of " +
                        std::to_string(written_vertices(piece.geometry.get(), counted)) +
                        " vertices is left whose vertices lie too close together to be parted.");
        }
        for (Piece& half : *halves) pending.push_back(std::move(half));
    }
}

// The pieces of polygon number `number` (from 0) by overlay, in the order of the halvings; for single rings,
// those of each member in turn, each running the member's way round as the rings' pieces do.
std::vector<Geometry> cut_by_overlay(const GEOSGeometry* g, std::size_t number, const Limit& limit) {
    std::vector<Geometry> pieces;
    if (!limit.single_rings) {
        add_overlay_pieces(written_part(g, limit.part), number, limit, pieces);
        return pieces;
    }
    std::vector<const GEOSGeometry*> members;
    collect_polygons(g, members);
    for (const GEOSGeometry* member : members) {
        const std::size_t first = pieces.size();
        add_overlay_pieces(adopt(GEOSGeom_clone_r(geos().handle(), member), "Copying a polygon"), number, limit,
                           pieces);
        const bool counter_clockwise = runs_counter_clockwise(member);
        for (std::size_t p = first; p < pieces.size(); ++p) {
            if (runs_counter_clockwise(pieces[p].get()) != counter_clockwise) pieces[p] = turned(pieces[p].get());
        }
    }
    return pieces;
}

// ---- The list

Limit limit_of(std::int64_t max_vertices, WrittenPart part, std::size_t first_number) {
    if (max_vertices < smallest_vertex_limit) {
        throw Error("Polygons can't be cut into pieces of fewer than " + std::to_string(smallest_vertex_limit) +
                    " vertices; " + std::to_string(max_vertices) + " was asked for.");
    }
    return {max_vertices, part, first_number};
}

Limit single_ring_limit(std::optional<std::int64_t> max_vertices, std::size_t first_number) {
    Limit limit = limit_of(max_vertices.value_or(no_vertex_limit), WrittenPart::outline, first_number);
    limit.single_rings = true;
    return limit;
}

// Whether g is cut: its written part is over the limit, or, for single rings, it has holes, more than one
// member or an outline over the limit. What isn't a polygon has nothing to cut.
bool to_be_cut(const GEOSGeometry* g, const Limit& limit) {
    if (!limit.single_rings) return written_vertices(g, limit.part) > limit.max_vertices;
    GEOSContextHandle_t h = geos().handle();
    const GEOSGeometry* polygon = g;
    const int type = GEOSGeomTypeId_r(h, g);
    if (type == GEOS_MULTIPOLYGON) {
        const int members = GEOSGetNumGeometries_r(h, g);
        if (members != 1) return members > 1;
        polygon = GEOSGetGeometryN_r(h, g, 0);
    } else if (type != GEOS_POLYGON) {
        return false;
    }
    const int holes = GEOSGetNumInteriorRings_r(h, polygon);
    if (holes < 0) geos().fail("Reading a polygon");
    return holes > 0 || written_vertices(polygon, WrittenPart::outline) > limit.max_vertices;
}

// The pieces with each MultiPolygon's members as pieces of their own, in order.
std::vector<Geometry> members_apart(std::vector<Geometry> pieces) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<Geometry> apart;
    apart.reserve(pieces.size());
    for (Geometry& piece : pieces) {
        if (GEOSGeomTypeId_r(h, piece.get()) != GEOS_MULTIPOLYGON) {
            apart.push_back(std::move(piece));
            continue;
        }
        const int members = GEOSGetNumGeometries_r(h, piece.get());
        for (int i = 0; i < members; ++i) {
            apart.push_back(adopt(GEOSGeom_clone_r(h, GEOSGetGeometryN_r(h, piece.get(), i)), "Copying a piece"));
        }
    }
    return apart;
}

// The pieces of every polygon that is cut, with the numbers of those polygons in the list.
struct ListCut {
    std::vector<std::size_t> over;
    std::vector<std::vector<Geometry>> pieces;  // those of polygons[over[k]] at k
};

// Three passes, each spread over the worker threads: the halving of every polygon's rings; the GEOS geometries
// of all their final pieces with their validity tests, which take the most time and are spread piece by piece
// so that one large polygon doesn't keep a single thread busy; the overlay for the polygons left doubtful.
ListCut cut_list(const PolygonList& polygons, const Limit& limit) {
    ListCut result;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (to_be_cut(polygons[i].get(), limit)) result.over.push_back(i);
    }
    const std::size_t count = result.over.size();
    std::vector<std::size_t> weights(count);
    for (std::size_t k = 0; k < count; ++k) weights[k] = work_weight(polygons[result.over[k]].get());
    // A failure of any pass is kept with its polygon, so that the one a plain run in list order meets first is
    // the one reported.
    std::vector<std::exception_ptr> failures(count);
    const auto keeping_failure = [&](std::size_t k, const auto& work) {
        try {
            work();
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };

    std::vector<std::optional<std::vector<RingPiece>>> ring_pieces(count);
    parallel_for(weights, [&](std::size_t k) {
        keeping_failure(k, [&] { ring_pieces[k] = cut_rings(polygons[result.over[k]].get(), limit); });
    });

    struct Final {
        std::size_t polygon, piece;
    };
    std::vector<Final> finals;
    std::vector<std::size_t> final_weights;
    result.pieces.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!ring_pieces[k]) continue;
        result.pieces[k].resize(ring_pieces[k]->size());
        for (std::size_t p = 0; p < ring_pieces[k]->size(); ++p) {
            finals.push_back({k, p});
            final_weights.push_back(static_cast<std::size_t>((*ring_pieces[k])[p].vertices));
        }
    }
    std::vector<std::exception_ptr> final_failures(finals.size());
    parallel_for(final_weights, [&](std::size_t f) {
        const auto [k, p] = finals[f];
        try {
            result.pieces[k][p] = geometry_of(std::move((*ring_pieces[k])[p]), limit);
        } catch (...) {
            final_failures[f] = std::current_exception();
        }
    });
    // Backwards, so that each polygon keeps the failure of its first piece that failed.
    for (std::size_t f = finals.size(); f-- > 0;) {
        if (final_failures[f]) failures[finals[f].polygon] = final_failures[f];
    }

    std::vector<std::size_t> doubtful;
    for (std::size_t k = 0; k < count; ++k) {
        const bool invalid = std::any_of(result.pieces[k].begin(), result.pieces[k].end(),
                                         [](const Geometry& g) { return g == nullptr; });
        if (!failures[k] && (!ring_pieces[k] || invalid)) doubtful.push_back(k);
    }
    std::vector<std::size_t> doubtful_weights(doubtful.size());
    for (std::size_t d = 0; d < doubtful.size(); ++d) doubtful_weights[d] = weights[doubtful[d]];
    parallel_for(doubtful_weights, [&](std::size_t d) {
        const std::size_t k = doubtful[d];
        keeping_failure(
            k, [&] { result.pieces[k] = cut_by_overlay(polygons[result.over[k]].get(), result.over[k], limit); });
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    if (limit.single_rings) {
        for (std::vector<Geometry>& pieces : result.pieces) pieces = members_apart(std::move(pieces));
    }
    return result;
}

// The list with each cut polygon's place taken by its pieces; `kept` holds what isn't cut.
CutPolygons assembled(PolygonList&& kept, ListCut&& cut) {
    CutPolygons result;
    result.polygons_cut = cut.over.size();
    for (std::size_t k = 0; k < cut.over.size(); ++k) {
        result.pieces += cut.pieces[k].size();
        result.cuts.push_back({cut.over[k], cut.pieces[k].size()});
    }
    result.polygons.reserve(kept.size() - cut.over.size() + result.pieces);
    std::size_t next_over = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (next_over < cut.over.size() && cut.over[next_over] == i) {
            for (Geometry& g : cut.pieces[next_over++]) result.polygons.push_back(std::move(g));
        } else {
            result.polygons.push_back(std::move(kept[i]));
        }
    }
    kept.clear();
    return result;
}

CutPolygons cut_all(PolygonList&& polygons, const Limit& limit) {
    ListCut cut = cut_list(polygons, limit);
    return assembled(std::move(polygons), std::move(cut));
}

CutPolygons cut_all(const PolygonList& polygons, const Limit& limit) {
    ListCut cut = cut_list(polygons, limit);
    // Only what isn't cut is copied: the cut polygons are only read.
    PolygonList kept = map_each(polygons, [&](std::size_t i) {
        if (std::binary_search(cut.over.begin(), cut.over.end(), i)) return Geometry();
        return adopt(GEOSGeom_clone_r(geos().handle(), polygons[i].get()), "Copying a polygon");
    });
    return assembled(std::move(kept), std::move(cut));
}

}  // namespace

CutPolygons cut_to_vertex_limit(PolygonList&& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number) {
    return cut_all(std::move(polygons), limit_of(max_vertices, part, first_number));
}

CutPolygons cut_to_vertex_limit(const PolygonList& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number) {
    return cut_all(polygons, limit_of(max_vertices, part, first_number));
}

CutPolygons cut_to_single_rings(PolygonList&& polygons, std::optional<std::int64_t> max_vertices,
                                std::size_t first_number) {
    return cut_all(std::move(polygons), single_ring_limit(max_vertices, first_number));
}

CutPolygons cut_to_single_rings(const PolygonList& polygons, std::optional<std::int64_t> max_vertices,
                                std::size_t first_number) {
    return cut_all(polygons, single_ring_limit(max_vertices, first_number));
}

}  // namespace tarnquill

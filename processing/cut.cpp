#include "processing/cut.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"

#include <algorithm>
#include <cmath>
#include <exception>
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
    std::int64_t max_vertices;
    WrittenPart part;
    // The number, from 0, that messages give the list's first polygon.
    std::size_t first_number;
};

struct Halving {
    Bounds low, high;
    bool across_x;  // the cut is a line of constant x
};

double side(const Bounds& b, bool along_x) { return along_x ? b.maxx - b.minx : b.maxy - b.miny; }

// The two boxes that part the piece's box across its longer side in the middle, or nothing where doubles have
// no value between its ends. Each reaches well beyond the piece on its other three sides, so that only the cut
// runs through it.
std::optional<Halving> halving_of(const Bounds& b) {
    const double margin = std::max(side(b, true), side(b, false));
    const Bounds around{b.minx - margin, b.miny - margin, b.maxx + margin, b.maxy + margin};
    Halving halving{around, around, side(b, true) >= side(b, false)};
    const double from = halving.across_x ? b.minx : b.miny;
    const double to = halving.across_x ? b.maxx : b.maxy;
    const double middle = std::midpoint(from, to);
    if (!(from < middle && middle < to)) return std::nullopt;
    (halving.across_x ? halving.low.maxx : halving.low.maxy) = middle;
    (halving.across_x ? halving.high.minx : halving.high.miny) = middle;
    return halving;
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

RingPiece ring_piece_of(std::vector<Rings> polygons, int depth) {
    RingPiece piece{std::move(polygons), {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL}, 0, 0, depth};
    for (const Rings& polygon : piece.polygons) {
        // A valid polygon's holes lie within its exterior, which alone sets the bounds.
        const Bounds b = ring_bounds(polygon.front());
        piece.bounds = {std::min(piece.bounds.minx, b.minx), std::min(piece.bounds.miny, b.miny),
                        std::max(piece.bounds.maxx, b.maxx), std::max(piece.bounds.maxy, b.maxy)};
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

// Cuts a polygon along the line where coordinate `axis` (0 for x, 1 for y) is `at`, adding what lies below the
// line to sides[0] and what lies above to sides[1]. False where a vertex lies on the line or the crossings
// don't pair up.
bool split(Rings& polygon, int axis, double at, std::vector<Rings> (&sides)[2]) {
    Crossings crossings{axis, at, {}};
    std::vector<Stretch> stretches[2];
    std::vector<Coords> whole_holes[2];
    for (std::size_t r = 0; r < polygon.size(); ++r) {
        Coords& xy = polygon[r];
        const std::size_t n = xy.size() / 2 - 1;  // positions without the closing one
        // Position n closes the ring: it is position 0 again.
        const auto above = [&](std::size_t i) { return xy[2 * i + axis] > at; };
        std::size_t first_crossing = n;  // the first edge crossing the line, from position i to the next
        for (std::size_t i = 0; i < n; ++i) {
            if (xy[2 * i + axis] == at) return false;
            if (first_crossing == n && above(i) != above(i + 1)) first_crossing = i;
        }
        if (first_crossing == n) {
            if (r == 0) {
                // Its holes lie within it, on the same side.
                sides[above(0)].push_back(std::move(polygon));
                return true;
            }
            whole_holes[above(0)].push_back(std::move(xy));
            continue;
        }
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
    }
    // The inside of the polygon along the line: the spans between crossings 1 and 2, 3 and 4, ... in order.
    const std::vector<double>& along = crossings.along;
    std::vector<std::size_t> order(along.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return along[a] < along[b]; });
    // Crossings that round to one position can't be put in order.
    if (order.size() % 2 != 0) return false;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        if (!(along[order[k]] < along[order[k + 1]])) return false;
    }
    std::vector<std::size_t> partner(along.size());
    for (std::size_t k = 0; k < order.size(); k += 2) {
        partner[order[k]] = order[k + 1];
        partner[order[k + 1]] = order[k];
    }
    for (int s = 0; s < 2; ++s) {
        std::optional<std::vector<Coords>> outers = joined(polygon, stretches[s], crossings, partner);
        if (!outers) return false;
        std::optional<std::vector<Rings>> polygons = with_holes(std::move(*outers), std::move(whole_holes[s]));
        if (!polygons) return false;
        for (Rings& p : *polygons) sides[s].push_back(std::move(p));
    }
    return true;
}

// The pieces of one halving, the lower side's first, made from the piece's rings, which they take; nothing
// where the piece can't be halved this way.
std::optional<std::vector<RingPiece>> ring_halves_of(RingPiece& piece, bool together) {
    if (piece.depth >= deepest_cut) return std::nullopt;
    const std::optional<Halving> halving = halving_of(piece.bounds);
    if (!halving) return std::nullopt;
    const int axis = halving->across_x ? 0 : 1;
    const double at = halving->across_x ? halving->low.maxx : halving->low.maxy;
    std::vector<Rings> sides[2];
    for (Rings& polygon : piece.polygons) {
        if (!split(polygon, axis, at, sides)) return std::nullopt;
    }
    std::vector<RingPiece> halves;
    double area = 0;
    for (std::vector<Rings>& polygons : sides) {
        if (together && !polygons.empty()) halves.push_back(ring_piece_of(std::move(polygons), piece.depth + 1));
        if (!together) {
            for (Rings& p : polygons) {
                std::vector<Rings> alone;
                alone.push_back(std::move(p));
                halves.push_back(ring_piece_of(std::move(alone), piece.depth + 1));
            }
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

// The final pieces of g, in the order of the halvings, lower sides first; nothing where the halving of rings
// can't be trusted.
std::optional<std::vector<RingPiece>> cut_rings(const GEOSGeometry* g, const Limit& limit) {
    std::optional<RingPiece> root = written_rings(g, limit.part);
    if (!root) return std::nullopt;
    std::vector<RingPiece> pieces;
    std::vector<RingPiece> pending;
    pending.push_back(std::move(*root));
    StopCheck stop_check;
    while (!pending.empty()) {
        RingPiece piece = std::move(pending.back());
        pending.pop_back();
        stop_check.after(static_cast<std::size_t>(piece.vertices));
        if (piece.vertices <= limit.max_vertices) {
            pieces.push_back(std::move(piece));
            continue;
        }
        std::optional<std::vector<RingPiece>> halves = ring_halves_of(piece, limit.part == WrittenPart::whole);
        if (!halves) return std::nullopt;
        for (auto half = halves->rbegin(); half != halves->rend(); ++half) pending.push_back(std::move(*half));
    }
    return pieces;
}

// The GEOS geometry of a final piece, whose rings are let go once copied; null where it isn't valid.
Geometry geometry_of(RingPiece piece) {
    std::vector<Geometry> polygons;
    for (const Rings& p : piece.polygons) polygons.push_back(make_polygon(p));
    Geometry g =
        polygons.size() == 1 ? std::move(polygons.front()) : make_collection(GEOS_MULTIPOLYGON, std::move(polygons));
    if (!is_valid(g.get())) return nullptr;
    return g;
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

// The pieces of one halving, the first half's last, so that it is worked on first; nothing where halving no
// longer shrinks the piece: its box is down to the spacing of doubles, or deeper than any map needs.
std::optional<std::vector<Piece>> halves_of(const Piece& piece, bool together) {
    if (piece.depth >= deepest_cut) return std::nullopt;
    const std::optional<Halving> halving = halving_of(piece.bounds);
    if (!halving) return std::nullopt;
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

// The pieces of polygon number `number` (from 0) by overlay, in the order of the halvings.
std::vector<Geometry> cut_by_overlay(const GEOSGeometry* g, std::size_t number, const Limit& limit) {
    std::vector<Geometry> pieces;
    std::vector<Piece> pending;
    Geometry part = written_part(g, limit.part);
    const Bounds bounds = bounds_of(part.get());
    pending.push_back({std::move(part), bounds, 0});
    while (!pending.empty()) {
        Piece piece = std::move(pending.back());
        pending.pop_back();
        if (fits(piece.geometry.get(), limit)) {
            pieces.push_back(std::move(piece.geometry));
            continue;
        }
        std::optional<std::vector<Piece>> halves = halves_of(piece, limit.part == WrittenPart::whole);
        if (!halves) {
            throw Error("Polygon " + std::to_string(limit.first_number + number + 1) +
                        " could not be cut into pieces of at most " + std::to_string(limit.max_vertices) +
                        " vertices: a piece of " + std::to_string(written_vertices(piece.geometry.get(), limit.part)) +
                        " vertices is left whose vertices lie too close together to be parted.");
        }
        for (Piece& half : *halves) pending.push_back(std::move(half));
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

// The pieces of every polygon over the limit, with the numbers of those polygons in the list.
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
        if (written_vertices(polygons[i].get(), limit.part) > limit.max_vertices) result.over.push_back(i);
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
            result.pieces[k][p] = geometry_of(std::move((*ring_pieces[k])[p]));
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
    return result;
}

// The list with each cut polygon's place taken by its pieces; `kept` holds what isn't cut.
CutPolygons assembled(PolygonList&& kept, ListCut&& cut) {
    CutPolygons result;
    result.polygons_cut = cut.over.size();
    for (const std::vector<Geometry>& p : cut.pieces) result.pieces += p.size();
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

}  // namespace

CutPolygons cut_to_vertex_limit(PolygonList&& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number) {
    ListCut cut = cut_list(polygons, limit_of(max_vertices, part, first_number));
    return assembled(std::move(polygons), std::move(cut));
}

CutPolygons cut_to_vertex_limit(const PolygonList& polygons, std::int64_t max_vertices, WrittenPart part,
                                std::size_t first_number) {
    ListCut cut = cut_list(polygons, limit_of(max_vertices, part, first_number));
    // Only what isn't cut is copied: the cut polygons are only read.
    PolygonList kept = map_each(polygons, [&](std::size_t i) {
        if (std::binary_search(cut.over.begin(), cut.over.end(), i)) return Geometry();
        return adopt(GEOSGeom_clone_r(geos().handle(), polygons[i].get()), "Copying a polygon");
    });
    return assembled(std::move(kept), std::move(cut));
}

}  // namespace tarnquill

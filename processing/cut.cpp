#include "processing/cut.h"

#include "base/error.h"
#include "base/parallel.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"

#include <algorithm>
#include <cmath>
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
};

struct Piece {
    Geometry geometry;
    Bounds bounds;
    double area;
    int depth;  // the halvings that made it
};

double area_of(const GEOSGeometry* g) {
    double area = 0;
    if (GEOSArea_r(geos().handle(), g, &area) == 0) geos().fail("Measuring an area");
    return area;
}

Piece piece_of(Geometry g, int depth) {
    const Bounds bounds = bounds_of(g.get());
    const double area = area_of(g.get());
    return {std::move(g), bounds, area, depth};
}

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

// How a half is clipped. GEOS's rectangle clipping is several times faster than its overlay, but its polygons
// may be invalid, and where the polygon's boundary runs along the rectangle's side it may even take the wrong
// side of it. So it is used only where no vertex lies on the cut, and only while its pieces add up to the area
// of what was cut and come out valid; otherwise the whole polygon is cut again by overlay.
enum class Clipping { rectangle, overlay };

bool has_vertex_on(const GEOSGeometry* g, bool across_x, double at) {
    Coords xy;
    bool found = false;
    for_each_ring(g, [&](const GEOSGeometry* ring) {
        xy = copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring));
        for (std::size_t i = across_x ? 0 : 1; i < xy.size() && !found; i += 2) found = xy[i] == at;
    });
    return found;
}

// The polygons of the piece within the box; nothing where the rectangle clipping failed.
std::optional<std::vector<Geometry>> clip(const GEOSGeometry* g, const Bounds& b, Clipping clipping, bool together) {
    GEOSContextHandle_t h = geos().handle();
    if (clipping == Clipping::overlay) {
        return polygons_of(adopt(GEOSIntersection_r(h, g, box(b).get()), "Cutting a polygon"), together);
    }
    GEOSGeometry* clipped = GEOSClipByRect_r(h, g, b.minx, b.miny, b.maxx, b.maxy);
    if (clipped == nullptr) return std::nullopt;
    return polygons_of(Geometry(clipped), together);
}

struct Halves {
    enum class Outcome {
        halved,
        stuck,     // halving no longer shrinks the piece: its box is down to the spacing of doubles, or deeper
                   // than any map needs
        doubtful,  // the rectangle clipping can't be trusted here
    } outcome;
    std::vector<Piece> pieces;  // the first half's last, so that it is worked on first
};

Halves halves_of(const Piece& piece, bool together, Clipping clipping) {
    if (piece.depth >= deepest_cut) return {Halves::Outcome::stuck, {}};
    const std::optional<Halving> halving = halving_of(piece.bounds);
    if (!halving) return {Halves::Outcome::stuck, {}};
    const bool across_x = halving->across_x;
    const GEOSGeometry* g = piece.geometry.get();
    if (clipping == Clipping::rectangle &&
        has_vertex_on(g, across_x, across_x ? halving->low.maxx : halving->low.maxy)) {
        return {Halves::Outcome::doubtful, {}};
    }
    Halves halves{Halves::Outcome::halved, {}};
    double area = 0;
    for (const Bounds& b : {halving->high, halving->low}) {
        std::optional<std::vector<Geometry>> clipped = clip(g, b, clipping, together);
        if (!clipped) return {Halves::Outcome::doubtful, {}};
        for (Geometry& part : *clipped) {
            Piece half = piece_of(std::move(part), piece.depth + 1);
            // Clipping rounds where edges cross the cut, which can undo a halving of the last few doubles.
            if (!(side(half.bounds, across_x) < side(piece.bounds, across_x))) return {Halves::Outcome::stuck, {}};
            area += half.area;
            halves.pieces.push_back(std::move(half));
        }
    }
    // Rounding where edges cross the cut moves the sum by far less (about 1e-14 of the area on real shores).
    if (clipping == Clipping::rectangle && !(std::fabs(area - piece.area) <= 1e-9 * piece.area)) {
        return {Halves::Outcome::doubtful, {}};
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

// The pieces of `part`, from polygon number `number` (from 0), in the order of the halvings; nothing where the
// rectangle clipping can't be trusted.
std::optional<std::vector<Geometry>> cut_pieces(const GEOSGeometry* part, std::size_t number, const Limit& limit,
                                                Clipping clipping) {
    const bool together = limit.part == WrittenPart::whole;
    std::vector<Geometry> pieces;
    std::vector<Piece> pending;
    pending.push_back(piece_of(adopt(GEOSGeom_clone_r(geos().handle(), part), "Copying a polygon"), 0));
    while (!pending.empty()) {
        Piece piece = std::move(pending.back());
        pending.pop_back();
        if (fits(piece.geometry.get(), limit)) {
            if (clipping == Clipping::rectangle && !is_valid(piece.geometry.get())) return std::nullopt;
            pieces.push_back(std::move(piece.geometry));
            continue;
        }
        Halves halves = halves_of(piece, together, clipping);
        if (halves.outcome == Halves::Outcome::halved) {
            for (Piece& half : halves.pieces) pending.push_back(std::move(half));
            continue;
        }
        if (clipping == Clipping::rectangle) return std::nullopt;
        throw Error("Polygon " + std::to_string(number + 1) + " could not be cut into pieces of at most " +
                    std::to_string(limit.max_vertices) + " vertices: a piece of " +
                    std::to_string(written_vertices(piece.geometry.get(), limit.part)) +
                    " vertices is left whose vertices lie too close together to be parted.");
    }
    return pieces;
}

std::vector<Geometry> cut_polygon(const GEOSGeometry* g, std::size_t number, const Limit& limit) {
    const Geometry part = written_part(g, limit.part);
    if (std::optional<std::vector<Geometry>> pieces = cut_pieces(part.get(), number, limit, Clipping::rectangle)) {
        return std::move(*pieces);
    }
    return std::move(*cut_pieces(part.get(), number, limit, Clipping::overlay));
}

}  // namespace

CutPolygons cut_to_vertex_limit(PolygonList&& polygons, std::int64_t max_vertices, WrittenPart part) {
    if (max_vertices < smallest_vertex_limit) {
        throw Error("Polygons can't be cut into pieces of fewer than " + std::to_string(smallest_vertex_limit) +
                    " vertices; " + std::to_string(max_vertices) + " was asked for.");
    }
    const Limit limit{max_vertices, part};
    std::vector<std::size_t> over;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (written_vertices(polygons[i].get(), part) > max_vertices) over.push_back(i);
    }
    std::vector<std::size_t> weights(over.size());
    for (std::size_t k = 0; k < over.size(); ++k) weights[k] = work_weight(polygons[over[k]].get());
    std::vector<std::vector<Geometry>> pieces(over.size());
    parallel_for(weights, [&](std::size_t k) { pieces[k] = cut_polygon(polygons[over[k]].get(), over[k], limit); });

    CutPolygons result;
    result.polygons_cut = over.size();
    for (const std::vector<Geometry>& p : pieces) result.pieces += p.size();
    result.polygons.reserve(polygons.size() - over.size() + result.pieces);
    std::size_t next_over = 0;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (next_over < over.size() && over[next_over] == i) {
            for (Geometry& g : pieces[next_over++]) result.polygons.push_back(std::move(g));
        } else {
            result.polygons.push_back(std::move(polygons[i]));
        }
    }
    polygons.clear();
    return result;
}

CutPolygons cut_to_vertex_limit(const PolygonList& polygons, std::int64_t max_vertices, WrittenPart part) {
    return cut_to_vertex_limit(map_each(polygons,
                                        [&](std::size_t i) {
                                            return adopt(GEOSGeom_clone_r(geos().handle(), polygons[i].get()),
                                                         "Copying a polygon");
                                        }),
                               max_vertices, part);
}

}  // namespace tarnquill

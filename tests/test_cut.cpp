#include "processing/cut.h"

#include "base/error.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

using testing::from_wkt;

// A closed ring of `vertices` distinct positions around (x, y), each at its own radius: star-shaped around the
// centre, so always simple, with bays, headlands and a little seeded noise.
Coords noisy_circle(double x, double y, double radius, int vertices, std::mt19937& random) {
    std::uniform_real_distribution<double> noise(-0.002, 0.002);
    Coords ring;
    for (int i = 0; i < vertices; ++i) {
        const double a = 2 * std::numbers::pi * i / vertices;
        const double r = radius * (1 + 0.12 * std::sin(7 * a) + 0.03 * std::sin(53 * a) + noise(random));
        ring.insert(ring.end(), {x + r * std::cos(a), y + r * std::sin(a)});
    }
    close_ring(ring);
    return ring;
}

Geometry polygon(std::vector<Coords> rings) { return make_polygon(rings); }

// A lake in Web Mercator metres with `islands` islands of 200 vertices on a circle at half its radius.
Geometry lake(int vertices, int islands, unsigned seed) {
    std::mt19937 random(seed);
    constexpr double x = 2.7e6, y = 8.4e6, radius = 20000;
    std::vector<Coords> rings{noisy_circle(x, y, radius, vertices, random)};
    for (int i = 0; i < islands; ++i) {
        const double a = 2 * std::numbers::pi * i / islands;
        rings.push_back(noisy_circle(x + radius / 2 * std::cos(a), y + radius / 2 * std::sin(a), 1500, 200, random));
    }
    return polygon(std::move(rings));
}

// A river 20 km long and 30 m wide winding across x: its banks are the same curve 30 m apart in y.
Geometry river(int positions_per_bank) {
    Coords ring;
    const auto bank = [&](int i, double offset) {
        const double x = 1.1e6 + 20000.0 * i / (positions_per_bank - 1);
        ring.insert(ring.end(), {x, 6.1e6 + 400 * std::sin(x / 700) + offset});
    };
    for (int i = 0; i < positions_per_bank; ++i) bank(i, 15);
    for (int i = positions_per_bank - 1; i >= 0; --i) bank(i, -15);
    close_ring(ring);
    return polygon({ring});
}

// A lake shaped like a C opening east, 10 km by 6 km, its shore with a position every 10 m or so, and an island
// of 200 vertices in each arm's east end: the first cut, at x = 5 km, parts the arms from the rest, so the east
// half is two polygons, each with its island.
Geometry horseshoe_lake() {
    constexpr double x = 3.1e6, y = 7.9e6;
    const double corners[][2] = {{0, 0},       {10000, 0},    {10000, 2000}, {2000, 2000},
                                 {2000, 4000}, {10000, 4000}, {10000, 6000}, {0, 6000}};
    Coords shore;
    for (std::size_t c = 0; c < std::size(corners); ++c) {
        const double* from = corners[c];
        const double* to = corners[(c + 1) % std::size(corners)];
        const int steps = static_cast<int>(std::hypot(to[0] - from[0], to[1] - from[1]) / 9.7) + 1;
        for (int i = 0; i < steps; ++i) {
            shore.insert(shore.end(),
                         {x + from[0] + (to[0] - from[0]) * i / steps, y + from[1] + (to[1] - from[1]) * i / steps});
        }
    }
    close_ring(shore);
    std::mt19937 random(8);
    return polygon({shore, noisy_circle(x + 7500, y + 1000, 400, 200, random),
                    noisy_circle(x + 7500, y + 5000, 400, 200, random)});
}

Geometry multipolygon(std::vector<Geometry> members) { return make_collection(GEOS_MULTIPOLYGON, std::move(members)); }

// A lake of 6,000 vertices, then a triangle.
Geometry lake_and_triangle() {
    std::vector<Geometry> members;
    members.push_back(lake(6000, 2, 2));
    members.push_back(from_wkt("POLYGON((0 0,100 0,100 100,0 0))"));
    return multipolygon(std::move(members));
}

// A convex polygon of `positions` positions, closing position included.
Geometry regular_polygon(int positions) {
    Coords ring;
    for (int i = 0; i + 1 < positions; ++i) {
        const double a = 2 * std::numbers::pi * i / (positions - 1);
        ring.insert(ring.end(), {500 + 100 * std::cos(a), 300 + 60 * std::sin(a)});
    }
    close_ring(ring);
    return polygon({ring});
}

// What a writer writes of g, as a geometry of its own.
Geometry written_geometry(const GEOSGeometry* g, WrittenPart part) {
    if (part == WrittenPart::whole) return adopt(GEOSGeom_clone_r(geos().handle(), g), "Copying");
    return polygon({outline_ring(g)});
}

double area_of(const GEOSGeometry* g) {
    double area = 0;
    EXPECT_EQ(GEOSArea_r(geos().handle(), g, &area), 1);
    return area;
}

Geometry collection_of(std::span<const Geometry> pieces) {
    std::vector<Geometry> copies;
    for (const Geometry& p : pieces) copies.push_back(adopt(GEOSGeom_clone_r(geos().handle(), p.get()), "Copying"));
    return make_collection(GEOS_GEOMETRYCOLLECTION, std::move(copies));
}

// The pieces are valid polygons within the limit that tile `written`: their areas add up to its area, no two
// overlap, and their union is it. For the outline each is a Polygon without holes.
void expect_pieces_tile(const GEOSGeometry* written, std::span<const Geometry> pieces, std::int64_t limit,
                        WrittenPart part) {
    GEOSContextHandle_t h = geos().handle();
    const double area = area_of(written);
    const double rounding = 1e-9 * area;
    double sum = 0;
    std::vector<Bounds> boxes;
    for (const Geometry& p : pieces) {
        EXPECT_TRUE(is_valid(p.get()));
        const int type = GEOSGeomTypeId_r(h, p.get());
        if (part == WrittenPart::outline) {
            EXPECT_EQ(type, GEOS_POLYGON);
            EXPECT_EQ(GEOSGetNumInteriorRings_r(h, p.get()), 0);
        } else {
            EXPECT_TRUE(type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON) << geometry_kind(p.get());
        }
        EXPECT_LE(written_vertices(p.get(), part), limit);
        sum += area_of(p.get());
        boxes.push_back(bounds_of(p.get()));
    }
    EXPECT_NEAR(sum, area, rounding);

    // Pieces whose boxes are apart can't overlap.
    const auto apart = [](const Bounds& a, const Bounds& b) {
        return a.maxx < b.minx || b.maxx < a.minx || a.maxy < b.miny || b.maxy < a.miny;
    };
    double overlap = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (std::size_t j = i + 1; j < pieces.size(); ++j) {
            if (apart(boxes[i], boxes[j])) continue;
            const Geometry common = adopt(GEOSIntersection_r(h, pieces[i].get(), pieces[j].get()), "Intersecting");
            overlap += area_of(common.get());
        }
    }
    EXPECT_LE(overlap, rounding);

    const Geometry all = collection_of(pieces);
    const Geometry joined = adopt(GEOSUnaryUnion_r(h, all.get()), "Joining");
    const Geometry difference = adopt(GEOSSymDifference_r(h, joined.get(), written), "Comparing");
    EXPECT_LE(area_of(difference.get()), rounding);
}

// The same for what is written of the original.
void expect_tiling(const GEOSGeometry* original, std::span<const Geometry> pieces, std::int64_t limit,
                   WrittenPart part) {
    const Geometry written = written_geometry(original, part);
    expect_pieces_tile(written.get(), pieces, limit, part);
}

struct TilingCase {
    const char* what;
    Geometry (*make)();
    std::int64_t limit;
    WrittenPart part;
};

PolygonList one(Geometry g) {
    PolygonList list;
    list.push_back(std::move(g));
    return list;
}

TEST(Cut, PiecesTileTheOriginalWithinTheLimit) {
    const TilingCase cases[] = {
        {"a lake with islands, outline", [] { return lake(30000, 6, 1); }, 13107, WrittenPart::outline},
        // Islands away from the cuts stay holes of their pieces; the areas add up only if they do.
        {"a lake with islands, whole", [] { return lake(30000, 6, 1); }, 13107, WrittenPart::whole},
        {"a horseshoe lake, whole", horseshoe_lake, 3000, WrittenPart::whole},
        {"a long thin river", [] { return river(10000); }, 2000, WrittenPart::outline},
        {"a long thin river, whole", [] { return river(10000); }, 2000, WrittenPart::whole},
        {"a MultiPolygon's outline is its first member's exterior", lake_and_triangle, 4000, WrittenPart::outline},
        {"a MultiPolygon whole: every member", lake_and_triangle, 4000, WrittenPart::whole},
        // Vertices on the first cut, where rectangle clipping makes an invalid polygon.
        {"vertices on the cut", [] { return from_wkt("POLYGON((5 4,6 5,5 6,4 6,3 5,0 5,3 4,1 1,3 0,4 3,6 3,5 4))"); },
         smallest_vertex_limit, WrittenPart::outline},
        {"the smallest limit", [] { return lake(300, 0, 4); }, smallest_vertex_limit, WrittenPart::outline},
        {"the smallest limit, islands", [] { return lake(300, 2, 5); }, smallest_vertex_limit, WrittenPart::whole},
        // Four islands touch the shore and each other at one point, where five stretches of water meet.
        {"islands touching the shore, smallest limit",
         [] {
             return from_wkt(
                 "POLYGON((0 0,10 0,10 10,0 10,0 0),(3.3 0,1 1,1.5 2,3.3 0),(3.3 0,2 3,2.8 3.1,3.3 0),"
                 "(3.3 0,3.6 3,4.2 2.9,3.3 0),(3.3 0,5 2,5.5 1.2,3.3 0))");
         },
         smallest_vertex_limit, WrittenPart::whole},
    };
    for (const TilingCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.make();
        ASSERT_GT(written_vertices(g.get(), c.part), c.limit);
        const CutPolygons cut =
            cut_to_vertex_limit(one(adopt(GEOSGeom_clone_r(geos().handle(), g.get()), "Copying")), c.limit, c.part);
        EXPECT_EQ(cut.polygons_cut, 1u);
        EXPECT_EQ(cut.pieces, cut.polygons.size());
        EXPECT_GE(cut.pieces, 2u);
        expect_tiling(g.get(), cut.polygons, c.limit, c.part);
    }
}

TEST(Cut, OnlyWhatIsOverTheLimitIsCut) {
    struct Case {
        const char* what;
        Geometry (*make)();
        WrittenPart part;
        std::size_t pieces;  // 1: not cut
    };
    constexpr std::int64_t limit = 100;
    const Case cases[] = {
        {"exactly the limit", [] { return regular_polygon(limit); }, WrittenPart::outline, 1},
        {"exactly the limit, whole", [] { return regular_polygon(limit); }, WrittenPart::whole, 1},
        {"one over", [] { return regular_polygon(limit + 1); }, WrittenPart::outline, 2},
        {"one over, whole", [] { return regular_polygon(limit + 1); }, WrittenPart::whole, 2},
        // 60 positions of shore and 2 islands of 201: only the whole is over.
        {"islands count for the whole only", [] { return lake(59, 2, 6); }, WrittenPart::outline, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.make();
        const CutPolygons cut =
            cut_to_vertex_limit(one(adopt(GEOSGeom_clone_r(geos().handle(), g.get()), "Copying")), limit, c.part);
        ASSERT_EQ(cut.polygons.size(), c.pieces);
        EXPECT_EQ(cut.polygons_cut, c.pieces > 1 ? 1u : 0u);
        EXPECT_EQ(cut.pieces, c.pieces > 1 ? c.pieces : 0u);
        if (c.pieces == 1) {
            EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), cut.polygons[0].get(), g.get(), 0), 1);
        }
        if (c.pieces == 2) {
            // One cut across the longer side, through the middle: every new position lies on it.
            const Bounds b = bounds_of(g.get());
            const double middle = (b.minx + b.maxx) / 2;
            const Coords original = outline_ring(g.get());
            for (const Geometry& p : cut.polygons) {
                const Coords ring = outline_ring(p.get());
                for (std::size_t i = 0; i < ring.size(); i += 2) {
                    bool kept = false;
                    for (std::size_t k = 0; k < original.size() && !kept; k += 2) {
                        kept = ring[i] == original[k] && ring[i + 1] == original[k + 1];
                    }
                    if (!kept) {
                        EXPECT_EQ(ring[i], middle);
                    }
                }
            }
        }
    }
    const Geometry islands = lake(59, 2, 6);
    EXPECT_EQ(written_vertices(islands.get(), WrittenPart::outline), 60);
    EXPECT_EQ(written_vertices(islands.get(), WrittenPart::whole), 60 + 2 * 201);
    const CutPolygons whole =
        cut_to_vertex_limit(one(written_geometry(islands.get(), WrittenPart::whole)), limit, WrittenPart::whole);
    EXPECT_EQ(whole.polygons_cut, 1u);
    expect_tiling(islands.get(), whole.polygons, limit, WrittenPart::whole);
}

// Pieces take the place of what they were cut from; the rest come out as they were, in order, whatever the
// number of threads.
TEST(Cut, KeepsTheOrderAndWhatFits) {
    constexpr std::int64_t limit = 500;
    const auto make_list = [] {
        PolygonList list;
        list.push_back(from_wkt("POLYGON((0 0,10 0,10 10,0 0))"));
        list.push_back(lake(3000, 0, 7));
        list.push_back(from_wkt("MULTIPOLYGON(((20 0,30 0,30 10,20 0)),((40 0,50 0,50 10,40 0)))"));
        list.push_back(river(1000));
        list.push_back(regular_polygon(limit));
        return list;
    };
    const PolygonList original = make_list();
    const std::size_t fitting[] = {0, 2, 4};

    PolygonList handed_over = make_list();
    std::vector<const GEOSGeometry*> handed_over_fitting;
    for (std::size_t i : fitting) handed_over_fitting.push_back(handed_over[i].get());
    const CutPolygons moved = cut_to_vertex_limit(std::move(handed_over), limit, WrittenPart::outline);
    const CutPolygons copied = cut_to_vertex_limit(original, limit, WrittenPart::outline);
    const CutPolygons one_thread = [&] {
        const testing::Workers workers(1);
        return cut_to_vertex_limit(original, limit, WrittenPart::outline);
    }();

    // Entry by entry: what fits as it was, or the pieces the entry alone is cut into.
    std::vector<Geometry> expected;
    std::size_t pieces = 0;
    for (const Geometry& g : original) {
        if (written_vertices(g.get(), WrittenPart::outline) <= limit) {
            expected.push_back(written_geometry(g.get(), WrittenPart::whole));
            continue;
        }
        CutPolygons alone =
            cut_to_vertex_limit(one(written_geometry(g.get(), WrittenPart::whole)), limit, WrittenPart::outline);
        EXPECT_GE(alone.pieces, 2u);
        pieces += alone.pieces;
        for (Geometry& p : alone.polygons) expected.push_back(std::move(p));
    }
    EXPECT_EQ(copied.polygons_cut, 2u);
    EXPECT_EQ(copied.pieces, pieces);
    ASSERT_EQ(copied.polygons.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), copied.polygons[i].get(), expected[i].get(), 0), 1) << i;
    }

    ASSERT_EQ(moved.polygons.size(), copied.polygons.size());
    ASSERT_EQ(one_thread.polygons.size(), copied.polygons.size());
    for (std::size_t i = 0; i < copied.polygons.size(); ++i) {
        EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), moved.polygons[i].get(), copied.polygons[i].get(), 0), 1) << i;
        EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), one_thread.polygons[i].get(), copied.polygons[i].get(), 0), 1)
            << i;
    }
    // A list handed over gives up what fits rather than copying it.
    EXPECT_EQ(moved.polygons[0].get(), handed_over_fitting[0]);
    EXPECT_EQ(moved.polygons.back().get(), handed_over_fitting[2]);
}

// A square as wide as 10^30 m with a comb of 1 nm teeth in one corner: halving down to the teeth takes far
// more halvings than any map.
Geometry comb_in_a_huge_square() {
    Coords ring{0, 0, 1e30, 0, 1e30, 1e30, 0, 1e30, 0, 4e-9};
    for (int tooth = 0; tooth < 4; ++tooth) {
        const double left = 2e-9 * tooth + 1e-9, right = left + 1e-9;
        ring.insert(ring.end(), {left, 4e-9, left, 2e-9, right, 2e-9, right, 4e-9});
    }
    ring.insert(ring.end(), {1e-8, 4e-9, 1e-8, 1e-9});
    close_ring(ring);
    return polygon({ring});
}

TEST(Cut, FailuresAreErrors) {
    struct Case {
        const char* what;
        Geometry (*make)();
        std::int64_t limit;
        const char* message;
    };
    const Case cases[] = {
        {"a limit below the smallest", [] { return regular_polygon(10); }, smallest_vertex_limit - 1,
         "Polygons can't be cut into pieces of fewer than 8 vertices; 7 was asked for."},
        {"vertices too close together to part", comb_in_a_huge_square, smallest_vertex_limit,
         "Polygon 1 could not be cut into pieces of at most 8 vertices: a piece of "},
        // GEOS's overlay refuses a polygon that crosses itself.
        {"a polygon crossing itself",
         [] { return from_wkt("POLYGON((0 0,10 10,10 0,0 10,-1 5,-2 5,-3 5,-4 5,-5 5,0 0))"); }, smallest_vertex_limit,
         "Cutting a polygon failed: TopologyException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            cut_to_vertex_limit(one(c.make()), c.limit, WrittenPart::outline);
            ADD_FAILURE() << "cut";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(is_valid(comb_in_a_huge_square().get()));
}

// ---- Single rings

Geometry clone(const GEOSGeometry* g) { return adopt(GEOSGeom_clone_r(geos().handle(), g), "Copying"); }

// A box as a closed ring, counter-clockwise.
Coords box_ring(double minx, double miny, double maxx, double maxy) {
    return {minx, miny, maxx, miny, maxx, maxy, minx, maxy, minx, miny};
}

bool counter_clockwise(const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    char result = 0;
    EXPECT_EQ(GEOSCoordSeq_isCCW_r(h, GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon)), &result), 1);
    return result == 1;
}

// A strip 10 high with `holes` square holes in a row along it: each cut across the strip opens one.
Geometry holes_in_a_row(int holes) {
    std::vector<Coords> rings{box_ring(0, 0, 10.0 * holes + 10, 10)};
    for (int i = 0; i < holes; ++i) rings.push_back(box_ring(10.0 * i + 7, 3, 10.0 * i + 13, 7));
    return polygon(std::move(rings));
}

// A square with n by n square holes in rows and columns: a cut through one opens its whole column or row.
Geometry holes_in_a_grid(int n) {
    std::vector<Coords> rings{box_ring(0, 0, 10.0 * n, 10.0 * n)};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) rings.push_back(box_ring(10.0 * i + 3, 10.0 * j + 3, 10.0 * i + 7, 10.0 * j + 7));
    }
    return polygon(std::move(rings));
}

// A round shore of 600 vertices around (x, y) with `islands` islands of 12 vertices, each in a cell of a grid
// within 60 % of the radius, moved a little within it and never reaching the next cell.
Geometry shore_with_islands(double x, double y, double radius, int islands, std::mt19937& random) {
    std::vector<Coords> rings{noisy_circle(x, y, radius, 600, random)};
    const int per_side = static_cast<int>(std::ceil(std::sqrt(islands * 4 / std::numbers::pi))) + 1;
    const double cell = 1.2 * radius / per_side;
    std::uniform_real_distribution<double> jitter(-0.1 * cell, 0.1 * cell);
    for (int i = 0; i < per_side && static_cast<int>(rings.size()) <= islands; ++i) {
        for (int j = 0; j < per_side && static_cast<int>(rings.size()) <= islands; ++j) {
            const double dx = (i + 0.5) * cell - 0.6 * radius, dy = (j + 0.5) * cell - 0.6 * radius;
            if (std::hypot(dx, dy) > 0.6 * radius) continue;
            rings.push_back(noisy_circle(x + dx + jitter(random), y + dy + jitter(random), 0.25 * cell, 12, random));
        }
    }
    EXPECT_EQ(static_cast<int>(rings.size()), islands + 1);
    return polygon(std::move(rings));
}

// A sea of 7 round parts side by side in Web Mercator metres with 1,739 islands among them.
Geometry sea_with_islands() {
    std::mt19937 random(1739);
    std::vector<Geometry> parts;
    for (int part = 0; part < 7; ++part) {
        parts.push_back(shore_with_islands(1.9e6 + 250000.0 * part, 7.6e6, 100000, part < 3 ? 249 : 248, random));
    }
    return multipolygon(std::move(parts));
}

// 2,000 squares in rows, every third with a square hole.
Geometry many_squares() {
    std::vector<Geometry> members;
    for (int i = 0; i < 2000; ++i) {
        const double x = 3.0 * (i % 50), y = 3.0 * (i / 50);
        std::vector<Coords> rings{box_ring(x, y, x + 2, y + 2)};
        if (i % 3 == 0) rings.push_back(box_ring(x + 0.5, y + 0.5, x + 1.5, y + 1.5));
        members.push_back(polygon(std::move(rings)));
    }
    return multipolygon(std::move(members));
}

TEST(Cut, SingleRingPiecesTileThePolygon) {
    struct Case {
        const char* what;
        Geometry (*make)();
        std::optional<std::int64_t> limit;
        std::size_t fewest, most;  // pieces
    };
    const Case cases[] = {
        // Each cut opens one hole and parts the strip in two, never more.
        {"holes in a row", [] { return holes_in_a_row(9); }, {}, 10, 10},
        {"holes in a grid", [] { return holes_in_a_grid(10); }, {}, 2, 101},
        // The hole's centre lies on the point where it touches the shell, a vertex of both: the cut moves off
        // it, and the piece it opens into touches itself there until parted.
        {"a hole touching the shell where the cut would pass",
         [] { return from_wkt("POLYGON((0 0,5 0,10 0,10 10,0 10,0 0),(5 0,4 2,6 2,5 0))"); },
         {},
         2,
         3},
        {"a hole touching the shell inside an edge",
         [] { return from_wkt("POLYGON((0 0,10 0,10 10,0 10,0 0),(5 0,4 2,6 2,5 0))"); },
         {},
         2,
         3},
        {"holes touching each other at a point",
         [] {
             return from_wkt(
                 "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,4 5,2 5,2 2),(4 5,6 8,6 5,4 5),"
                 "(6 5,8 2,8 5,6 5))");
         },
         {},
         2,
         6},
        // Four islands touch the shore and each other at one point, where five stretches of water meet.
        {"islands touching the shore and each other at one point",
         [] {
             return from_wkt(
                 "POLYGON((0 0,10 0,10 10,0 10,0 0),(3.3 0,1 1,1.5 2,3.3 0),(3.3 0,2 3,2.8 3.1,3.3 0),"
                 "(3.3 0,3.6 3,4.2 2.9,3.3 0),(3.3 0,5 2,5.5 1.2,3.3 0))");
         },
         {},
         2,
         9},
        {"sliver holes",
         [] {
             return from_wkt(
                 "POLYGON((0 0,10 0,10 10,0 10,0 0),(1 1,9 1.0000001,1 1.0000002,1 1),"
                 "(2 2,2.0000001 9,2.0000002 2,2 2),(3 3,8 8.0000001,3 3.0000001,3 3))");
         },
         {},
         2,
         8},
        // Each hole's centre lies on the other holes' vertices.
        {"holes centred on vertices",
         [] {
             return from_wkt(
                 "POLYGON((0 0,20 0,20 10,0 10,0 0),(1 1,3 1,3 2,1 2,1 1),(2 3,4 3,4 4,2 4,2 3),"
                 "(3 5,5 5,5 6,3 6,3 5),(4 7,6 7,6 8,4 8,4 7))");
         },
         {},
         2,
         5},
        // The hole is a single double wide across the strip: it is cut along the strip instead.
        {"a hole too thin to cut across",
         [] {
             const double x = 5, next = std::nextafter(x, 6.0);
             return polygon({box_ring(0, 0, 10, 1), {x, 0.2, next, 0.2, next, 0.8, x, 0.8, x, 0.2}});
         },
         {},
         2,
         2},
        // Lines through islands on a ring may cross two.
        {"a lake with islands", [] { return lake(3000, 6, 1); }, {}, 4, 7},
        {"a lake with islands within the limit", [] { return lake(12000, 6, 1); }, 4000, 4, 12},
        {"a horseshoe lake, an island in each arm", horseshoe_lake, 3000, 3, 12},
        {"islands, the smallest limit", [] { return lake(300, 2, 5); }, smallest_vertex_limit, 3, 1000},
        {"no holes, vertices on the middle cut",
         [] { return from_wkt("POLYGON((5 4,6 5,5 6,4 6,3 5,0 5,3 4,1 1,3 0,4 3,6 3,5 4))"); }, smallest_vertex_limit,
         2, 12},
        // An island in a lake in an island: the inner island is a member of its own, within the lake's hole.
        {"nested islands, members in order",
         [] {
             return from_wkt(
                 "MULTIPOLYGON(((0 0,100 0,100 100,0 100,0 0),(20 20,80 20,80 80,20 80,20 20)),"
                 "((30 30,70 30,70 70,30 70,30 30),(40 40,60 40,60 60,40 60,40 40)),"
                 "((45 45,55 45,55 55,45 55,45 45)))");
         },
         {},
         5,
         5},
        // Where two crossings round to one position the rings can't be put in order: GEOS's overlay cuts it.
        {"crossings too close together to order",
         [] { return from_wkt("POLYGON((0 0,5 0,10 0,10 10,0 10,0 0),(5 0,4 1,4 4.9406564584124654e-324,5 0))"); },
         {},
         2,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.make();
        ASSERT_TRUE(is_valid(g.get()));
        const CutPolygons cut = cut_to_single_rings(one(clone(g.get())), c.limit);
        EXPECT_EQ(cut.polygons_cut, 1u);
        EXPECT_EQ(cut.pieces, cut.polygons.size());
        EXPECT_GE(cut.pieces, c.fewest);
        EXPECT_LE(cut.pieces, c.most);
        expect_pieces_tile(g.get(), cut.polygons, c.limit.value_or(std::numeric_limits<std::int64_t>::max()),
                           WrittenPart::outline);
        // Every piece runs its member's way round: the first member's here.
        const GEOSGeometry* first = outline_polygon(g.get());
        for (const Geometry& p : cut.polygons) EXPECT_EQ(counter_clockwise(p.get()), counter_clockwise(first));
    }
}

// Thousands of holes in one polygon and thousands of members: every member's pieces in the member's order, a
// member without holes as it was.
TEST(Cut, SingleRingsOfASeaAndOfManyMembers) {
    GEOSContextHandle_t h = geos().handle();
    struct Case {
        const char* what;
        Geometry (*make)();
        std::size_t fewest, most;  // pieces
    };
    const Case cases[] = {
        {"a sea of 7 parts with 1,739 islands", sea_with_islands, 8, 1739 + 7},
        {"2,000 members, every third with a hole", many_squares, 2000 + 667, 2000 + 667},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry g = c.make();
        ASSERT_TRUE(is_valid(g.get()));
        const CutPolygons cut = cut_to_single_rings(one(clone(g.get())), std::nullopt);
        EXPECT_GE(cut.pieces, c.fewest);
        EXPECT_LE(cut.pieces, c.most);
        expect_pieces_tile(g.get(), cut.polygons, std::numeric_limits<std::int64_t>::max(), WrittenPart::outline);
        int member = 0;
        for (const Geometry& piece : cut.polygons) {
            const auto within = [&](int m) {
                const Bounds b = bounds_of(GEOSGetGeometryN_r(h, g.get(), m)), p = bounds_of(piece.get());
                return b.minx <= p.minx && p.maxx <= b.maxx && b.miny <= p.miny && p.maxy <= b.maxy;
            };
            while (member < GEOSGetNumGeometries_r(h, g.get()) && !within(member)) ++member;
            ASSERT_LT(member, GEOSGetNumGeometries_r(h, g.get()));
            const GEOSGeometry* original = GEOSGetGeometryN_r(h, g.get(), member);
            if (GEOSGetNumInteriorRings_r(h, original) == 0) {
                EXPECT_EQ(GEOSEqualsExact_r(h, piece.get(), original, 0), 1);
            }
        }
        EXPECT_EQ(member + 1, GEOSGetNumGeometries_r(h, g.get()));
    }
}

// A cut through the median hole that passes another hole's vertex by a nanometre, as happens where positions
// on a grid of degrees are projected: the pieces keep clear of it, since a notch that thin becomes a ring
// crossing itself once the piece is written in degrees and read back.
TEST(Cut, SingleRingsKeepClearOfAVertexTheCutPassesByAHair) {
    constexpr double at = 2355500;  // the median hole's centre along x, the bag's longer side
    Coords grazed{at - 200, 8462800, at + 10, 8463240, at - 1e-9, 8463000};
    close_ring(grazed);
    const Geometry g =
        polygon({box_ring(2.35e6, 8.46e6, 2.37e6, 8.47e6), box_ring(at - 300, 8466000, at + 300, 8467000), grazed,
                 box_ring(2364500, 8465000, 2365500, 8466000)});
    ASSERT_TRUE(is_valid(g.get()));
    const CutPolygons cut = cut_to_single_rings(one(clone(g.get())), std::nullopt);
    expect_pieces_tile(g.get(), cut.polygons, std::numeric_limits<std::int64_t>::max(), WrittenPart::outline);
    for (const Geometry& piece : cut.polygons) {
        const Coords ring = outline_ring(piece.get());
        for (std::size_t i = 2; i < ring.size(); i += 2)
            EXPECT_GE(std::hypot(ring[i] - ring[i - 2], ring[i + 1] - ring[i - 1]), 1e-7) << "at position " << i / 2;
    }
}

// What is one ring within the limit stays as it was, in its place; the rest make way for their pieces, a
// MultiPolygon's members without holes coming out as they were; the same whatever the number of threads.
TEST(Cut, SingleRingsKeepTheOrderAndWhatIsOneRing) {
    GEOSContextHandle_t h = geos().handle();
    constexpr std::int64_t limit = 500;
    const auto make_list = [] {
        PolygonList list;
        list.push_back(from_wkt("POLYGON((0 0,10 0,10 10,0 0))"));
        list.push_back(holes_in_a_row(3));
        list.push_back(from_wkt("MULTIPOLYGON(((20 0,30 0,30 10,20 0)),((40 0,50 0,50 10,40 0)))"));
        list.push_back(from_wkt("POLYGON EMPTY"));
        list.push_back(from_wkt("MULTIPOLYGON(((60 0,70 0,70 10,60 0)))"));
        list.push_back(regular_polygon(limit + 1));
        list.push_back(
            from_wkt("MULTIPOLYGON(((0 20,10 20,10 30,0 30,0 20),(4 24,6 24,6 26,4 26,4 24)),"
                     "((20 20,30 20,30 30,20 20)))"));
        return list;
    };
    const PolygonList original = make_list();
    struct Entry {
        std::size_t pieces;  // 0: kept as it was
        bool members_kept;   // the pieces are its members as they were
    };
    const Entry entries[] = {{0, false}, {4, false}, {2, true}, {0, false}, {0, false}, {2, false}, {3, false}};
    ASSERT_EQ(std::size(entries), original.size());

    PolygonList handed_over = make_list();
    std::vector<const GEOSGeometry*> handed_over_geometries;
    for (const Geometry& g : handed_over) handed_over_geometries.push_back(g.get());
    const CutPolygons moved = cut_to_single_rings(std::move(handed_over), limit);
    const CutPolygons copied = cut_to_single_rings(original, limit);
    const CutPolygons one_thread = [&] {
        const testing::Workers workers(1);
        return cut_to_single_rings(original, limit);
    }();

    std::size_t at = 0, cut = 0, pieces = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE(i);
        const Entry& e = entries[i];
        if (e.pieces == 0) {
            ASSERT_LT(at, copied.polygons.size());
            EXPECT_EQ(GEOSEqualsExact_r(h, copied.polygons[at].get(), original[i].get(), 0), 1);
            EXPECT_EQ(moved.polygons[at].get(), handed_over_geometries[i]);
            ++at;
            continue;
        }
        ++cut;
        pieces += e.pieces;
        const CutPolygons alone = cut_to_single_rings(one(clone(original[i].get())), limit);
        ASSERT_EQ(alone.polygons.size(), e.pieces);
        for (std::size_t p = 0; p < e.pieces; ++p, ++at) {
            ASSERT_LT(at, copied.polygons.size());
            EXPECT_EQ(GEOSEqualsExact_r(h, copied.polygons[at].get(), alone.polygons[p].get(), 0), 1);
            if (e.members_kept) {
                const GEOSGeometry* member = GEOSGetGeometryN_r(h, original[i].get(), static_cast<int>(p));
                EXPECT_EQ(GEOSEqualsExact_r(h, copied.polygons[at].get(), member, 0), 1);
            }
        }
    }
    EXPECT_EQ(at, copied.polygons.size());
    EXPECT_EQ(copied.polygons_cut, cut);
    EXPECT_EQ(copied.pieces, pieces);
    ASSERT_EQ(moved.polygons.size(), copied.polygons.size());
    ASSERT_EQ(one_thread.polygons.size(), copied.polygons.size());
    for (std::size_t i = 0; i < copied.polygons.size(); ++i) {
        EXPECT_EQ(GEOSEqualsExact_r(h, moved.polygons[i].get(), copied.polygons[i].get(), 0), 1) << i;
        EXPECT_EQ(GEOSEqualsExact_r(h, one_thread.polygons[i].get(), copied.polygons[i].get(), 0), 1) << i;
    }

    // Without a limit what is over it but one ring is kept too.
    const CutPolygons unlimited = cut_to_single_rings(original, std::nullopt);
    EXPECT_EQ(unlimited.polygons_cut, cut - 1);
    EXPECT_EQ(unlimited.polygons.size(), copied.polygons.size() - 1);
}

TEST(Cut, SingleRingFailuresAreErrors) {
    struct Case {
        const char* what;
        Geometry (*make)();
        std::optional<std::int64_t> limit;
        const char* message;
    };
    const Case cases[] = {
        {"a limit below the smallest", [] { return holes_in_a_row(1); }, smallest_vertex_limit - 1,
         "Polygons can't be cut into pieces of fewer than 8 vertices; 7 was asked for."},
        // The polygon is the list's third, after 40 polygons of lists before.
        {"vertices too close together to part", comb_in_a_huge_square, smallest_vertex_limit,
         "Polygon 43 could not be cut into pieces of one ring of at most 8 vertices: a piece of "},
        // A hole a double wide each way leaves no line through it.
        {"a hole too thin to cut",
         [] {
             const double x = 5, y = 0.5, right = std::nextafter(x, 6.0), top = std::nextafter(y, 1.0);
             return polygon({box_ring(0, 0, 10, 1), {x, y, right, y, right, top, x, top, x, y}});
         },
         std::nullopt, "Polygon 43 could not be cut into pieces of one ring: a piece of 10 vertices is left"},
        {"a polygon crossing itself",
         [] { return from_wkt("POLYGON((0 0,10 10,10 0,0 10,0 0),(1 4,2 4,2 6,1 6,1 4))"); }, std::nullopt,
         "Cutting a polygon failed: TopologyException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolygonList list;
        list.push_back(holes_in_a_row(2));
        list.push_back(from_wkt("POLYGON((0 0,10 0,10 10,0 0))"));
        list.push_back(c.make());
        try {
            cut_to_single_rings(std::move(list), c.limit, 40);
            ADD_FAILURE() << "cut";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarnquill

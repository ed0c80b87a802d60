#include "processing/cut.h"

#include "base/error.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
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

// The pieces are valid polygons within the limit that tile what is written of the original: their areas add up
// to its area, no two overlap, and their union is it.
void expect_tiling(const GEOSGeometry* original, std::span<const Geometry> pieces, std::int64_t limit,
                   WrittenPart part) {
    GEOSContextHandle_t h = geos().handle();
    const Geometry written = written_geometry(original, part);
    const double area = area_of(written.get());
    const double rounding = 1e-9 * area;
    double sum = 0;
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
    }
    EXPECT_NEAR(sum, area, rounding);

    double overlap = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        for (std::size_t j = i + 1; j < pieces.size(); ++j) {
            const Geometry common = adopt(GEOSIntersection_r(h, pieces[i].get(), pieces[j].get()), "Intersecting");
            overlap += area_of(common.get());
        }
    }
    EXPECT_LE(overlap, rounding);

    const Geometry all = collection_of(pieces);
    const Geometry joined = adopt(GEOSUnaryUnion_r(h, all.get()), "Joining");
    const Geometry difference = adopt(GEOSSymDifference_r(h, joined.get(), written.get()), "Comparing");
    EXPECT_LE(area_of(difference.get()), rounding);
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

}  // namespace
}  // namespace tarnquill

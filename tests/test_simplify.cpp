#include "processing/simplify.h"

#include "base/error.h"
#include "base/progress.h"
#include "processing/format_table.h"
#include "processing/projection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

using testing::from_wkt;
using testing::Needle;
using testing::needle;
using testing::needle_star;
using testing::to_wkt;

constexpr double tolerance = 1.0;

// What the simplification has to match: GEOS itself.
Geometry geos_simplified(const GEOSGeometry* g, double tol = tolerance) {
    return adopt(GEOSTopologyPreserveSimplify_r(geos().handle(), g, tol), "Reference simplification");
}

std::string wkb_of(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    std::unique_ptr<GEOSWKBWriter, void (*)(GEOSWKBWriter*)> writer(
        GEOSWKBWriter_create_r(h), [](GEOSWKBWriter* w) { GEOSWKBWriter_destroy_r(geos().handle(), w); });
    GEOSWKBWriter_setOutputDimension_r(h, writer.get(), 3);
    std::size_t size = 0;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> bytes(
        GEOSWKBWriter_write_r(h, writer.get(), g, &size), [](unsigned char* b) { GEOSFree_r(geos().handle(), b); });
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

// Same kind, SRID, positions and bytes. GEOSEqualsExact can't compare NaN (not even with itself), so it is
// asked only where the reference equals itself; the bytes compare NaN too.
::testing::AssertionResult identical(const GEOSGeometry* actual, const GEOSGeometry* expected) {
    GEOSContextHandle_t h = geos().handle();
    if (GEOSGeomTypeId_r(h, actual) != GEOSGeomTypeId_r(h, expected)) {
        return ::testing::AssertionFailure() << "kind " << geometry_kind(actual) << " vs " << geometry_kind(expected);
    }
    if (GEOSGetSRID_r(h, actual) != GEOSGetSRID_r(h, expected)) return ::testing::AssertionFailure() << "SRID differs";
    if (GEOSGetNumCoordinates_r(h, actual) != GEOSGetNumCoordinates_r(h, expected)) {
        return ::testing::AssertionFailure()
               << GEOSGetNumCoordinates_r(h, actual) << " positions vs " << GEOSGetNumCoordinates_r(h, expected);
    }
    if (GEOSEqualsExact_r(h, expected, expected, 0.0) == 1 && GEOSEqualsExact_r(h, actual, expected, 0.0) != 1) {
        return ::testing::AssertionFailure() << "not exactly equal: " << to_wkt(actual, 17);
    }
    if (wkb_of(actual) != wkb_of(expected)) return ::testing::AssertionFailure() << "WKB differs";
    return ::testing::AssertionSuccess();
}

Geometry with_srid(Geometry g, int srid) {
    GEOSSetSRID_r(geos().handle(), g.get(), srid);
    return g;
}

TEST(Simplify, HandMadeCasesMatchGeosAndShortcutOnlyWhereNothingGoes) {
    struct Case {
        const char* what;
        const char* wkt;
        bool shortcut;
        int positions;
        bool here = true;  // simplified without GEOS
    };
    const Case cases[] = {
        {"nothing within 1 m", "POLYGON((0 0,50 -1.5,100 0,100 100,0 100,0 0))", true, 6},
        {"a vertex 0.5 m off goes", "POLYGON((0 0,50 -0.5,100 0,100 100,0 100,0 0))", false, 5},
        {"a vertex exactly 1 m off goes", "POLYGON((0 0,50 -1,100 0,100 100,0 100,0 0))", false, 5, false},
        {"a vertex just beyond 1 m stays", "POLYGON((0 0,50 -1.000001,100 0,100 100,0 100,0 0))", true, 6},
        {"too close to 1 m to decide", "POLYGON((0 0,50 -1.0000000001,100 0,100 100,0 100,0 0))", false, 6, false},
        {"of equally far positions the first one splits", "POLYGON((0 0,2 -3,5 -3,6.90625 0,4 0.2,6.875 0.65625,0 0))",
         false, 5},
        {"a position beyond the end of its section stays", "POLYGON((0 0,20 49.5,63 49.25,60 50,1000 0,500 -300,0 0))",
         true, 7},
        {"a position before the start of its section stays",
         "POLYGON((0 0,500 -300,1000 0,60 50,63 49.25,20 49.5,0 0))", true, 7},
        {"the start of a ring never goes", "POLYGON((50 -0.5,100 0,100 100,0 100,0 0,50 -0.5))", true, 6},
        {"a hole where nothing goes", "POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,20 40,30 41.5,40 40,40 20,20 20))",
         true, 11},
        {"a hole losing a vertex", "POLYGON((0 0,100 0,100 100,0 100,0 0),(20 20,20 40,30 40.5,40 40,40 20,20 20))",
         false, 10},
        {"members where nothing goes", "MULTIPOLYGON(((0 0,100 0,100 100,0 0)),((200 0,300 0,300 100,200 0)))", true,
         8},
        {"a member losing a vertex", "MULTIPOLYGON(((0 0,100 0,100 100,0 0)),((200 0,250 0.5,300 0,300 100,200 0)))",
         false, 8},
        {"a lone member comes back as a Polygon", "MULTIPOLYGON(((0 0,100 0,100 100,0 100,0 0)))", true, 5},
        {"a small triangle keeps its 4 positions", "POLYGON((0 0,1 0,1 0.5,0 0))", false, 4},
        {"a ring all within 1 m keeps what its minimum size needs", "POLYGON((0 0,0.3 0,0.6 0.2,0.3 0.6,0 0.3,0 0))",
         false, 5},
        {"a long thin spike stays", "POLYGON((0 0,100 0,100 50,160 50.4,100 50.8,100 100,0 100,0 0))", true, 8},
        {"a short spike goes", "POLYGON((0 0,100 0,100 50,100.5 50.2,100 50.4,100 100,0 100,0 0))", false, 5},
        {"a collinear run goes", "POLYGON((0 0,10 0,20 0,30 0,30 30,0 30,0 0))", false, 5},
        {"a repeated position goes", "POLYGON((0 0,100 0,100 0,100 100,0 100,0 0))", false, 5},
        {"far from the origin, nothing goes",
         "POLYGON((20000000 -19000000,20000050 -19000001.5,20000100 -19000000,20000100 -18999900,"
         "20000000 -18999900,20000000 -19000000))",
         true, 6},
        {"far from the origin, a vertex goes",
         "POLYGON((20000000 -19000000,20000050 -19000000.5,20000100 -19000000,20000100 -18999900,"
         "20000000 -18999900,20000000 -19000000))",
         false, 5},
        {"a hole across the flat segment keeps the vertex",
         "POLYGON((0 0,50 -0.8,100 0,100 100,0 100,0 0),(49 -0.5,51 -0.5,50 0.5,49 -0.5))", false, 10},
        {"a hole next to the flat segment lets the vertex go",
         "POLYGON((0 0,50 -0.8,100 0,100 100,0 100,0 0),(49 0.5,51 0.5,50 1.5,49 0.5))", false, 9},
        {"a Z polygon", "POLYGON Z((0 0 1,50 -1.5 2,100 0 3,100 100 4,0 100 5,0 0 1))", false, 6, false},
        {"an empty polygon", "POLYGON EMPTY", false, 0, false},
        {"an empty multipolygon", "MULTIPOLYGON EMPTY", false, 0, false},
        {"an empty member", "MULTIPOLYGON(((0 0,100 0,100 100,0 100,0 0)),EMPTY)", false, 5, false},
        {"a line", "LINESTRING(0 0,50 1.5,100 0)", false, 3, false},
        {"a collection", "GEOMETRYCOLLECTION(POLYGON((0 0,50 -1.5,100 0,100 100,0 100,0 0)))", false, 6, false},
    };
    // Where the arithmetic can't follow GEOS's, nothing is decided here and every case goes to GEOS.
    const bool decides = simplification_follows_geos();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry input = with_srid(from_wkt(c.wkt), 3857);
        EXPECT_EQ(simplification_keeps_every_vertex(input.get(), tolerance), c.shortcut && decides);
        const Geometry simplified = simplify_keeping_topology(input.get(), tolerance);
        EXPECT_TRUE(identical(simplified.get(), geos_simplified(input.get()).get()));
        EXPECT_EQ(GEOSGetNumCoordinates_r(geos().handle(), simplified.get()), c.positions);
        const Geometry here = simplified_without_geos(input.get(), tolerance);
        EXPECT_EQ(here != nullptr, c.here && decides);
        if (here) {
            EXPECT_TRUE(identical(here.get(), simplified.get()));
        }

        // Handed over, the geometry gives the same result, and comes back itself where the shortcut applies and
        // GEOS wouldn't rebuild it.
        Geometry handed = with_srid(from_wkt(c.wkt), 3857);
        const GEOSGeometry* const before = handed.get();
        const Geometry taken = simplify_keeping_topology(std::move(handed), tolerance);
        EXPECT_TRUE(identical(taken.get(), simplified.get()));
        const bool lone_member = GEOSGeomTypeId_r(geos().handle(), input.get()) == GEOS_MULTIPOLYGON &&
                                 GEOSGetNumGeometries_r(geos().handle(), input.get()) == 1;
        EXPECT_EQ(taken.get() == before, c.shortcut && decides && !lone_member);
    }
}

TEST(Simplify, NonFiniteCoordinatesAndOtherTolerancesGoToGeos) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // GEOS 3.11 never returns from such a ring (its segment index loops), so only the way there is checked.
    for (const double odd : {nan, inf, -inf}) {
        const std::vector<Coords> rings{{0, 0, 50, -1.5, 100, 0, odd, 100, 0, 100, 0, 0}};
        EXPECT_FALSE(simplification_keeps_every_vertex(make_polygon(rings).get(), tolerance));
    }

    const Geometry square = from_wkt("POLYGON((0 0,50 -1.5,100 0,100 100,0 100,0 0))");
    for (const double other : {0.0, 1.5, 2.0}) {
        EXPECT_TRUE(identical(simplify_keeping_topology(square.get(), other).get(),
                              geos_simplified(square.get(), other).get()));
    }
    for (const double undecidable : {nan, inf}) {
        EXPECT_FALSE(simplification_keeps_every_vertex(square.get(), undecidable));
    }
    EXPECT_THROW(simplify_keeping_topology(square.get(), -1.0), Error);
}

// Star-shaped rings around a centre: radii with noise, positions optionally on a grid so that equal distances
// (ties for the furthest position) and distances of exactly the tolerance turn up.
class RandomPolygons {
public:
    explicit RandomPolygons(std::uint64_t seed) : random_(seed) {}

    Geometry next() {
        if (pick(0, 3) == 0) return hugging_hole();
        const int members = pick(0, 3) == 0 ? pick(2, 3) : 1;
        // Coarse rings with few positions mostly take the shortcut, fine ones mostly lose some; small rings on a
        // 1 m grid hit distances of exactly the tolerance and ties for the furthest position.
        const int family = pick(0, 2);
        const int count = std::vector<int>{pick(3, 40), pick(3, 300), pick(3, 16)}[family];
        const double spacing = std::vector<double>{uniform(4.0, 40.0), uniform(0.5, 5.0), uniform(1.0, 4.0)}[family];
        const double noise = std::vector<double>{0.0, 0.3, 0.8, 1.5, 4.0}[pick(0, family == 2 ? 3 : 4)];
        const double grid = family == 2 ? 1.0 : std::vector<double>{0.0, 0.0, 0.25, 0.5, 1.0}[pick(0, 4)];
        const double radius = std::max(count * spacing / (2 * std::numbers::pi), 3 * noise + 2.0);
        // Whole metres, so that grid positions stay exact; up to the edge of Web Mercator.
        const double cx = std::round(uniform(-2.0e7, 2.0e7));
        const double cy = std::round(uniform(-2.0e7, 2.0e7));
        std::vector<Geometry> polygons;
        for (int m = 0; m < members; ++m) {
            const double mx = cx + m * 3 * (radius + noise);
            std::vector<Coords> rings{star(mx, cy, count, radius, noise, grid)};
            if (pick(0, 2) == 0) {
                const double inner = (radius - noise) / 2;
                rings.push_back(star(mx, cy, pick(3, std::max(3, count)), inner, std::min(noise, inner / 4), grid));
            }
            polygons.push_back(make_polygon(rings));
        }
        if (polygons.size() == 1) return std::move(polygons.front());
        return make_collection(GEOS_MULTIPOLYGON, std::move(polygons));
    }

    // A fine, noisy shell and a hole following it less than a metre or two inside: flattening either ring often
    // runs into the other, so the crossing tests decide what goes.
    Geometry hugging_hole() {
        const int count = pick(50, 600);
        const double spacing = uniform(0.5, 3.0);
        const double noise = uniform(0.1, 0.6);
        const double radius = std::max(count * spacing / (2 * std::numbers::pi), 10.0);
        const double gap = uniform(0.05, 0.8);
        const double cx = std::round(uniform(-1.0e7, 1.0e7));
        const double cy = std::round(uniform(-1.0e7, 1.0e7));
        const std::vector<Coords> rings{star(cx, cy, count, radius, noise, 0.0),
                                        star(cx, cy, count, radius - 2 * noise - gap, noise, 0.0)};
        return make_polygon(rings);
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

    Coords star(double cx, double cy, int count, double radius, double noise, double grid) {
        Coords xy;
        for (int k = 0; k < count; ++k) {
            const double angle = 2 * std::numbers::pi * (k + uniform(-0.3, 0.3)) / count;
            const double r = radius + uniform(-noise, noise);
            double dx = r * std::cos(angle);
            double dy = r * std::sin(angle);
            if (grid > 0) {
                dx = std::round(dx / grid) * grid;
                dy = std::round(dy / grid) * grid;
            }
            xy.push_back(cx + dx);
            xy.push_back(cy + dy);
        }
        xy.push_back(xy[0]);
        xy.push_back(xy[1]);
        return xy;
    }

    std::mt19937_64 random_;
};

// Positions kept when each ring of a polygon is simplified as a polygon of its own, without the others.
int positions_ring_by_ring(const GEOSGeometry* polygon) {
    int positions = 0;
    for_each_ring(polygon, [&](const GEOSGeometry* ring) {
        const std::vector<Coords> alone{copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring))};
        positions += GEOSGetNumCoordinates_r(geos().handle(), geos_simplified(make_polygon(alone).get()).get());
    });
    return positions;
}

TEST(Simplify, RandomPolygonsMatchGeos) {
    RandomPolygons polygons(20240611);
    constexpr int total = 4000;
    int shortcuts = 0;
    int here = 0;
    int held_by_other_ring = 0;
    int differing = 0;
    std::string first_difference;
    for (int n = 0; n < total; ++n) {
        const Geometry input = polygons.next();
        const Geometry expected = geos_simplified(input.get());
        const bool shortcut = simplification_keeps_every_vertex(input.get(), tolerance);
        shortcuts += shortcut ? 1 : 0;
        const Geometry without_geos = simplified_without_geos(input.get(), tolerance);
        if (!shortcut && without_geos) {
            ++here;
            const bool two_rings = GEOSGeomTypeId_r(geos().handle(), input.get()) == GEOS_POLYGON &&
                                   GEOSGetNumInteriorRings_r(geos().handle(), input.get()) == 1;
            if (two_rings &&
                GEOSGetNumCoordinates_r(geos().handle(), expected.get()) > positions_ring_by_ring(input.get())) {
                ++held_by_other_ring;
            }
        }
        const Geometry simplified = simplify_keeping_topology(input.get(), tolerance);
        for (const GEOSGeometry* actual : {simplified.get(), without_geos.get()}) {
            if (actual == nullptr) continue;
            const ::testing::AssertionResult same = identical(actual, expected.get());
            if (!same && differing++ == 0)
                first_difference = same.message() + std::string(" for ") + to_wkt(input.get(), 17);
        }
    }
    EXPECT_EQ(differing, 0) << "first: " << first_difference;
    if (!simplification_follows_geos()) {
        EXPECT_EQ(shortcuts + here, 0);
        return;
    }
    // Every path has to be exercised for the comparison to mean anything: the shortcut, the simplification
    // without GEOS, and among its polygons ones where a ring keeps positions only because the other ring is in
    // the way.
    EXPECT_GT(shortcuts, total / 10);
    EXPECT_LT(shortcuts, total - total / 10);
    EXPECT_GT(here, (total - shortcuts) / 2);
    EXPECT_GT(held_by_other_ring, total / 50);
}

// Rings where long segments meet fine ones, so that segments and flat segments sit in cells of very
// different sizes: needles round a small core, and a long thin strip with one fine, noisy side and a hole
// following it.
std::vector<std::pair<std::string, Geometry>> long_and_short_segments() {
    std::vector<std::pair<std::string, Geometry>> cases;
    std::mt19937_64 random(20261217);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    for (const int spikes : {5, 40, 300, 2000}) {
        for (const double length : {30.0, 1000.0}) {
            Coords xy;
            for (int k = 0; k < spikes; ++k) {
                const double a = 2 * std::numbers::pi * k / spikes;
                const double b = a + std::numbers::pi / spikes;
                const double tip = length * uniform(0.5, 1.0);
                xy.insert(xy.end(), {3.0e6 + 2 * std::cos(a), 8.0e6 + 2 * std::sin(a)});
                // Some tips get a position just beyond them, within the tolerance of the spike's next side.
                xy.insert(xy.end(), {3.0e6 + tip * std::cos(b), 8.0e6 + tip * std::sin(b)});
                if (k % 3 == 0) {
                    xy.insert(xy.end(), {3.0e6 + (tip + 0.3) * std::cos(b), 8.0e6 + (tip + 0.3) * std::sin(b)});
                }
            }
            xy.insert(xy.end(), {xy[0], xy[1]});
            cases.emplace_back("needles " + std::to_string(spikes) + " x " + std::to_string(length),
                               make_polygon(std::vector<Coords>{xy}));
        }
    }
    // A strip 20 km long and 40 m wide whose lower side is fine and noisy; its hole's lower side follows it a
    // metre or two above, so that flattening either runs into the other.
    for (const int fine : {50, 3000}) {
        const double length = 20000.0;
        const auto noisy_side = [&](double y, double from, double to) {
            Coords xy;
            for (int k = 0; k <= fine; ++k) {
                xy.insert(xy.end(), {-1.0e6 + from + (to - from) * k / fine, 5.0e6 + y + uniform(-0.8, 0.8)});
            }
            return xy;
        };
        Coords shell = noisy_side(0.0, 0.0, length);
        shell.insert(shell.end(), {-1.0e6 + length, 5.0e6 + 40.0, -1.0e6, 5.0e6 + 40.0, shell[0], shell[1]});
        Coords hole = noisy_side(2.5, 10.0, length - 10.0);
        hole.insert(hole.end(), {-1.0e6 + length - 10.0, 5.0e6 + 30.0, -1.0e6 + 10.0, 5.0e6 + 30.0, hole[0], hole[1]});
        cases.emplace_back("strip of " + std::to_string(fine), make_polygon(std::vector<Coords>{shell}));
        cases.emplace_back("strip of " + std::to_string(fine) + " with a hole",
                           make_polygon(std::vector<Coords>{shell, hole}));
    }
    return cases;
}

TEST(Simplify, LongSegmentsAmongShortOnesMatchGeos) {
    int here = 0;
    for (const auto& [what, input] : long_and_short_segments()) {
        SCOPED_TRACE(what);
        const Geometry expected = geos_simplified(input.get());
        EXPECT_TRUE(identical(simplify_keeping_topology(input.get(), tolerance).get(), expected.get()));
        if (const Geometry without_geos = simplified_without_geos(input.get(), tolerance)) {
            ++here;
            EXPECT_TRUE(identical(without_geos.get(), expected.get()));
        }
    }
    if (simplification_follows_geos()) {
        EXPECT_GT(here, 0);
    }
}

// Needles as one polygon (a star, testing::needle_star) or as many thin triangles (a fan): a segment index that
// enters each segment into every cell its box meets needs billions of entries for either.

// Each triangle runs from the core out along its needle's direction, to the tip and back.
std::vector<Coords> needle_fan(int count, int bumps_every) {
    std::vector<Coords> triangles;
    for (int k = 0; k < count; ++k) {
        const Needle n = needle(k, count);
        const double a = 2 * std::numbers::pi * k / count;
        Coords xy{n.core_x, n.core_y, 3.0e6 + 1000 * std::cos(a), 8.0e6 + 1000 * std::sin(a), n.tip_x, n.tip_y};
        if (k % bumps_every == 0) xy.insert(xy.end(), {n.bump_x, n.bump_y});
        xy.insert(xy.end(), {n.core_x, n.core_y});
        triangles.push_back(std::move(xy));
    }
    return triangles;
}

Geometry fan_of(const std::vector<Coords>& triangles) {
    std::vector<Geometry> members;
    for (const Coords& triangle : triangles) members.push_back(make_polygon(std::vector<Coords>{triangle}));
    return make_collection(GEOS_MULTIPOLYGON, std::move(members));
}

TEST(Simplify, AFanOfNeedlesMatchesGeos) {
    const Geometry fan = fan_of(needle_fan(2000, 100));
    const Geometry expected = geos_simplified(fan.get());
    GEOSContextHandle_t h = geos().handle();
    ASSERT_LT(GEOSGetNumCoordinates_r(h, expected.get()), GEOSGetNumCoordinates_r(h, fan.get()));
    EXPECT_TRUE(identical(simplify_keeping_topology(fan.get(), tolerance).get(), expected.get()));
    if (simplification_follows_geos()) {
        EXPECT_TRUE(simplified_without_geos(fan.get(), tolerance));
    }
}

// A needle whose side has a bump exactly a metre high is too close to the tolerance to call, so GEOS
// simplifies the star, on a stack of its own: its recursion nests a call deeper for each needle.
TEST(Simplify, AStarLeftToGeosMatchesIt) {
    constexpr int count = 2000;
    Coords xy = needle_star(count, count);
    const std::size_t core = 2 * 1000 + 1;  // the 1000th needle's core position; its tip follows
    const double* p = &xy[2 * core];
    const double* q = &xy[2 * core + 2];
    const double length = std::hypot(q[0] - p[0], q[1] - p[1]);
    // Out into the wedge between this needle and the one before, 2.8 m wide there.
    const double bump[2] = {p[0] + 0.9 * (q[0] - p[0]) + (q[1] - p[1]) / length,
                            p[1] + 0.9 * (q[1] - p[1]) - (q[0] - p[0]) / length};
    xy.insert(xy.begin() + static_cast<std::ptrdiff_t>(2 * core + 2), {bump[0], bump[1]});
    const Geometry star = make_polygon(std::vector<Coords>{xy});
    ASSERT_EQ(GEOSisValid_r(geos().handle(), star.get()), 1);
    EXPECT_FALSE(simplified_without_geos(star.get(), tolerance));
    EXPECT_TRUE(identical(simplify_keeping_topology(star.get(), tolerance).get(), geos_simplified(star.get()).get()));
}

// The fan's 400,100 positions need over six billion entries in a grid that lists each segment in every cell its
// box meets, so the counts of such a grid wrap in 32 bits; at that size GEOS 3.11 itself takes many minutes, so
// only the way there is checked: simplified here, and the bumps gone. The star's one ring, which Douglas-Peucker
// peels a position at a time, has the same needles; its cost grows with the square of its size, so it is the
// size of a large lake (it took minutes at 250,002 positions, where it too needs five billion entries).
TEST(Simplify, NeedlesBeyondThirtyTwoBitsOfGridEntriesAreSimplifiedWithoutGeos) {
    if (!simplification_follows_geos()) GTEST_SKIP() << "the simplification here is GEOS's own";
    const struct {
        const char* what;
        Geometry input;
    } cases[] = {
        {"a fan of 100,000 triangles", fan_of(needle_fan(100000, 1000))},
        {"a star of 20,002 positions", make_polygon(std::vector<Coords>{needle_star(10000, 10000)})},
    };
    GEOSContextHandle_t h = geos().handle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry simplified = simplified_without_geos(c.input.get(), tolerance);
        ASSERT_TRUE(simplified);
        EXPECT_LT(GEOSGetNumCoordinates_r(h, simplified.get()), GEOSGetNumCoordinates_r(h, c.input.get()));
    }
}

// The simplification looks for a stop as it works through one polygon: over a star of needles, which its walk
// peels a position at a time, it takes minutes at 250,002 positions.
TEST(Simplify, AStopEndsTheWorkOnOnePolygon) {
    if (!simplification_follows_geos()) GTEST_SKIP() << "GEOS's own simplification looks for no stop";
    const Geometry star = make_polygon(std::vector<Coords>{needle_star(40000, 40000)});
    request_stop();
    EXPECT_THROW(simplify_keeping_topology(star.get(), tolerance), Stopped);
    withdraw_stop_request();
}

TEST(Simplify, RealShoresMatchGeos) {
    const char* folder = std::getenv("TARNQUILL_BENCH_DATA");
    if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "TARNQUILL_BENCH_DATA names no folder";
    for (const char* name : {"nordic_shore.xml", "nordic_lakes.xml"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = std::filesystem::path(folder) / name;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing";
        const PolygonList polygons =
            project_polygons(load_spatial_data(path.string()).polygons, Direction::lon_lat_to_web_mercator);

        using Clock = std::chrono::steady_clock;
        Clock::duration with_geos{};
        Clock::duration ours{};
        int shortcuts = 0;
        int here = 0;
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            const GEOSGeometry* g = polygons[i].get();
            const Clock::time_point start = Clock::now();
            const Geometry expected = geos_simplified(g);
            const Clock::time_point middle = Clock::now();
            const Geometry simplified = simplify_keeping_topology(g, tolerance);
            const Clock::time_point end = Clock::now();
            with_geos += middle - start;
            ours += end - middle;
            const bool shortcut = simplification_keeps_every_vertex(g, tolerance);
            shortcuts += shortcut ? 1 : 0;
            here += !shortcut && simplified_without_geos(g, tolerance) ? 1 : 0;
            ASSERT_TRUE(identical(simplified.get(), expected.get())) << "geometry " << i;
        }
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::cout << name << ": " << polygons.size() << " geometries, " << shortcuts << " taking the shortcut, " << here
                  << " more simplified without GEOS; GEOS " << ms(with_geos) << " ms, ours " << ms(ours) << " ms\n";
    }
}

}  // namespace
}  // namespace tarnquill

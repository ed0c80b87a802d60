#include "processing/geometry_rules.h"

#include "base/error.h"
#include "formats/outlines.h"
#include "processing/pipeline.h"
#include "processing/simplify.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::from_wkt;

TEST(GeometryRules, VertexCountCountsEveryStoredPosition) {
    struct Case {
        const char* wkt;
        std::int64_t count;
    };
    const Case cases[] = {
        {"POLYGON((0 0,10 0,10 10,0 10,0 0))", 5},
        {"POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,4 2,3 4,2 2))", 9},
        {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 6,5 5),(5.2 5.2,5.4 5.2,5.3 5.4,5.2 5.2)))", 4 + 5 + 4},
        {"POLYGON EMPTY", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(fn_vertex_count(from_wkt(c.wkt).get()), c.count) << c.wkt;
}

TEST(GeometryRules, VertexCountFailsWithoutExteriorRing) {
    for (const char* wkt : {"POINT(1 2)", "LINESTRING(0 0,1 1)", "GEOMETRYCOLLECTION(POINT(1 2))"}) {
        EXPECT_THROW(fn_vertex_count(from_wkt(wkt).get()), Error) << wkt;
    }
}

TEST(GeometryRules, RangeTestIsStrictAndLooksAtEveryBound) {
    struct Case {
        Bounds bounds;
        bool projected;
    };
    const Case cases[] = {
        {{170, 10, 180, 90}, false}, {{-180, -90, 180, 90}, false},     {{500, 45, 600, 46}, true},
        {{10, 50, 11, 500}, true},   {{-180.5, 0, 0, 1}, true},         {{0, -90.001, 1, 1}, true},
        {{0, 0, 180.0001, 1}, true}, {{12.5, 47.1, 12.6, 47.2}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_projected(c.bounds), c.projected)
            << c.bounds.minx << ' ' << c.bounds.miny << ' ' << c.bounds.maxx << ' ' << c.bounds.maxy;
    }
}

TEST(GeometryRules, BoundsOfAGeometry) {
    const Bounds b = bounds_of(from_wkt("POLYGON((170 10,180 10,180 90,170 10))").get());
    EXPECT_EQ(b.minx, 170);
    EXPECT_EQ(b.miny, 10);
    EXPECT_EQ(b.maxx, 180);
    EXPECT_EQ(b.maxy, 90);
}

TEST(GeometryRules, OutlineRingIsTheFirstExterior) {
    struct Case {
        const char* wkt;
        Coords outline;
    };
    const Case cases[] = {
        {"POLYGON((0 0,10 0,10 10,0 0),(1 1,2 1,2 2,1 1))", {0, 0, 10, 0, 10, 10, 0, 0}},
        {"MULTIPOLYGON(((5 5,6 5,6 6,5 5)),((0 0,1 0,1 1,0 0)))", {5, 5, 6, 5, 6, 6, 5, 5}},
        {"POLYGON EMPTY", {}},
        {"MULTIPOLYGON EMPTY", {}},
        {"POINT(1 2)", {}},
        {"LINESTRING(0 0,1 1)", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(outline_ring(from_wkt(c.wkt).get()), c.outline) << c.wkt;
}

// Each failure carries GEOS's message for its own call, never one left from an earlier call.
TEST(GeometryRules, AFailureReportsItsOwnGeosMessage) {
    const auto message_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    const auto ring_of = [](std::vector<double> xy) {
        return adopt(GEOSGeom_createLinearRing_r(geos().handle(), make_coord_seq(xy).release()), "Building a ring");
    };
    const std::string first = message_of([&] { ring_of({0, 0, 1, 0, 1, 1, 0, 1, 0, 0.5}); });
    EXPECT_NE(first.find("Building a ring failed: IllegalArgumentException"), std::string::npos) << first;
    EXPECT_NE(first.find("closed"), std::string::npos) << first;
    const std::string second = message_of([&] { ring_of({0, 0, 0, 0}); });
    EXPECT_NE(second.find("IllegalArgumentException"), std::string::npos) << second;
    EXPECT_EQ(second.find("closed"), std::string::npos) << second;
    // After a call that went well, a failure GEOS gave no words for says so rather than repeat the last message.
    const Geometry empty = adopt(GEOSGeom_createEmptyPolygon_r(geos().handle()), "Building an empty polygon");
    EXPECT_EQ(message_of([] { adopt(nullptr, "Copying"); }), "Copying failed: unknown GEOS error");
}

TEST(GeometryRules, RingsAreClosedOrRefused) {
    Coords open_triangle{0, 0, 1, 0, 1, 1};
    close_ring(open_triangle);
    EXPECT_EQ(open_triangle, (Coords{0, 0, 1, 0, 1, 1, 0, 0}));

    Coords closed{0, 0, 1, 0, 1, 1, 0, 0};
    close_ring(closed);
    EXPECT_EQ(closed.size(), 8u);

    for (Coords too_short : {Coords{}, Coords{0, 0}, Coords{0, 0, 1, 1}, Coords{0, 0, 1, 1, 0, 0}}) {
        EXPECT_THROW(close_ring(too_short), Error);
    }
}

TEST(GeometryRules, SimplifyKeepsRingsAndBufferGrowsOutward) {
    const Geometry square = from_wkt("POLYGON((0 0,50 0.4,100 0,100 100,0 100,0 0))");
    const Geometry simplified = simplify_keeping_topology(square.get(), 1.0);
    EXPECT_EQ(fn_vertex_count(simplified.get()), 5);

    const Geometry grown = buffer_outward(simplified.get(), 5.0, default_arc_segments);
    const Bounds b = bounds_of(grown.get());
    EXPECT_NEAR(b.minx, -5.0, 1e-9);
    EXPECT_NEAR(b.maxy, 105.0, 1e-9);
    // Four quarter circles of 16 segments at the corners, four straight sides, closing position.
    EXPECT_EQ(fn_vertex_count(grown.get()), 4 * 17 + 1);
}

}  // namespace
}  // namespace tarnquill

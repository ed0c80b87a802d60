// The stream between a reader and the geometry steps: batches in the order they came, only valid polygons, the
// step on each, and a build failure reported once, dropping what follows.

#include "processing/polygon_stream.h"

#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::from_wkt;
using testing::Workers;

// A batch of n unit squares whose x gives their place in the file.
FeatureBatch squares(int first, int n) {
    return {std::vector<std::size_t>(static_cast<std::size_t>(n), 5),
            [first](std::size_t k) {
                const std::string x = std::to_string(first + static_cast<int>(k));
                const std::string x1 = std::to_string(first + static_cast<int>(k) + 1);
                return BuiltFeature{
                    from_wkt("POLYGON ((" + x + " 0, " + x1 + " 0, " + x1 + " 1, " + x + " 1, " + x + " 0))")};
            },
            {}};
}

FeatureBatch failing(const char* message) {
    return {{1}, [message](std::size_t) -> BuiltFeature { throw std::runtime_error(message); }, {}};
}

TEST(PolygonStream, BatchesComeOutInOrderThroughTheStep) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        std::vector<std::size_t> step_sizes;
        PolygonStream stream([&](PolygonList& batch, std::vector<std::uint64_t>&) {
            step_sizes.push_back(batch.size());
            // The step may replace the geometries, here with copies.
            for (Geometry& g : batch) g = Geometry(GEOSGeom_clone_r(geos().handle(), g.get()));
        });
        int first = 0;
        for (int n : {3, 0, 50, 1, 20}) {
            stream.add(squares(first, n));
            first += n;
        }
        const PolygonList polygons = stream.finish();
        ASSERT_EQ(polygons.size(), 74u) << workers;
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            const Bounds b = bounds_of(polygons[i].get());
            ASSERT_EQ(b.minx, static_cast<double>(i)) << workers;
        }
        // Empty batches skip the step.
        EXPECT_EQ(step_sizes, (std::vector<std::size_t>{3, 50, 1, 20})) << workers;
    }
}

TEST(PolygonStream, TheFirstBuildFailureIsRethrownAndLaterBatchesDropped) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        int steps = 0;
        PolygonStream stream([&](PolygonList&, std::vector<std::uint64_t>&) { ++steps; });
        stream.add(squares(0, 2));
        stream.add(failing("first"));
        stream.add(failing("second"));
        stream.add(squares(2, 2));
        try {
            stream.finish();
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first");
        }
        EXPECT_EQ(steps, 1) << workers;
    }
}

// A reader that fails after handing on a feature that fails to build: the feature, earlier in the file, counts.
TEST(PolygonStream, ABuildFailureBeforeTheReadersOwnCountsFirst) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        for (bool earlier_failure : {true, false}) {
            try {
                read_valid_polygons([&](FeatureSink& sink) {
                    sink.add(squares(0, 3));
                    if (earlier_failure) sink.add(failing("feature 4"));
                    throw std::runtime_error("reader");
                });
                FAIL() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), earlier_failure ? "feature 4" : "reader") << workers;
            }
        }
    }
}

// What can't be built or is invalid is left out and counted with its number in the file; the valid polygons keep
// their order and their numbers. With repair an invalid polygon is made valid instead.
TEST(PolygonStream, InvalidPolygonsAreDroppedValidOnesKeptInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<RingSet> sets{
        {{0, 0, 2, 2, 2, 0, 0, 2, 0, 0}},                                // figure eight
        {{0, 0, 10, 0, 10, 10, 0, 10, 0, 0}, {2, 2, 4, 2, 3, 4, 2, 2}},  // square with a hole
        {},                                                              // gave no ring
        {{nan, 0, 1, 0, 1, 1, nan, 0}},
        {{0, 0, 1, inf, 1, 1, 0, 0}},
        {{1e301, 0, 1, 0, 1, 1, 1e301, 0}},  // beyond the workable range
        {{5, 5, 6, 5, 6, 6, 5, 5}},
        {{0, 0, 10, 0, 10, 10, 0, 0}, {20, 20, 30, 20, 30, 30, 20, 20}},  // a hole outside its shell
    };
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repaired" : "left out");
        PolygonStream stream({}, repair);
        const PolygonList polygons = stream.read([&](FeatureSink& sink) {
            RingSetBatches batches(&sink);
            for (RingSet rings : sets) batches.fill(batches.open_slot(), std::move(rings));
            batches.finish();
        });
        const FeatureLosses& losses = stream.losses();
        EXPECT_EQ(losses.of(Loss::no_polygon).first_numbers, (std::vector<std::uint64_t>{3}));
        EXPECT_EQ(losses.of(Loss::unreadable_coordinates).first_numbers, (std::vector<std::uint64_t>{4, 5, 6}));
        if (!repair) {
            ASSERT_EQ(polygons.size(), 2u);
            EXPECT_EQ(stream.numbers(), (std::vector<std::uint64_t>{2, 7}));
            EXPECT_EQ(losses.of(Loss::invalid).first_numbers, (std::vector<std::uint64_t>{1, 8}));
            EXPECT_EQ(testing::to_wkt(polygons[0].get()),
                      "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 3 4, 2 2))");
            EXPECT_EQ(testing::to_wkt(polygons[1].get()), "POLYGON ((5 5, 6 5, 6 6, 5 5))");
            continue;
        }
        // The figure eight becomes its two triangles; a hole outside its shell takes nothing from it.
        ASSERT_EQ(polygons.size(), 4u);
        EXPECT_EQ(stream.numbers(), (std::vector<std::uint64_t>{1, 2, 7, 8}));
        EXPECT_EQ(losses.of(Loss::invalid).count, 0);
        EXPECT_EQ(losses.of(Loss::unrepairable).count, 0);
        for (const Geometry& g : polygons) EXPECT_TRUE(is_valid(g.get())) << testing::to_wkt(g.get());
        double area = 0;
        GEOSArea_r(geos().handle(), polygons[0].get(), &area);
        EXPECT_NEAR(area, 2.0, 1e-12);
    }
}

// Repair keeps only what is polygonal, and leaves out, counted, what gives nothing: a ring whose area is nothing,
// and a shell whose hole covers it all (a KML file that lists its inner boundary first).
TEST(PolygonStream, RepairKeepsThePolygonalPartOrNothing) {
    const struct {
        const char* name;
        const char* wkt;
        double area;  // of the repair, none when nothing is left
    } cases[] = {
        {"a ring doubling back on itself", "POLYGON ((0 0, 10 0, 5 0, 0 0))", -1},
        {"a spike on a square", "POLYGON ((0 0, 10 0, 10 10, 10 20, 10 10, 0 10, 0 0))", 100},
        {"the inner boundary first", "POLYGON ((2 2, 4 2, 4 4, 2 4, 2 2), (0 0, 10 0, 10 10, 0 10, 0 0))", -1},
        {"a ring round two squares, one each way, so that it encloses nothing",
         "POLYGON ((0 0, 10 0, 10 10, 20 10, 20 0, 10 0, 10 10, 0 10, 0 0))", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Geometry invalid = from_wkt(c.wkt);
        ASSERT_FALSE(is_valid(invalid.get()));
        const Geometry repair = repaired(invalid.get());
        if (c.area < 0) {
            if (repair) ADD_FAILURE() << testing::to_wkt(repair.get());
            continue;
        }
        ASSERT_TRUE(repair);
        EXPECT_TRUE(is_valid(repair.get()));
        double area = 0;
        GEOSArea_r(geos().handle(), repair.get(), &area);
        EXPECT_NEAR(area, c.area, 1e-9);
    }
}

// A reader that fails part-way leaves the stream with batches still queued: it stops without finishing them.
TEST(PolygonStream, GoesWithoutFinish) {
    const Workers forced(2);
    {
        PolygonStream stream;
        for (int i = 0; i < 20; ++i) stream.add(squares(i * 100, 100));
    }
    SUCCEED();
}

}  // namespace
}  // namespace tarnquill

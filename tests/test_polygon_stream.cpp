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
    return {std::vector<std::size_t>(static_cast<std::size_t>(n), 5), [first](std::size_t k) {
                const std::string x = std::to_string(first + static_cast<int>(k));
                const std::string x1 = std::to_string(first + static_cast<int>(k) + 1);
                return from_wkt("POLYGON ((" + x + " 0, " + x1 + " 0, " + x1 + " 1, " + x + " 1, " + x + " 0))");
            }};
}

FeatureBatch failing(const char* message) {
    return {{1}, [message](std::size_t) -> Geometry { throw std::runtime_error(message); }};
}

TEST(PolygonStream, BatchesComeOutInOrderThroughTheStep) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        std::vector<std::size_t> step_sizes;
        PolygonStream stream([&](PolygonList& batch) {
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
        PolygonStream stream([&](PolygonList&) { ++steps; });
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

TEST(PolygonStream, InvalidPolygonsAreDroppedValidOnesKeptInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<RingSet> sets{
        {{0, 0, 2, 2, 2, 0, 0, 2, 0, 0}},                                // figure eight
        {{0, 0, 10, 0, 10, 10, 0, 10, 0, 0}, {2, 2, 4, 2, 3, 4, 2, 2}},  // square with a hole
        {},                                                              // gave no ring
        {{nan, 0, 1, 0, 1, 1, nan, 0}},
        {{0, 0, 1, inf, 1, 1, 0, 0}},
        {{1e301, 0, 1, 0, 1, 1, 1e301, 0}},  // beyond the workable range
        {{5, 5, 6, 5, 6, 6, 5, 5}},
    };
    const PolygonList polygons = read_valid_polygons([&](FeatureSink& sink) {
        RingSetBatches batches(&sink);
        for (RingSet& rings : sets) batches.fill(batches.open_slot(), std::move(rings));
        batches.finish();
    });
    ASSERT_EQ(polygons.size(), 2u);
    EXPECT_EQ(testing::to_wkt(polygons[0].get()), "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 3 4, 2 2))");
    EXPECT_EQ(testing::to_wkt(polygons[1].get()), "POLYGON ((5 5, 6 5, 6 6, 5 5))");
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

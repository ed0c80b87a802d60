// The stream between a reader and the geometry steps: batches in the order they came, the step on each, and a
// build failure reported once, dropping what follows.

#include "processing/polygon_stream.h"

#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::from_wkt;
using testing::Workers;

// A batch of n unit squares whose x gives their place in the file.
PolygonStream::Build squares(int first, int n) {
    return [first, n] {
        PolygonList batch;
        for (int i = first; i < first + n; ++i) {
            const std::string x = std::to_string(i), x1 = std::to_string(i + 1);
            batch.push_back(from_wkt("POLYGON ((" + x + " 0, " + x1 + " 0, " + x1 + " 1, " + x + " 1, " + x + " 0))"));
        }
        return batch;
    };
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
        stream.add([]() -> PolygonList { throw std::runtime_error("first"); });
        stream.add([]() -> PolygonList { throw std::runtime_error("second"); });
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

// A reader that fails part-way leaves the stream with batches still queued: it stops without finishing them.
TEST(PolygonStream, GoesWithoutFinish) {
    const Workers forced(2);
    {
        PolygonStream stream({});
        for (int i = 0; i < 20; ++i) stream.add(squares(i * 100, 100));
    }
    SUCCEED();
}

}  // namespace
}  // namespace tarnquill

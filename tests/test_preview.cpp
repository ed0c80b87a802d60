// The preview's display copies: positions within the quantum, coarser copies for views far out, culling and
// picking; its drawing in tiles, with cancellation; and pictures written as PNG.

#include "preview/display_layer.h"
#include "preview/frame_drawing.h"

#include "base/error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace tarnquill::preview {
namespace {

using tarnquill::testing::from_wkt;

std::shared_ptr<const Layer> layer_of(const std::vector<std::string>& wkts, std::vector<PolygonFacts> facts = {}) {
    PolygonList polygons;
    for (const std::string& wkt : wkts) polygons.push_back(from_wkt(wkt));
    if (facts.empty()) facts = numbered_facts(polygons.size());
    LayerBuilder builder;
    builder.add(std::span<const Geometry>(polygons), facts);
    return builder.snapshot();
}

TEST(DisplayLayer, Smoke) { EXPECT_EQ(layer_of({"POLYGON ((0 0, 1 0, 1 1, 0 0))"})->size(), 1u); }

TEST(DisplayLayer, HeldPositionsLieWithinHalfAQuantumOfTheOriginals) {
    // A ring with positions at odd fractions, a hole, a long ring held in chunks, far from the origin.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    CompactPolygon polygon;
    const auto ring = [&](double cx, double cy, double radius, int count, bool clockwise) {
        for (int i = 0; i <= count; ++i) {
            const double a = 2 * std::numbers::pi * (i % count) / count * (clockwise ? -1 : 1);
            polygon.xy.push_back(cx + radius * std::cos(a) + (i % count == 0 ? 0 : jitter(random)));
            polygon.xy.push_back(cy + radius * std::sin(a) + (i % count == 0 ? 0 : jitter(random)));
        }
        polygon.ring_ends.push_back(static_cast<std::uint32_t>(polygon.xy.size() / 2));
    };
    ring(1.9e7, -8.1e6, 5000, 3000, false);
    ring(1.9e7, -8.1e6, 100, 7, true);
    polygon.member_ends.push_back(2);
    LayerBuilder builder;
    builder.add(polygon, numbered_facts(1, 5)[0]);
    const std::shared_ptr<const Layer> layer = builder.snapshot();
    const std::vector<Coords> rings = layer->rings(0);
    ASSERT_EQ(rings.size(), 2u);
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const std::size_t end = polygon.ring_ends[r];
        // The closing position is left out.
        ASSERT_EQ(rings[r].size(), 2 * (end - begin - 1));
        for (std::size_t i = 0; i < rings[r].size(); ++i) {
            EXPECT_LE(std::abs(rings[r][i] - polygon.xy[2 * begin + i]), quantum / 2) << r << " " << i;
        }
        begin = end;
    }
    EXPECT_EQ(layer->counts().vertices, 3001u + 8u);
    EXPECT_EQ(layer->facts(0).number, 5u);
}

}  // namespace
}  // namespace tarnquill::preview

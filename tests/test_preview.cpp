// The preview's display copies: positions within the quantum, coarser copies for views far out, culling and
// picking; their drawing, whole and in tiles, with cancellation; and pictures written as PNG.

#include "preview/display_layer.h"
#include "preview/frame_drawing.h"
#include "preview/picture.h"
#include "preview/tile_renderer.h"
#include "preview/view.h"

#include "base/error.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnquill::preview {
namespace {

using tarnquill::testing::from_wkt;
using tarnquill::testing::TempDir;
using tarnquill::testing::Workers;

PolygonFacts facts_of(std::uint32_t number, PolygonStatus status = PolygonStatus::plain, std::uint32_t pieces = 0,
                      std::string reason = {}) {
    PolygonFacts facts;
    facts.number = number;
    facts.status = status;
    facts.pieces = pieces;
    facts.reason = std::move(reason);
    return facts;
}

std::shared_ptr<const Layer> layer_of(const std::vector<std::string>& wkts, std::vector<PolygonFacts> facts = {}) {
    PolygonList polygons;
    for (const std::string& wkt : wkts) polygons.push_back(from_wkt(wkt));
    if (facts.empty()) facts = numbered_facts(polygons.size());
    LayerBuilder builder;
    builder.add(std::span<const Geometry>(polygons), facts);
    return builder.snapshot();
}

// A ring of `count` positions round a centre, anticlockwise unless told otherwise, closed.
Coords circle(double cx, double cy, double radius, int count, bool clockwise = false) {
    Coords ring;
    for (int i = 0; i <= count; ++i) {
        const double a = 2 * std::numbers::pi * (i % count) / count * (clockwise ? -1 : 1);
        ring.push_back(cx + radius * std::cos(a));
        ring.push_back(cy + radius * std::sin(a));
    }
    return ring;
}

CompactPolygon compact_of_rings(const std::vector<Coords>& rings) {
    CompactPolygon polygon;
    for (const Coords& ring : rings) {
        polygon.xy.insert(polygon.xy.end(), ring.begin(), ring.end());
        polygon.ring_ends.push_back(static_cast<std::uint32_t>(polygon.xy.size() / 2));
    }
    polygon.member_ends.push_back(static_cast<std::uint32_t>(rings.size()));
    return polygon;
}

TEST(DisplayLayer, HeldPositionsLieWithinHalfAQuantumOfTheOriginals) {
    // Positions at odd fractions, far from the origin: a long ring held in chunks, a hole, and a hole as
    // round as a buffer's corners (held as changes of differences), with steps far too long for a nibble.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<Coords> rings{circle(1.9e7, -8.1e6, 5000, 3000), circle(1.9e7, -8.1e6, 100, 7, true),
                              circle(1.9e7 + 2000, -8.1e6, 1000, 2500, true)};
    for (std::size_t i = 2; i + 2 < rings[0].size(); ++i) rings[0][i] += jitter(random);
    for (std::size_t i = 500; i + 2 < rings[2].size(); i += 500) rings[2][i] += 300;
    LayerBuilder builder;
    builder.add(compact_of_rings(rings), facts_of(5));
    const std::shared_ptr<const Layer> layer = builder.snapshot();
    const std::vector<Coords> held = layer->rings(0);
    ASSERT_EQ(held.size(), 3u);
    for (std::size_t r = 0; r < rings.size(); ++r) {
        // The closing position is left out.
        ASSERT_EQ(held[r].size(), rings[r].size() - 2);
        for (std::size_t i = 0; i < held[r].size(); ++i) {
            EXPECT_LE(std::abs(held[r][i] - rings[r][i]), quantum / 2) << r << " " << i;
        }
    }
    EXPECT_EQ(layer->counts().vertices, 3001u + 8u + 2501u);
    EXPECT_EQ(layer->counts().polygons, 1u);
}

TEST(DisplayLayer, KeepsEveryPolygonsFactsAndCountsTheLayer) {
    const std::string square = "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))";
    std::vector<PolygonFacts> facts{facts_of(1),
                                    facts_of(2, PolygonStatus::skipped, 0, "invalid: Ring Self-intersection"),
                                    facts_of(4, PolygonStatus::cut, 3),
                                    facts_of(4, PolygonStatus::cut, 3),
                                    facts_of(4, PolygonStatus::cut, 3),
                                    facts_of(5, PolygonStatus::over_limit),
                                    facts_of(6, PolygonStatus::cut, 2),
                                    facts_of(6, PolygonStatus::cut, 2)};
    facts[0].vertices_before = 5;
    facts[0].vertices_after = 4;
    facts[5].vertices_before = 20000;
    const std::shared_ptr<const Layer> layer = layer_of(std::vector<std::string>(facts.size(), square), facts);
    ASSERT_EQ(layer->size(), facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const PolygonFacts held = layer->facts(i);
        EXPECT_EQ(held.number, facts[i].number) << i;
        EXPECT_EQ(held.vertices_before, facts[i].vertices_before) << i;
        EXPECT_EQ(held.vertices_after, facts[i].vertices_after) << i;
        EXPECT_EQ(held.status, facts[i].status) << i;
        EXPECT_EQ(held.pieces, facts[i].pieces) << i;
        EXPECT_EQ(held.reason, facts[i].reason) << i;
    }
    const LayerCounts& counts = layer->counts();
    EXPECT_EQ(counts.polygons, 8u);
    EXPECT_EQ(counts.vertices, 8u * 5);
    EXPECT_EQ(counts.skipped, 1u);
    EXPECT_EQ(counts.cut, 2u);
    EXPECT_EQ(counts.pieces, 5u);
    EXPECT_EQ(counts.over_limit, 1u);
    EXPECT_THROW(layer->facts(8), std::out_of_range);
}

TEST(DisplayLayer, PositionsItCannotHoldFailNamingThePolygonAndAddNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double bad : {2e12, -5e13, nan}) {
        LayerBuilder builder;
        CompactPolygon polygon = compact_of_rings({{0, 0, 1, 0, bad, 1, 0, 0}});
        const std::vector<CompactPolygon> list{compact_of_rings({{0, 0, 1, 0, 1, 1, 0, 0}}), polygon};
        try {
            builder.add(std::span<const CompactPolygon>(list), std::vector<PolygonFacts>{facts_of(1), facts_of(17)});
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("Polygon 17 "), std::string::npos) << e.what();
        }
        EXPECT_EQ(builder.snapshot()->size(), 0u) << bad;
    }
    LayerBuilder builder;
    const std::vector<CompactPolygon> one{compact_of_rings({{0, 0, 1, 0, 1, 1, 0, 0}})};
    EXPECT_THROW(builder.add(std::span<const CompactPolygon>(one), std::vector<PolygonFacts>{}), std::invalid_argument);
}

// A grid of small squares, 40 by 40, a kilometre apart: several blocks' worth when each has many positions.
std::shared_ptr<const Layer> grid_of_squares(int positions_per_square = 400) {
    std::vector<CompactPolygon> squares;
    for (int row = 0; row < 40; ++row) {
        for (int column = 0; column < 40; ++column) {
            squares.push_back(compact_of_rings({circle(column * 1000.0, row * 1000.0, 100, positions_per_square)}));
        }
    }
    LayerBuilder builder;
    builder.add(std::span<const CompactPolygon>(squares), numbered_facts(squares.size()));
    return builder.snapshot();
}

TEST(DisplayLayer, AQueryFindsThePolygonsWhoseBoxesMeetItAndNoneFarther) {
    const std::shared_ptr<const Layer> layer = grid_of_squares();
    ASSERT_GT(layer->blocks().size(), 4u);
    const Box boxes[] = {{2950, 4950, 6050, 5050},
                         {-50, -50, 50, 50},
                         {-1e6, -1e6, 1e6, 1e6},
                         {400, 400, 600, 600},
                         {38900, 38900, 50000, 50000}};
    for (const Box& box : boxes) {
        std::vector<std::size_t> expected;
        for (int row = 0; row < 40; ++row) {
            for (int column = 0; column < 40; ++column) {
                const Box square{column * 1000.0 - 100, row * 1000.0 - 100, column * 1000.0 + 100, row * 1000.0 + 100};
                if (square.meets(box)) expected.push_back(static_cast<std::size_t>(row * 40 + column));
            }
        }
        EXPECT_EQ(layer->query(box), expected) << box.min_x << " " << box.min_y;
    }
}

TEST(DisplayLayer, APickNamesTheSmallestPolygonHoldingThePlaceOrTheNearestOutline) {
    // A lake with an island, and a lake on that island; a pond beside it.
    const std::shared_ptr<const Layer> layer =
        layer_of({"POLYGON ((0 0, 1000 0, 1000 1000, 0 1000, 0 0), (300 300, 700 300, 700 700, 300 700, 300 300))",
                  "POLYGON ((400 400, 600 400, 600 600, 400 600, 400 400))",
                  "POLYGON ((1100 0, 1200 0, 1200 100, 1100 100, 1100 0))"});
    struct Case {
        double x, y, tolerance;
        std::optional<std::size_t> picked;
    } cases[] = {
        {100, 100, 1, 0},              // in the lake
        {350, 350, 1, std::nullopt},   // on the island, off the small lake
        {350, 350, 60, 0},             // near the island's shore
        {500, 500, 1, 1},              // in the lake on the island
        {1150, 50, 1, 2},              // in the pond
        {1080, 50, 40, 2},             // nearer the pond's shore than the lake's
        {1080, 50, 10, std::nullopt},  // between them
        {-5000, -5000, 10, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(layer->pick(c.x, c.y, c.tolerance), c.picked) << c.x << " " << c.y;
}

TEST(DisplayLayer, StretchesAddedFromSeveralThreadsComeWholeAndInTheirOrder) {
    LayerBuilder builder;
    constexpr int threads = 4, stretches = 10, per_stretch = 30;
    {
        std::vector<std::jthread> adding;
        for (int t = 0; t < threads; ++t) {
            adding.emplace_back([&, t] {
                for (int s = 0; s < stretches; ++s) {
                    std::vector<CompactPolygon> polygons;
                    std::vector<PolygonFacts> facts;
                    for (int i = 0; i < per_stretch; ++i) {
                        polygons.push_back(compact_of_rings({circle(t * 100.0, s * 100.0 + i, 1, 5)}));
                        facts.push_back(facts_of(static_cast<std::uint32_t>((t * stretches + s) * per_stretch + i)));
                    }
                    // Every other stretch one polygon at a time.
                    if (s % 2 == 0) {
                        builder.add(std::span<const CompactPolygon>(polygons), facts);
                    } else {
                        for (int i = 0; i < per_stretch; ++i) builder.add(polygons[i], facts[i]);
                    }
                }
            });
        }
    }
    const std::shared_ptr<const Layer> layer = builder.snapshot();
    ASSERT_EQ(layer->size(), std::size_t{threads * stretches * per_stretch});
    // Each thread's polygons in the order it added them; a stretch added whole stays in one piece.
    std::vector<std::int64_t> last(threads);
    for (int t = 0; t < threads; ++t) last[t] = std::int64_t{t} * stretches * per_stretch - 1;
    for (std::size_t i = 0; i < layer->size(); ++i) {
        const std::uint32_t number = layer->facts(i).number;
        const int t = static_cast<int>(number / (stretches * per_stretch));
        EXPECT_EQ(number, static_cast<std::uint32_t>(last[t] + 1)) << i;
        last[t] = number;
        const int s = static_cast<int>(number / per_stretch) % stretches;
        if (s % 2 == 0 && number % per_stretch != 0) {
            EXPECT_EQ(layer->facts(i - 1).number, number - 1) << i;
        }
    }
}

TEST(DisplayLayer, AViewFarOutDrawsAFewPositionsAPixelThatStayNearTheOutline) {
    // A circle of 10 km with a position every 6 cm.
    const Coords ring = circle(0, 0, 10000, 1'000'000);
    LayerBuilder builder;
    builder.add(compact_of_rings({ring}), facts_of(1));
    const std::shared_ptr<const Layer> layer = builder.snapshot();
    const Block& block = *layer->blocks().front();
    for (const double units_per_pixel : {1.0, 10.0, 100.0, 1000.0}) {
        const Level& level = block.level_for(units_per_pixel);
        const double circumference_pixels = 2 * std::numbers::pi * 10000 / units_per_pixel;
        EXPECT_LE(static_cast<double>(level.positions), 4 * circumference_pixels + 4) << units_per_pixel;
        // Every position held stays within a pixel of the circle.
        struct Distances {
            const Level& level;
            double worst = 0;
            void begin_ring(std::uint8_t, std::uint32_t) {}
            bool skips(const FloatBox&) const { return false; }
            void position(std::int64_t x, std::int64_t y) {
                worst = std::max(worst, std::abs(std::hypot(level.working(x), level.working(y)) - 10000));
            }
            void end_ring() {}
        } distances{level};
        visit_polygon(level, 0, block.polygons[0].box, distances);
        EXPECT_LE(distances.worst, units_per_pixel) << units_per_pixel;
    }
}

// Drawing: a lake with an island, a buffer round it, a skipped polygon and a pond far too small to see.
class Drawing : public ::testing::Test {
protected:
    // A fill's colour over what lies under it.
    static QColor filled(const QColor& colour, const QColor& under = background_colour()) {
        const auto channel = [&](int a, int b) {
            return static_cast<int>(std::lround(a * (1 - fill_opacity) + b * fill_opacity));
        };
        return QColor(channel(under.red(), colour.red()), channel(under.green(), colour.green()),
                      channel(under.blue(), colour.blue()));
    }
    static bool near(const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    }
    // The colour at a place in working coordinates.
    static QColor at(const QImage& image, const Frame& frame, double x, double y) {
        return image.pixelColor(static_cast<int>((x - frame.left) / frame.units_per_pixel),
                                static_cast<int>((frame.top - y) / frame.units_per_pixel));
    }

    Scene scene() const {
        Scene scene;
        scene.layers[index_of(LayerKind::input)] =
            layer_of({"POLYGON ((0 0, 1000 0, 1000 1000, 0 1000, 0 0), (300 300, 300 700, 700 700, 700 300, 300 300))",
                      "POLYGON ((2000 0, 3000 1000, 3000 0, 2000 1000, 2000 0))",
                      "POLYGON ((3200 1200, 3201 1200, 3201 1201, 3200 1200))"},
                     {facts_of(1), facts_of(2, PolygonStatus::skipped, 0, "invalid: Self-intersection"), facts_of(3)});
        scene.layers[index_of(LayerKind::buffered)] =
            layer_of({"POLYGON ((-100 -100, 1100 -100, 1100 1100, -100 1100, -100 -100), (400 400, 600 400, 600 600, "
                      "400 600, 400 400))"});
        return scene;
    }
    const Frame frame{-500, 1500, 10, 400, 200};
};

TEST_F(Drawing, FillsLakesLeavesIslandsOpenAndShowsBuffersAndHighlights) {
    QImage image(frame.width, frame.height, QImage::Format_ARGB32_Premultiplied);
    ASSERT_TRUE(draw_frame(image, frame, scene(), std::stop_token()));
    const QColor input = layer_colour(LayerKind::input), buffered = layer_colour(LayerKind::buffered);
    // The lake is the input's fill over the buffer's.
    EXPECT_TRUE(near(at(image, frame, 150, 150), filled(input, filled(buffered))))
        << at(image, frame, 150, 150).name().toStdString();
    // The island is open in the input; its middle, inside the buffer's smaller hole, is bare.
    EXPECT_TRUE(near(at(image, frame, 350, 350), filled(buffered)));
    EXPECT_EQ(at(image, frame, 505, 505), background_colour());
    // The buffer's band round the lake.
    EXPECT_TRUE(near(at(image, frame, -55, 505), filled(buffered)));
    EXPECT_EQ(at(image, frame, -155, 505), background_colour());
    // The skipped polygon's outline is its highlight; it has no fill of the layer.
    EXPECT_EQ(at(image, frame, 2005, 205), highlight_pen(PolygonStatus::skipped).color());
    // The pond, far smaller than a pixel, is a dot of the outline's colour.
    EXPECT_EQ(at(image, frame, 3200.5, 3200.5 - 2000), input);
}

// The same but for the last bit of an edge's antialiasing, which the frame's place may round either way.
TEST_F(Drawing, AViewDrawnInTilesIsTheViewDrawnWhole) {
    // A long ring held in chunks, crossing many tiles, with an island, beside the scene's polygons.
    Scene scene = this->scene();
    LayerBuilder builder;
    builder.add(compact_of_rings({circle(1500, 500, 1400, 5000), circle(1800, 500, 150, 40, true)}), facts_of(9));
    scene.layers[index_of(LayerKind::simplified)] = builder.snapshot();
    const Frame whole{-1000, 2000, 8, 520, 330};
    QImage expected(whole.width, whole.height, QImage::Format_ARGB32_Premultiplied);
    ASSERT_TRUE(draw_frame(expected, whole, scene, std::stop_token()));
    constexpr int tile = 64;
    for (int top = 0; top < whole.height; top += tile) {
        for (int left = 0; left < whole.width; left += tile) {
            const Frame part{whole.left + left * whole.units_per_pixel, whole.top - top * whole.units_per_pixel,
                             whole.units_per_pixel, tile, tile};
            QImage image(tile, tile, QImage::Format_ARGB32_Premultiplied);
            ASSERT_TRUE(draw_frame(image, part, scene, std::stop_token()));
            for (int y = 0; y < tile && top + y < whole.height; ++y) {
                for (int x = 0; x < tile && left + x < whole.width; ++x) {
                    ASSERT_TRUE(near(image.pixelColor(x, y), expected.pixelColor(left + x, top + y)))
                        << left + x << " " << top + y;
                }
            }
        }
    }
}

TEST_F(Drawing, AStopRequestedEndsTheDrawing) {
    std::stop_source stop;
    stop.request_stop();
    QImage image(frame.width, frame.height, QImage::Format_ARGB32_Premultiplied);
    EXPECT_FALSE(draw_frame(image, frame, scene(), stop.get_token()));
}

TEST(ViewMath, FitsZoomsAboutThePointerAndDrags) {
    const Box box{1000, 2000, 5000, 4000};
    const View fitted = fitted_view(box, 800, 600);
    const QPointF top_left = fitted.pixel_of({box.min_x, box.max_y});
    const QPointF bottom_right = fitted.pixel_of({box.max_x, box.min_y});
    EXPECT_GE(top_left.x(), 0);
    EXPECT_GE(top_left.y(), 0);
    EXPECT_LE(bottom_right.x(), 800);
    EXPECT_LE(bottom_right.y(), 600);
    // A step further in and the box would no longer fit.
    View closer = fitted;
    closer.zoom -= 1;
    EXPECT_GT(closer.pixel_of({box.max_x, box.min_y}).x() - closer.pixel_of({box.min_x, box.max_y}).x(), 800 * 0.95);

    for (const int steps : {1, -1, 3, -7}) {
        const QPointF pointer(123, 456);
        const View zoomed = zoomed_about(fitted, steps, pointer);
        EXPECT_EQ(zoomed.zoom, fitted.zoom - steps);
        const QPointF held = fitted.working_of(pointer), now = zoomed.pixel_of(held);
        EXPECT_NEAR(now.x(), pointer.x(), 1) << steps;
        EXPECT_NEAR(now.y(), pointer.y(), 1) << steps;
    }
    const View moved = dragged(fitted, QPointF(40, -30));
    const QPointF place = fitted.working_of({100, 100});
    EXPECT_NEAR(moved.pixel_of(place).x(), 140, 1);
    EXPECT_NEAR(moved.pixel_of(place).y(), 70, 1);
    EXPECT_EQ(zoomed_about(fitted, -1000, {0, 0}).zoom, coarsest_zoom);
    EXPECT_EQ(zoomed_about(fitted, 1000, {0, 0}).zoom, finest_zoom);
}

// Waits for the renderer, and counts the tiles it hands over.
class Renderer : public ::testing::Test {
protected:
    void wait_until_finished() {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                                      [&] { return renderer_.finished(); }));
    }
    void ready() {
        ++calls_;
        if (on_ready_) on_ready_();
        const std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> calls_{0};
    std::function<void()> on_ready_;
    TileRenderer renderer_{[this] { ready(); }};
};

TEST_F(Renderer, APanDrawsOnlyTheTilesItUncovers) {
    Scene scene;
    scene.layers[0] = grid_of_squares(40);
    renderer_.set_scene(scene);
    View view = fitted_view(scene.layers[0]->bounds(), 600, 400);
    view.zoom -= 8;
    renderer_.show(view);
    wait_until_finished();
    bool complete = false;
    const std::size_t tiles = renderer_.ready_tiles(view, complete).size();
    EXPECT_TRUE(complete);
    // A pan by exactly a tile's width uncovers one column of tiles.
    const int before = calls_.load();
    const View panned = dragged(view, QPointF(-TileRenderer::tile_size, 0));
    renderer_.show(panned);
    wait_until_finished();
    EXPECT_EQ(renderer_.ready_tiles(panned, complete).size(), tiles);
    EXPECT_TRUE(complete);
    const int rows = static_cast<int>(tiles) / (600 / TileRenderer::tile_size + 2);
    // The new column's tiles and the end of the drawing.
    EXPECT_LE(calls_.load() - before, rows + 1 + 1);
    // Back where it was, everything is there at once.
    renderer_.show(view);
    wait_until_finished();
    EXPECT_EQ(renderer_.ready_tiles(view, complete).size(), tiles);
}

TEST_F(Renderer, ANewViewStopsTheDrawingOfTheOld) {
    // One thread draws the tiles one after the other: the first tile of the old view asks for the new one.
    const Workers one(1);
    Scene scene;
    scene.layers[0] = grid_of_squares(40);
    renderer_.set_scene(scene);
    View old_view = fitted_view(scene.layers[0]->bounds(), 1000, 800);
    View new_view = old_view;
    new_view.centre_x += 1e7;
    std::mutex asked_mutex;
    bool asked = false;
    on_ready_ = [&] {
        const std::lock_guard<std::mutex> lock(asked_mutex);
        if (asked) return;
        asked = true;
        renderer_.show(new_view);
    };
    renderer_.show(old_view);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds), [&] {
            const std::lock_guard<std::mutex> asked_lock(asked_mutex);
            return asked && renderer_.finished();
        }));
    }
    bool complete = false;
    EXPECT_EQ(renderer_.ready_tiles(old_view, complete).size(), 1u);
    EXPECT_FALSE(complete);
    renderer_.ready_tiles(new_view, complete);
    EXPECT_TRUE(complete);
}

TEST(Picture, ASmallSetIsWrittenAsPngAndReadsBack) {
    const Box extent{-100, -100, 1100, 1100};
    Picture picture(extent);
    const PolygonList input = [] {
        PolygonList list;
        list.push_back(
            from_wkt("POLYGON ((0 0, 1000 0, 1000 1000, 0 1000, 0 0), (300 300, 300 700, 700 700, 700 300, 300 300))"));
        return list;
    }();
    const std::vector<CompactPolygon> buffered{
        compact_of(from_wkt("POLYGON ((-100 -100, 1100 -100, 1100 1100, -100 1100, -100 -100))").get())};
    // Layers come in the run's order; the picture draws them in the window's, in two stretches each.
    picture.add(LayerKind::input, std::span<const Geometry>(input), numbered_facts(1));
    picture.add(LayerKind::buffered, std::span<const CompactPolygon>(buffered).first(0), {});
    picture.add(LayerKind::buffered, std::span<const CompactPolygon>(buffered), numbered_facts(1));
    const TempDir folder;
    const std::string path = folder.file("preview.png");
    picture.save(path, 0.5);
    QImage read;
    ASSERT_TRUE(read.load(QString::fromStdString(path), "PNG"));
    ASSERT_EQ(read.size(), Picture::default_size);
    const Frame& frame = picture.frame();
    const auto at = [&](double x, double y) {
        return read.pixelColor(static_cast<int>((x - frame.left) / frame.units_per_pixel),
                               static_cast<int>((frame.top - y) / frame.units_per_pixel));
    };
    // The island and the band show the buffer's fill alone, the lake the input's over it: as the window draws.
    QImage drawn(1, 1, QImage::Format_ARGB32_Premultiplied);
    Scene scene;
    scene.layers[index_of(LayerKind::input)] = layer_of({"POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))"});
    scene.layers[index_of(LayerKind::buffered)] = layer_of({"POLYGON ((-1 -1, 2 -1, 2 2, -1 2, -1 -1))"});
    ASSERT_TRUE(draw_frame(drawn, Frame{0.25, 0.75, 0.5, 1, 1}, scene, std::stop_token()));
    EXPECT_EQ(at(150, 150), drawn.pixelColor(0, 0));
    scene.shown[index_of(LayerKind::input)] = false;
    ASSERT_TRUE(draw_frame(drawn, Frame{0.25, 0.75, 0.5, 1, 1}, scene, std::stop_token()));
    EXPECT_EQ(at(500, 500), drawn.pixelColor(0, 0));
    EXPECT_EQ(at(-50, 500), drawn.pixelColor(0, 0));
    EXPECT_NE(at(-50, 500), background_colour());
    EXPECT_EQ(at(-200, 500), background_colour());
    // The legend at the top left holds text.
    int dark = 0;
    for (int y = 12; y < 150; ++y) {
        for (int x = 12; x < 400; ++x) dark += read.pixelColor(x, y).lightness() < 80 ? 1 : 0;
    }
    EXPECT_GT(dark, 200);

    EXPECT_THROW(picture.save(folder.file("missing/preview.png")), Error);
}

}  // namespace
}  // namespace tarnquill::preview

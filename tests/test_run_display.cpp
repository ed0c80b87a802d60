// What both executors show a run display: the input as read with what was left out, each output as written with
// its cut pieces and what is over the format's limit, every polygon with its number in the file.

#include "processing/run_display.h"

#include "fake_port.h"
#include "processing/format_table.h"
#include "processing/run.h"
#include "processing/streamed_run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::FakePort;
using testing::TempDir;

struct Shown {
    std::uint64_t number;
    std::int64_t positions;
    double first_x;
    PolygonFacts facts;
};

// Keeps what it is shown, set by set, in the order shown.
class RecordingDisplay : public RunDisplay {
public:
    void coordinates(const DisplayedCoordinates& coordinates) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        told.push_back(coordinates);
    }
    void add(DisplayedSet set, std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts) override {
        ASSERT_EQ(polygons.size(), facts.size());
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < polygons.size(); ++i)
            shown[set].push_back({facts[i].number, static_cast<std::int64_t>(polygons[i].xy.size() / 2),
                                  polygons[i].xy.at(0), facts[i]});
    }
    void add(DisplayedSet set, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) override {
        ASSERT_EQ(polygons.size(), facts.size());
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            const int positions = GEOSGetNumCoordinates_r(geos().handle(), polygons[i].get());
            shown[set].push_back({facts[i].number, positions, compact_of(polygons[i].get()).xy.at(0), facts[i]});
        }
    }

    // The numbers shown of a set, in order; the input's sorted, as a batch's left-out polygons follow its others.
    std::vector<std::uint64_t> numbers(DisplayedSet set) {
        std::vector<std::uint64_t> found;
        for (const Shown& s : shown[set]) found.push_back(s.number);
        if (set == DisplayedSet::input) std::sort(found.begin(), found.end());
        return found;
    }
    const Shown& input(std::uint64_t number) {
        const auto at = std::find_if(shown[DisplayedSet::input].begin(), shown[DisplayedSet::input].end(),
                                     [&](const Shown& s) { return s.number == number; });
        EXPECT_NE(at, shown[DisplayedSet::input].end());
        return *at;
    }

    std::vector<DisplayedCoordinates> told;
    std::map<DisplayedSet, std::vector<Shown>> shown;

private:
    std::mutex mutex_;
};

std::string vertex(double lon, double lat) {
    char text[128];
    std::snprintf(text, sizeof text, "<Vertex lat=\"%.12f\" lon=\"%.12f\"/>", lat, lon);
    return text;
}

std::string polygon(const std::vector<std::pair<double, double>>& positions) {
    std::string text = "<Polygon>";
    for (const auto& [lon, lat] : positions) text += vertex(lon, lat);
    return text + "</Polygon>";
}

// A lake whose shore zigzags 3 m in and out: simplifying at 1 m keeps every vertex.
std::string zigzag_lake(double lon, double lat, int count) {
    std::vector<std::pair<double, double>> positions;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        const double r = 0.2 - (i % 2 == 1 ? 3.0 / 111000 : 0.0);
        positions.emplace_back(lon + r * std::cos(a) / std::cos(lat * std::numbers::pi / 180), lat + r * std::sin(a));
    }
    return polygon(positions);
}

// Four polygons: a small lake, a bow tie (invalid: it crosses itself), a lake over the simulator's limit, and a
// second small lake.
std::string four_polygons() {
    return "<FSData version=\"9.0\">" + polygon({{8.0, 47.5}, {8.002, 47.5}, {8.002, 47.5015}, {8.0, 47.5015}}) +
           polygon({{8.0, 47.6}, {8.002, 47.6015}, {8.002, 47.6}, {8.0, 47.6015}}) + zigzag_lake(8.5, 47.5, 14000) +
           polygon({{9.0, 47.5}, {9.002, 47.5}, {9.002, 47.5015}, {9.0, 47.5015}}) + "</FSData>\n";
}

enum class Executor { window, command_line };

struct DisplayedRun {
    TempDir dir;
    RecordingDisplay display;

    DisplayedRun(Executor executor, const RunOptions& options) {
        FakePort ui;
        ui.path = dir.file("lakes.xml");
        testing::write_file(ui.path, four_polygons());
        ui.format = "XML (.xml)";
        ui.options = options;
        const std::string simplified = dir.file("simplified.xml");
        const std::string buffered = dir.file("buffered.xml");
        if (executor == Executor::window) {
            ui.save_answers = {simplified, buffered};
            const RunResult result = run_simplification(ui, ui.request(), nullptr, &display);
            EXPECT_EQ(result.outcome, RunResult::Outcome::saved);
        } else {
            stream_run(ui.request(), {simplified, buffered}, &display);
        }
    }
};

const Executor executors[] = {Executor::window, Executor::command_line};

// The input is shown whole and before simplification, the invalid polygon skipped with GEOS's reason; the outputs
// as written, the big lake over the format's limit in both.
TEST(RunDisplay, BothExecutorsShowTheInputWithWhatWasSkippedAndTheOutputsAsWritten) {
    for (const Executor executor : executors) {
        SCOPED_TRACE(executor == Executor::window ? "window" : "command line");
        DisplayedRun run(executor, RunOptions{});
        ASSERT_EQ(run.display.told.size(), 1u);
        EXPECT_TRUE(run.display.told[0].from_lon_lat);
        EXPECT_TRUE(run.display.told[0].known);
        EXPECT_EQ(run.display.told[0].working.kind, CoordinateSystem::Kind::web_mercator);

        EXPECT_EQ(run.display.numbers(DisplayedSet::input), (std::vector<std::uint64_t>{1, 2, 3, 4}));
        const Shown& bow_tie = run.display.input(2);
        EXPECT_EQ(bow_tie.facts.status, PolygonStatus::skipped);
        EXPECT_EQ(bow_tie.facts.reason.rfind("invalid: ", 0), 0u) << bow_tie.facts.reason;
        EXPECT_NE(bow_tie.facts.reason.find("Self-intersection"), std::string::npos) << bow_tie.facts.reason;
        const Shown& big = run.display.input(3);
        EXPECT_EQ(big.facts.status, PolygonStatus::plain);
        EXPECT_GE(big.positions, 14000);
        EXPECT_EQ(big.facts.vertices_before, static_cast<std::uint32_t>(big.positions));
        ASSERT_TRUE(big.facts.vertices_after.has_value());
        EXPECT_GT(*big.facts.vertices_after, static_cast<std::uint32_t>(simulator_vertex_limit));
        // In the working coordinates: Web Mercator metres, 8 degrees east being some 890 km.
        EXPECT_NEAR(run.display.input(1).first_x, 890555.9, 1.0);

        for (const DisplayedSet set : {DisplayedSet::simplified, DisplayedSet::buffered}) {
            SCOPED_TRACE(set == DisplayedSet::simplified ? "simplified" : "buffered");
            EXPECT_EQ(run.display.numbers(set), (std::vector<std::uint64_t>{1, 3, 4}));
            for (const Shown& s : run.display.shown[set]) {
                EXPECT_EQ(s.facts.status, s.number == 3 ? PolygonStatus::over_limit : PolygonStatus::plain);
            }
        }
    }
}

// Cut to the limit, each piece is shown in its polygon's place with its number and how many pieces it took;
// with repair the bow tie is no longer skipped but written.
TEST(RunDisplay, CutPiecesShareTheirPolygonsNumberAndRepairedPolygonsAreWritten) {
    RunOptions options;
    options.max_vertices = simulator_vertex_limit;
    options.repair = true;
    for (const Executor executor : executors) {
        SCOPED_TRACE(executor == Executor::window ? "window" : "command line");
        DisplayedRun run(executor, options);
        EXPECT_EQ(run.display.input(2).facts.status, PolygonStatus::plain);
        for (const DisplayedSet set : {DisplayedSet::simplified, DisplayedSet::buffered}) {
            SCOPED_TRACE(set == DisplayedSet::simplified ? "simplified" : "buffered");
            const std::vector<std::uint64_t> numbers = run.display.numbers(set);
            ASSERT_GE(numbers.size(), 5u);
            const auto pieces = static_cast<std::uint32_t>(numbers.size() - 3);
            EXPECT_EQ(numbers[0], 1u);
            EXPECT_EQ(numbers[1], 2u);
            EXPECT_EQ(numbers.back(), 4u);
            for (const Shown& s : run.display.shown[set]) {
                EXPECT_LE(s.positions, simulator_vertex_limit + 1);
                if (s.number != 3) {
                    EXPECT_EQ(s.facts.status, PolygonStatus::plain);
                    continue;
                }
                EXPECT_EQ(s.facts.status, PolygonStatus::cut);
                EXPECT_EQ(s.facts.pieces, pieces);
            }
        }
    }
}

}  // namespace
}  // namespace tarnquill

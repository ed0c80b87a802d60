// The simulator's vertex limit: the warning after a run, and runs that cut polygons to a limit.

#include "processing/run.h"

#include "base/platform_console.h"
#include "child_process.h"
#include "fake_port.h"
#include "processing/cut.h"
#include "processing/run_texts.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::FakePort;
using testing::TempDir;

// A lake whose shore zigzags 3 m in and out every 8 m or so: simplifying at 1 m keeps every vertex, and the
// buffer's outline keeps a round corner at each outward one.
std::string zigzag_lake_xml(double lon, double lat, int count) {
    std::string text = "<Polygon>";
    const double radius = 0.2;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        const double r = radius - (i % 2 == 1 ? 3.0 / 111000 : 0.0);
        char vertex[128];
        std::snprintf(vertex, sizeof vertex, "<Vertex lat=\"%.12f\" lon=\"%.12f\"/>", lat + r * std::sin(a),
                      lon + r * std::cos(a) / std::cos(lat * std::numbers::pi / 180));
        text += vertex;
    }
    return text + "</Polygon>";
}

const std::string small_lake =
    "<Polygon><Vertex lat=\"47.5\" lon=\"8.0\"/><Vertex lat=\"47.5\" lon=\"8.002\"/><Vertex lat=\"47.5015\" "
    "lon=\"8.002\"/><Vertex lat=\"47.5015\" lon=\"8.0\"/></Polygon>";

// How many Polygon elements of an FSData file hold more than `limit` Vertex elements.
int polygons_over(const std::string& xml, int limit) {
    int over = 0;
    for (std::size_t at = xml.find("<Polygon"); at != std::string::npos; at = xml.find("<Polygon", at + 1)) {
        const std::size_t end = xml.find("</Polygon>", at);
        int vertices = 0;
        for (std::size_t v = xml.find("<Vertex", at); v != std::string::npos && v < end; v = xml.find("<Vertex", v + 1))
            ++vertices;
        if (vertices > limit) ++over;
    }
    return over;
}

int polygon_elements(const std::string& xml) {
    int count = 0;
    for (std::size_t at = xml.find("<Polygon"); at != std::string::npos; at = xml.find("<Polygon", at + 1)) ++count;
    return count;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct LimitRun {
    TempDir dir;
    FakePort ui;
    std::string simplified, buffered;

    LimitRun(const std::string& polygons, const std::string& format, const std::string& extension) {
        ui.path = dir.file("lakes.xml");
        testing::write_file(ui.path, "<FSData version=\"9.0\">" + polygons + "</FSData>\n");
        ui.format = format;
        simplified = dir.file("simplified" + extension);
        buffered = dir.file("buffered" + extension);
        ui.save_answers = {simplified, buffered};
    }
    std::vector<FakePort::Call> warnings() const {
        std::vector<FakePort::Call> found;
        for (const FakePort::Call& call : ui.calls) {
            if (call.operation == "show_warning") found.push_back(call);
        }
        return found;
    }
};

const std::string big_lake = zigzag_lake_xml(-80.0, 50.0, 14000);

// The window's warning: how many in each file written, and the check box to tick.
std::string window_warning(int simplified_over, std::optional<int> buffered_over) {
    const auto polygons = [](int count) { return std::to_string(count) + (count == 1 ? " polygon" : " polygons"); };
    std::string text =
        "Not everything of the input is in the outputs as they are:\n\n\u2022 Polygons over 13,107 "
        "vertices, which the simulator does not display: Simplified File: " +
        polygons(simplified_over);
    if (buffered_over) text += "; Buffered File: " + polygons(*buffered_over);
    return text + ". Tick \"Cut polygons to 13,107 vertices\" and process again to cut them.";
}

// The warning comes after the summary, for FSData output alone, and only when a polygon is over the limit; its
// counts are those of the files written.
TEST(VertexLimitWarning, OnlyFsdataOutputsOverTheLimitWarn) {
    const struct {
        const char* name;
        std::string polygons;
        std::string format, extension;
        bool warns;
    } cases[] = {
        {"fsdata_over", small_lake + big_lake + small_lake + big_lake, "XML (.xml)", ".xml", true},
        {"fsdata_within", small_lake + zigzag_lake_xml(-80.0, 50.0, 3000), "XML (.xml)", ".xml", false},
        {"kml_over", small_lake + big_lake, "KML (.kml)", ".kml", false},
        {"shapefile_over", big_lake, "Shapefile (.shp)", ".shp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimitRun run(c.polygons, c.format, c.extension);
        run_simplification(run.ui, run.ui.request());
        ASSERT_GE(run.ui.calls.size(), 2u);
        if (!c.warns) {
            EXPECT_EQ(run.ui.last().operation, "show_info");
            EXPECT_TRUE(run.warnings().empty());
            continue;
        }
        ASSERT_EQ(run.ui.last().operation, "show_warning");
        EXPECT_EQ(run.ui.calls[run.ui.calls.size() - 2].operation, "show_info");
        const int simplified_over = polygons_over(testing::read_file(run.simplified), 13107);
        const int buffered_over = polygons_over(testing::read_file(run.buffered), 13107);
        EXPECT_EQ(simplified_over, 2);
        EXPECT_EQ(buffered_over, 2);
        EXPECT_EQ(run.ui.last().arguments,
                  (std::vector<std::string>{"Output Check", window_warning(simplified_over, buffered_over)}));
    }
}

// Ticked, the check box the warning names gives outputs without such polygons and without the warning.
TEST(VertexLimitWarning, TheCheckBoxItNamesCutsThem) {
    LimitRun run(small_lake + big_lake, "XML (.xml)", ".xml");
    run.ui.options.max_vertices = simulator_vertex_limit;
    run_simplification(run.ui, run.ui.request());
    EXPECT_EQ(run.ui.last().operation, "show_info");
    EXPECT_TRUE(run.warnings().empty());
    EXPECT_EQ(polygons_over(testing::read_file(run.buffered), 13107), 0);
}

TEST(VertexLimitWarning, ACancelledBufferedSaveStillWarnsOfTheSimplifiedFile) {
    LimitRun run(big_lake, "XML (.xml)", ".xml");
    run.ui.save_answers = {run.simplified};
    run_simplification(run.ui, run.ui.request());
    const std::vector<FakePort::Call> warnings = run.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].arguments[0], "Partial Save");
    EXPECT_EQ(warnings[1].arguments, (std::vector<std::string>{"Output Check", window_warning(1, std::nullopt)}));
}

// Cut to the limit, nothing is over it and nothing warns; the summary's totals still count the simplification,
// and a line says what was cut.
TEST(VertexLimitCut, ARunCutToTheLimitWritesNoPolygonOverIt) {
    LimitRun whole(small_lake + big_lake, "XML (.xml)", ".xml");
    run_simplification(whole.ui, whole.ui.request());
    const std::string whole_summary = whole.ui.calls[whole.ui.calls.size() - 2].arguments[1];

    LimitRun cut(small_lake + big_lake, "XML (.xml)", ".xml");
    RunOptions options;
    options.max_vertices = simulator_vertex_limit;
    cut.ui.options = options;
    run_simplification(cut.ui, cut.ui.request());
    ASSERT_EQ(cut.ui.last().operation, "show_info");
    EXPECT_TRUE(cut.warnings().empty());
    const std::string simplified = testing::read_file(cut.simplified);
    const std::string buffered = testing::read_file(cut.buffered);
    EXPECT_EQ(polygons_over(simplified, 13107), 0);
    EXPECT_EQ(polygons_over(buffered, 13107), 0);
    // The small lake first, as it was; the big one's pieces after it.
    const std::size_t first_end = simplified.find("</Polygon>");
    EXPECT_EQ(testing::mask_uuids(simplified.substr(0, first_end)),
              testing::mask_uuids(testing::read_file(whole.simplified).substr(0, first_end)));

    const std::string summary = cut.ui.last().arguments[1];
    const std::size_t notes = summary.find("\n\u2022 Cut at");
    ASSERT_NE(notes, std::string::npos) << summary;
    EXPECT_EQ(replace_all(summary.substr(0, notes), cut.dir.path().string(), whole.dir.path().string()), whole_summary);
    EXPECT_EQ(summary.substr(notes), "\n\u2022 Cut at 13,107 vertices: 1 simplified polygon into " +
                                         std::to_string(polygon_elements(simplified) - 1) +
                                         " pieces, 1 buffered polygon into " +
                                         std::to_string(polygon_elements(buffered) - 1) + " pieces");
}

#ifndef _WIN32
// The command line prints the warning on standard error after the summary, and still succeeds; the command it
// gives, run as it stands, cuts what was over the limit with the options the run had; cut to the limit it has
// nothing to warn of and says what it cut.
TEST(VertexLimitCli, TheWarningFollowsTheSummaryAndTheExitStatusStaysZero) {
    const TempDir dir;
    fs::create_directory(dir.path() / "out put");
    const std::string input = dir.file("lakes.xml");
    testing::write_file(input, "<FSData version=\"9.0\">" + small_lake + big_lake + "</FSData>\n");
    const std::string folder = (dir.path() / "out put").string();
    const testing::Finished warned = testing::run_cli(
        {"--format", "xml", "--distance", "5.5", "--arc-segments", "4", "--output-dir", folder, input});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.out.find("Successfully generated 2 files"), 0u) << warned.out;
    const std::string command = std::string(TARNQUILL_CLI) + " --format xml --distance 5.5 --output-dir " +
                                platform::shell_quoted(folder) + " --max-vertices 13107 --arc-segments 4 --overwrite " +
                                platform::shell_quoted(input);
    EXPECT_EQ(warned.err, input +
                              ": Not everything of the input is in the outputs as they are:\n\n\u2022 Polygons over "
                              "13,107 vertices, which the simulator does not display: Simplified File: 1 polygon; "
                              "Buffered File: 1 polygon. Give --max-vertices 13107 to cut them.\n\nTo do so, run it "
                              "again as:\n   " +
                              command + "\n");
    const testing::Finished again = testing::Cli({"-c", command}, {}, "/bin/sh").finish();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(polygons_over(testing::read_file(folder + "/lakes_buffered_5m.xml"), 13107), 0);

    const testing::Finished cut =
        testing::run_cli({"--format", "xml", "--overwrite", "--quiet", "--max-vertices", "13107", input});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "");
    EXPECT_EQ(polygons_over(testing::read_file(dir.file("lakes_buffered_5m.xml")), 13107), 0);
    EXPECT_EQ(polygon_elements(testing::read_file(dir.file("lakes_1m_simplified.xml"))), 3);

    const testing::Finished told =
        testing::run_cli({"--format", "xml", "--overwrite", "--max-vertices", "5000", input});
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("\n\u2022 Cut at 5,000 vertices: 1 simplified polygon into "), std::string::npos)
        << told.out;
}
#endif

}  // namespace
}  // namespace tarnquill

/*
 * Runs the whole simplification against a scripted window and checks what it showed, saved and
 * returned. FakePort holds the input path, buffer text, format and save answers, hands them over
 * through request(), and records each call the run makes, so a test can compare texts and their
 * order exactly. A run checks its input, processes the polygons, asks for the simplified file and
 * then the buffered one, and reports the end. Input files are built as FSData text in a temporary
 * folder, and outputs are read back from there. The format table has a test of its own that needs
 * no run.
 */
#include "processing/run.h"

#include "base/error.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "processing/format_table.h"
#include "processing/geometry_rules.h"
#include "processing/projection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <new>
#include <numbers>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::FakePort;
using testing::TempDir;
using Call = FakePort::Call;

// Builds an input file from rings given as longitude, latitude pairs; the attributes come out the
// other way round, so 8.0, 47.5 is written as lat 47.5, lon 8. Rings are written as given, without
// repeating the first position. The loop condition ignores a last number that has no partner.
std::string fsdata(const std::vector<Coords>& outlines) {
    std::string text = "<?xml version=\"1.0\"?>\n<FSData version=\"9.0\">\n";
    for (const Coords& ring : outlines) {
        text += "<Polygon>";
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
            // The fixed text takes 23 characters and a number printed with 15 digits at most 22,
            // so a vertex needs no more than 68 bytes with its end mark.
            char vertex[128];
            std::snprintf(vertex, sizeof vertex, "<Vertex lat=\"%.15g\" lon=\"%.15g\"/>", ring[i + 1], ring[i]);
            text += vertex;
        }
        text += "</Polygon>\n";
    }
    return text + "</FSData>\n";
}

// A lake of about 200 m across near 47.5 N, 8 E.
const Coords lake{8.0, 47.5, 8.002, 47.5, 8.002, 47.5015, 8.001, 47.50151, 8.0, 47.5015};

// A ring of `count` positions on a circle, in degrees.
Coords circle(double lon, double lat, double radius_degrees, int count) {
    Coords ring;
    for (int i = 0; i < count; ++i) {
        // With a count of 4 the angles are 0, 90, 180 and 270 degrees: the start isn't repeated,
        // so a ring counts one vertex more once it is closed.
        const double a = 2 * std::numbers::pi * i / count;
        ring.push_back(lon + radius_degrees * std::cos(a));
        ring.push_back(lat + radius_degrees * std::sin(a));
    }
    return ring;
}

// GoogleTest builds a new fixture for each test, so neither files nor recorded calls pass from one
// test to the next. Tests that run several cases make a port per case instead of using ui, because
// calls pile up in a port.
struct RunFixture : ::testing::Test {
    TempDir dir;
    FakePort ui;

    std::string input(const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        testing::write_file(path, content);
        return path;
    }
    // Answers are used in the order of the prompts, simplified first. A test that leaves them out,
    // or gives only one, cancels at the first prompt without an answer.
    void answer_both() { ui.save_answers = {dir.file("out_simplified.xml"), dir.file("out_buffered.xml")}; }
    Call execution_error(const std::string& message) const {
        return {"show_error", {"Execution Error", "An error occurred:\n" + message}};
    }
};

TEST_F(RunFixture, InputChecksReportAtOnceAndLeaveTheStatus) {
    const std::string good = input("lake.xml", fsdata({lake}));
    struct Case {
        std::string path;
        std::string buffer;
        std::string message;
    };
    const std::string no_file = "Please select a valid input file first!";
    const std::string not_numeric = "Please enter a valid numeric buffer distance.";
    const std::string out_of_range = "Buffer distance must be between 1 and 200 meters.";
    // The last seven distances parse as numbers and fail only at the range check, among them nan,
    // which no plain comparison with the bounds would find too small or too large. A single
    // underscore between digits is accepted, as the next test shows, but a double one isn't.
    const Case cases[] = {
        {"", "5", no_file},
        {dir.file("absent.xml"), "5", no_file},
        {good, "", not_numeric},
        {good, "abc", not_numeric},
        {good, "5m", not_numeric},
        {good, "1__0", not_numeric},
        {good, "0.5", out_of_range},
        {good, "201", out_of_range},
        {good, "nan", out_of_range},
        {good, "inf", out_of_range},
        {good, "-inf", out_of_range},
        {good, "0", out_of_range},
        {good, "200.0001", out_of_range},
    };
    for (const Case& c : cases) {
        FakePort port;
        port.path = c.path;
        port.buffer_text = c.buffer;
        run_simplification(port, port.request());
        // Comparing the whole list also proves that no status was set and no prompt opened before
        // the error.
        EXPECT_EQ(port.calls, (std::vector<Call>{{"show_error", {"Error", c.message}}}))
            << "path '" << c.path << "' buffer '" << c.buffer << "'";
    }
}

TEST_F(RunFixture, DistanceBoundsAreAccepted) {
    const std::string path = input("lake.xml", fsdata({lake}));
    // Spaces, exponents and single underscores are allowed: these texts mean 1, 200, 100 and 20.
    // Both ends of the range belong to it.
    for (const char* text : {"1", "200", " 1e2 ", "2_0"}) {
        FakePort port;
        port.path = path;
        port.buffer_text = text;
        run_simplification(port, port.request());
        // The port has no save answers, so getting as far as the cancelled prompt shows that the
        // distance was accepted.
        EXPECT_EQ(port.last(), (Call{"set_status", {"Cancelled during simplified save.", "gray"}})) << text;
    }
}

TEST_F(RunFixture, CancelAtFirstPromptWritesNothing) {
    ui.path = input("lake.xml", fsdata({lake}));
    run_simplification(ui, ui.request());
    // The flush follows the status, before the work begins. The arguments of the prompt end with
    // the proposed name, made from the input's name without its extension.
    const std::vector<Call> expected{
        {"set_status", {"Processing polygons...", "blue"}},
        {"flush", {}},
        {"ask_save_path", {"Save Simplified File As", ".xml", "XML (.xml)", "*.xml", "lake_1m_simplified.xml"}},
        {"set_status", {"Cancelled during simplified save.", "gray"}},
    };
    EXPECT_EQ(ui.calls, expected);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // The one file is the input: neither an output nor a temporary file may be left in the folder.
    EXPECT_EQ(files, 1u);
}

TEST_F(RunFixture, CancelAtSecondPromptKeepsTheSimplifiedFile) {
    ui.path = input("lake.xml", fsdata({lake}));
    // The texts cut the distance to whole metres instead of rounding it: 2.9 shows as 2m, not 3m.
    ui.buffer_text = "2.9";
    ui.save_answers = {dir.file("s.xml")};
    run_simplification(ui, ui.request());
    // The second status comes after the first answer and before the second prompt. A skipped
    // buffered file ends in a warning, not in an error, since the simplified one is already on
    // disk.
    const std::vector<Call> expected{
        {"set_status", {"Processing polygons...", "blue"}},
        {"flush", {}},
        {"ask_save_path", {"Save Simplified File As", ".xml", "XML (.xml)", "*.xml", "lake_1m_simplified.xml"}},
        {"set_status", {"Creating 2m buffer...", "blue"}},
        {"flush", {}},
        {"ask_save_path", {"Save 2m Buffered File As", ".xml", "XML (.xml)", "*.xml", "lake_buffered_2m.xml"}},
        {"set_status", {"Simplified saved, but buffered save cancelled.", "orange"}},
        {"show_warning", {"Partial Save", "The simplified file was saved, but the buffered file was skipped."}},
    };
    EXPECT_EQ(ui.calls, expected);
    // Reading the file back shows that it was complete before the second prompt was cancelled.
    EXPECT_EQ(read_xml(dir.file("s.xml")).size(), 1u);
}

TEST_F(RunFixture, SuccessWritesBothSetsAndSummarises) {
    // 1,500 positions 0.3 m apart: simplification at 1 m removes most of them.
    ui.path = input("Big.Lake.xml", fsdata({circle(8.0, 47.5, 0.0005, 1500), lake}));
    ui.buffer_text = "2.9";
    answer_both();
    run_simplification(ui, ui.request());

    // The calls below are read by index, so a wrong count has to stop the test here. The order is
    // status, flush, prompt, twice over, then the final status and the summary.
    ASSERT_EQ(ui.calls.size(), 8u);
    // Only the last extension is dropped, so the dot inside Big.Lake stays in the proposed name.
    EXPECT_EQ(ui.calls[2].arguments.back(), "Big.Lake_1m_simplified.xml");
    EXPECT_EQ(ui.calls[5].arguments.back(), "Big.Lake_buffered_2m.xml");
    EXPECT_EQ(ui.calls[6], (Call{"set_status", {"Success! Both files saved.", "green"}}));

    const PolygonList simplified = read_xml(dir.file("out_simplified.xml"));
    const PolygonList buffered = read_xml(dir.file("out_buffered.xml"));
    ASSERT_EQ(simplified.size(), 2u);
    ASSERT_EQ(buffered.size(), 2u);
    std::int64_t new_v = 0;
    // Counted from the file on disk, so the total in the summary below is checked against what was
    // really written.
    for (const Geometry& g : simplified) new_v += fn_vertex_count(g.get());
    EXPECT_LT(new_v, 1500);

    const Call info = ui.calls[7];
    // The original total of 1,507 includes closing positions: 1,500 + 1 for the circle and 5 + 1
    // for the lake.
    EXPECT_EQ(
        info,
        (Call{"show_info",
              {"Optimization Complete", "Successfully generated 2 files (XML (.xml)):\n\n1. Simplified File:\n   " +
                                            dir.file("out_simplified.xml") + "\n\n2. Buffered (2m) File:\n   " +
                                            dir.file("out_buffered.xml") + "\n\n\u2022 Original Vertices: 1,507\n" +
                                            "\u2022 Simplified Vertices: " + std::to_string(new_v)}}));

    // The texts say 2m, but the buffer is the full 2.9 working metres.
    const Direction to_metres = Direction::lon_lat_to_web_mercator;
    // The lake is the second polygon in both files, as in the input. Both are projected again
    // because the distance applies in Web Mercator metres, not in degrees.
    const Bounds lake_bounds = bounds_of(project_polygons(simplified, to_metres)[1].get());
    const Bounds grown_bounds = bounds_of(project_polygons(buffered, to_metres)[1].get());
    // The left and lower edges of the lake run straight along the axes, so the buffer moves these
    // two bounds by exactly its distance.
    EXPECT_NEAR(lake_bounds.minx - grown_bounds.minx, 2.9, 1e-6);
    EXPECT_NEAR(lake_bounds.miny - grown_bounds.miny, 2.9, 1e-6);
}

TEST_F(RunFixture, ProjectedInputIsTakenAsMetres) {
    // Bounds (500, 45, 600, 46) lie outside degrees: no transformation on the way in.
    ui.path = input("metres.xml", fsdata({{500, 45, 600, 45, 600, 46, 500, 46}}));
    answer_both();
    run_simplification(ui, ui.request());
    ASSERT_EQ(ui.last().operation, "show_info");
    const PolygonList simplified = read_xml(dir.file("out_simplified.xml"));
    const Bounds b = bounds_of(simplified[0].get());
    // The output is in degrees again: 500 m divided by the metres per degree is about 0.00449. Had
    // the input been taken for degrees, 500 would not have come back as this longitude.
    EXPECT_NEAR(b.minx, 500 / 111319.49079327357, 1e-12);
    EXPECT_NEAR(b.maxx, 600 / 111319.49079327357, 1e-12);
}

TEST_F(RunFixture, FailuresInsideThePipelineGoThroughTheErrorBox) {
    std::filesystem::create_directory(dir.path() / "folder.xml");
    struct Case {
        std::string path;
        std::string format;
        std::string message_part;
    };
    // These inputs all pass the first checks and fail later. A file named only .kml counts as
    // having no extension, and a folder called folder.xml gets as far as the reader. The format
    // label has to match the table exactly, so GeoJSON with .json is refused although GeoJSON with
    // .geojson exists.
    const Case cases[] = {
        {input("notes.txt", "x"), "XML (.xml)",
         "Unsupported input format. Please select a .shp, .kml, .xml, .geojson, .gpkg, or .kmz file."},
        {input(".kml", "x"), "XML (.xml)",
         "Unsupported input format. Please select a .shp, .kml, .xml, .geojson, .gpkg, or .kmz file."},
        {input("empty.xml", "<FSData/>"), "XML (.xml)", "No valid polygon features found in this file."},
        {input("broken.xml", "<FSData><Polygon>"), "XML (.xml)", "XML error in"},
        {input("badlat.xml", "<FSData><Polygon><Vertex lat=\"abc\" lon=\"1\"/></Polygon></FSData>"), "XML (.xml)",
         "\"abc\""},
        {dir.file("folder.xml"), "XML (.xml)", "folder"},
        {input("lake.xml", fsdata({lake})), "GeoJSON (.json)", "Unsupported output format: GeoJSON (.json)"},
    };
    for (const Case& c : cases) {
        FakePort port;
        port.path = c.path;
        port.format = c.format;
        port.save_answers = {dir.file("o1.xml"), dir.file("o2.xml")};
        run_simplification(port, port.request());
        // A refused input makes a single call; more than that shows that processing had begun. The
        // check also keeps the index of the call before last in range.
        ASSERT_GE(port.calls.size(), 3u) << c.path;
        const Call error = port.calls.back();
        EXPECT_EQ(port.calls[port.calls.size() - 2], (Call{"set_status", {"Error occurred.", "red"}})) << c.path;
        ASSERT_EQ(error.arguments.size(), 2u);
        EXPECT_EQ(error.operation, "show_error");
        EXPECT_EQ(error.arguments[0], "Execution Error");
        // A search that may only match at position 0 tests for the beginning of the text.
        EXPECT_EQ(error.arguments[1].rfind("An error occurred:\n", 0), 0u) << error.arguments[1];
        EXPECT_NE(error.arguments[1].find(c.message_part), std::string::npos) << error.arguments[1];
    }
}

// Files long enough that the reader hands its polygons on in several batches while it reads on: failures are
// still reported as a plain run meets them, with polygon numbers counted over the whole file, and the result
// doesn't depend on the thread count.
struct LongFile {
    std::vector<Coords> outlines;
    // More than one batch of positions, in 1200 lakes of 150 positions.
    LongFile() {
        // Lays the lakes out as 100 columns by 12 rows: number 250 stands at 5.5 E, 45.02 N.
        // Centres are 0.01 degrees apart and the circles 0.006 wide, so neighbours don't touch.
        for (int i = 0; i < 1200; ++i)
            outlines.push_back(circle(5.0 + 0.01 * (i % 100), 45.0 + 0.01 * (i / 100), 0.003, 150));
    }
};

TEST_F(RunFixture, LongFilesFailAsAPlainRunWould) {
    const Coords metres{1000, 5000000, 2000, 5000000, 2000, 5001000};
    LongFile early_metres;
    // Messages number polygons from 1, so indexes 1 and 1000 are reported as 2 and 1,001. One lies
    // near the start and one near the end, to show that the numbers run on over batches.
    early_metres.outlines[1] = metres;
    early_metres.outlines[1000] = metres;
    std::string truncated = fsdata(early_metres.outlines);
    // The two last closing tags with their line ends make 21 characters. Cutting 20 leaves one
    // character of the last polygon's closing tag, so the XML breaks only at the very end, after
    // the metre polygons, and the XML error must win over the warning about them.
    truncated.resize(truncated.size() - 20);
    LongFile late_metres;
    late_metres.outlines[1000] = metres;
    const std::string left_out =
        " with positions that can't be projected to Web Mercator (at 90 degrees of latitude "
        "or beyond) ";
    const struct {
        std::string name;
        std::string content;
        std::string operation;
        std::string message_part;
    } cases[] = {
        // The reader's failure at the end of the file counts, though polygons went on before it.
        {"truncated.xml", truncated, "show_error", "XML error in"},
        // Metres among degrees are left out, numbered over the whole file.
        {"early.xml", fsdata(early_metres.outlines), "show_warning",
         "\u2022 2 polygons" + left_out + "were left out (Polygon elements 2 and 1,001)."},
        {"late.xml", fsdata(late_metres.outlines), "show_warning",
         "\u2022 1 polygon" + left_out + "was left out (Polygon element 1,001)."},
    };
    for (unsigned workers : {1u, 2u}) {
        // The object has a name so that it lives until the end of the loop body, with the runs
        // inside its lifetime.
        const testing::Workers forced(workers);
        for (const auto& c : cases) {
            FakePort port;
            port.path = input(c.name, c.content);
            port.save_answers = {dir.file("o1.xml"), dir.file("o2.xml")};
            run_simplification(port, port.request());
            const Call last = port.calls.back();
            EXPECT_EQ(last.operation, c.operation) << workers << " workers, " << c.name;
            // The message is read as the second argument, so a call with fewer must stop the test
            // first.
            ASSERT_EQ(last.arguments.size(), 2u) << c.name;
            EXPECT_NE(last.arguments[1].find(c.message_part), std::string::npos)
                << workers << " workers, " << c.name << ": " << last.arguments[1];
        }
    }
}

// Heaviest first on the workers, but the light polygon 2 comes before the heavy polygon 3 in what was left out.
TEST_F(RunFixture, WhatIsLeftOutIsNamedInFileOrderWhateverTheThreadCount) {
    // All latitudes here are 95 or more, so no position of this ring can be projected.
    const Coords beyond_the_pole{10.0, 95.0, 10.001, 95.0, 10.001, 95.001, 10.0, 95.001};
    const std::string path = input("pole.xml", fsdata({lake, beyond_the_pole, circle(10.0, 95.0, 0.01, 4000)}));
    for (unsigned workers : {1u, 2u}) {
        const testing::Workers forced(workers);
        // Which thread finishes first changes from run to run, so a single pass could give the
        // right order by luck.
        for (int repetition = 0; repetition < 40; ++repetition) {
            FakePort port;
            port.path = path;
            port.save_answers = {dir.file("o1.xml"), dir.file("o2.xml")};
            const RunResult result = run_simplification(port, port.request());
            // Leaving polygons out isn't a failure: the lake remains, and both files are saved.
            ASSERT_EQ(result.outcome, RunResult::Outcome::saved);
            ASSERT_EQ(result.losses.of(Loss::unprojectable).first_numbers, (std::vector<std::uint64_t>{2, 3}))
                << workers << " workers, repetition " << repetition;
        }
    }
}

TEST_F(RunFixture, LongFilesGiveTheSameRunWithAnyThreadCount) {
    const std::string path = input("long.xml", fsdata(LongFile().outlines));
    std::vector<std::vector<Call>> calls;
    std::vector<std::string> buffered;
    for (unsigned workers : {1u, 2u, 3u}) {
        const testing::Workers forced(workers);
        // Three threads read the file in hundreds of pieces.
        const testing::XmlPieces pieces(workers == 3 ? 4096 : 0);
        FakePort port;
        port.path = path;
        // Each round writes to the same paths because the summary quotes them and the calls are
        // compared whole. The buffered file must therefore be read before the next round replaces
        // it.
        port.save_answers = {dir.file("s.xml"), dir.file("b.xml")};
        run_simplification(port, port.request());
        calls.push_back(port.calls);
        // Each polygon's UUID is random; everything else must match.
        buffered.push_back(testing::mask_uuids(testing::read_file(dir.file("b.xml"))));
    }
    ASSERT_EQ(calls[0].back().operation, "show_info");
    // 1,200 lakes of 150 positions, each with its closing one: 1,200 * 151 = 181,200.
    EXPECT_NE(calls[0].back().arguments[1].find("Original Vertices: 181,200"), std::string::npos)
        << calls[0].back().arguments[1];
    // Each later round is compared with the first, which ran with a single worker.
    for (std::size_t k = 1; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k], calls[0]);
        // Comparing inside EXPECT_TRUE prints just the round on failure, not two files of many
        // thousand vertices.
        EXPECT_TRUE(buffered[k] == buffered[0]) << k;
    }
}

TEST_F(RunFixture, WriteFailureKeepsWhatWasThere) {
    ui.path = input("lake.xml", fsdata({lake}));
    const std::string existing = input("existing.xml", "keep me");
    // The folder in this answer was never made, so writing the simplified file fails and the run
    // ends in the error box.
    ui.save_answers = {dir.file("no-such-folder/out.xml")};
    run_simplification(ui, ui.request());
    EXPECT_EQ(ui.calls.back().arguments[0], "Execution Error");
    EXPECT_EQ(testing::read_file(existing), "keep me");
}

TEST_F(RunFixture, RunsKnowNothingOfEachOther) {
    const std::string path = input("lake.xml", fsdata({lake}));
    std::vector<Call> first;
    for (int run = 0; run < 2; ++run) {
        FakePort port;
        port.path = path;
        port.save_answers = {dir.file("a.xml"), dir.file("b.xml")};
        run_simplification(port, port.request());
        EXPECT_EQ(port.last().operation, "show_info");
        // Only the calls of the first run are kept. It found no outputs, whereas the run compared
        // with it below writes over existing ones, which must not change a single call.
        if (run == 0) first = port.calls;
    }
    FakePort again;
    again.path = path;
    again.save_answers = {dir.file("a.xml"), dir.file("b.xml")};
    run_simplification(again, again.request());
    EXPECT_EQ(again.calls, first);
}

// The run gives back what it did, whatever its end: the outcome, the paths as chosen and the totals.
TEST_F(RunFixture, TheRunGivesBackWhatItDid) {
    const std::string path = input("lake.xml", fsdata({circle(8.0, 47.5, 0.0005, 1500), lake}));
    // The number of answers decides how far a run gets: none cancels at the first prompt, one
    // saves just the simplified file, two save both. The refused case stops at the distance,
    // before any prompt.
    const struct {
        const char* name;
        std::string buffer_text;
        std::deque<std::string> answers;
        RunResult::Outcome outcome;
    } cases[] = {
        {"refused", "abc", {}, RunResult::Outcome::refused},
        {"cancelled", "5", {}, RunResult::Outcome::cancelled},
        {"partly saved", "5", {dir.file("p_s.xml")}, RunResult::Outcome::partly_saved},
        {"saved", "5", {dir.file("s.xml"), dir.file("b.xml")}, RunResult::Outcome::saved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort port;
        port.path = path;
        port.buffer_text = c.buffer_text;
        port.save_answers = c.answers;
        const RunResult result = run_simplification(port, port.request());
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == RunResult::Outcome::refused) {
            EXPECT_EQ(result.message, "Please enter a valid numeric buffer distance.");
            // A refused run never read the file, so it has no totals or paths to check.
            continue;
        }
        EXPECT_EQ(result.original_vertices, 1507);
        EXPECT_GT(result.simplified_vertices, 0);
        EXPECT_LT(result.simplified_vertices, 1507);
        // A prompt left unanswered gives an empty path. The conditions also keep the test from
        // reading answers that aren't there.
        EXPECT_EQ(result.simplified.path, c.answers.empty() ? "" : c.answers[0]);
        EXPECT_EQ(result.buffered.path, c.answers.size() < 2 ? "" : c.answers[1]);
        // Format and buffered total are checked only for runs that saved at least one file.
        if (c.outcome != RunResult::Outcome::cancelled) {
            ASSERT_NE(result.format, nullptr);
            EXPECT_EQ(result.format->label, "XML (.xml)");
            EXPECT_GT(result.buffered_vertices, result.simplified_vertices);
        }
    }
}

// A port that fails where it is asked to show something: the failure path takes it, and nothing escapes the run.
struct FailingPort : FakePort {
    // Names the method that throws; left empty, neither does.
    std::string fails_in;
    void show_info(const std::string& title, const std::string& message) override {
        // The call is recorded before the exception, so a test can still see that the box was
        // asked for.
        FakePort::show_info(title, message);
        // Not an Error but an exception of the standard library, so the run has to handle both
        // kinds.
        if (fails_in == "show_info") throw std::bad_alloc();
    }
    void show_error(const std::string& title, const std::string& message) override {
        FakePort::show_error(title, message);
        if (fails_in == "show_error") throw Error("the box could not be shown");
    }
};

TEST_F(RunFixture, NothingEscapesTheRun) {
    const std::string path = input("lake.xml", fsdata({lake}));
    {
        FailingPort port;
        port.path = path;
        port.fails_in = "show_info";
        port.save_answers = {dir.file("a.xml"), dir.file("b.xml")};
        RunResult result;
        ASSERT_NO_THROW(result = run_simplification(port, port.request()));
        // The summary comes after both files were written, yet a failure while showing it still
        // makes the outcome failed.
        EXPECT_EQ(result.outcome, RunResult::Outcome::failed);
        EXPECT_EQ(
            port.last(),
            (Call{"show_error", {"Execution Error", "An error occurred:\nNot enough memory to process this file."}}));
    }
    // Refused, and failed in the pipeline.
    for (const std::string buffer_text : {"abc", "5"}) {
        FailingPort port;
        // With abc the path is good and the distance is refused; with 5 the distance passes and
        // the .txt input fails inside the pipeline. So the error box breaks once in each of the
        // two places that open it.
        port.path = buffer_text == "abc" ? path : input("notes.txt", "x");
        port.buffer_text = buffer_text;
        port.fails_in = "show_error";
        RunResult result;
        ASSERT_NO_THROW(result = run_simplification(port, port.request())) << buffer_text;
        // A refusal whose box can't be shown counts as failed, and the result carries the message
        // because the window couldn't.
        EXPECT_EQ(result.outcome, RunResult::Outcome::failed);
        EXPECT_NE(result.message.find("the box could not be shown"), std::string::npos) << result.message;
    }
}

// What names or lists the formats comes from the format table: the three formats the window began with, in their
// order and with their labels, then GeoJSON and GeoPackage, and KMZ, which is only read.
TEST(FormatTable, TheTextsThatNameFormatsComeFromItsRows) {
    EXPECT_EQ(input_heading(), "Select Input File (.shp, .kml, .xml, .geojson, .gpkg, .kmz):");
    EXPECT_EQ(unsupported_input_message(),
              "Unsupported input format. Please select a .shp, .kml, .xml, .geojson, .gpkg, or .kmz file.");
    std::vector<std::string_view> labels;
    for (const FormatRow* row : output_formats()) labels.push_back(row->label);
    EXPECT_EQ(labels, (std::vector<std::string_view>{"Shapefile (.shp)", "KML (.kml)", "XML (.xml)",
                                                     "GeoJSON (.geojson)", "GeoPackage (.gpkg)"}));
    const std::vector<FileFilter> filters = browse_filters();
    // One filter for all supported files, one for each of the six formats, and one for any file.
    ASSERT_EQ(filters.size(), 8u);
    EXPECT_EQ(filters[0].label, "All Supported Files");
    // GeoJSON brings four patterns, so nine patterns stand for six formats.
    EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.shp", "*.kml", "*.xml", "*.geojson", "*.json",
                                                             "*.geojsonl", "*.geojsons", "*.gpkg", "*.kmz"}));
    EXPECT_EQ(filters[1].label, "Shapefiles");
    EXPECT_EQ(filters[2].label, "KML Files");
    EXPECT_EQ(filters[3].label, "XML Files");
    EXPECT_EQ(filters[4].label, "GeoJSON Files");
    EXPECT_EQ(filters[5].label, "GeoPackage Files");
    EXPECT_EQ(filters[6].label, "KMZ Files");
    EXPECT_EQ(filters[7].label, "All Files");
    EXPECT_EQ(filters[7].patterns, (std::vector<std::string>{"*.*"}));

    for (const FormatRow* row : input_formats()) {
        for (const std::string_view extension : row->extensions) {
            std::string upper(extension);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Comparing addresses shows that the table's own row comes back, not an equal copy.
            // The dot in folder.d must not be taken for the start of the extension, and upper case
            // must match too.
            EXPECT_EQ(&input_row("folder.d/Name" + upper), row) << upper;
        }
    }
    for (const FormatRow* row : output_formats()) {
        // A format can be looked up by its short name as well as by its label.
        EXPECT_EQ(format_of_name(row->name), row);
        EXPECT_EQ(format_of_name(row->label), row);
        EXPECT_EQ(ext_map(row->label), row->extension());
    }
    // KMZ is only read, so it can't be found as an output format.
    EXPECT_EQ(format_of_name("kmz"), nullptr);
    // An unknown label falls back to .shp here, while a run given the same label ends with an
    // error.
    EXPECT_EQ(ext_map("GeoJSON (.json)"), ".shp");
    // The extension of the chosen name is replaced by the format's own in lower case, and a
    // Shapefile stands for four files.
    EXPECT_EQ(output_files("out/lakes.SHP", *format_of_name("shp")),
              (std::vector<std::string>{"out/lakes.shp", "out/lakes.shx", "out/lakes.dbf", "out/lakes.prj"}));
    EXPECT_EQ(output_files("out/lakes.kml", *format_of_name("kml")), (std::vector<std::string>{"out/lakes.kml"}));
}

// A save prompt's answer that names the input, or one of its files, under any spelling, ends the run with an error
// that says so; nothing is written to it, and a simplified output saved before stays.
TEST_F(RunFixture, NoRunWritesOverItsInput) {
    // The folder has to exist for the spelling sub/../lakes.kml to lead back to the input on
    // systems that walk through each part of a path.
    fs::create_directory(dir.path() / "sub");
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
        fs::copy_file(std::string(TARNQUILL_EXAMPLES) + "/lakes" + ext, dir.path() / (std::string("lakes") + ext));
    const std::string kml = input("lakes.kml", testing::read_file(std::string(TARNQUILL_EXAMPLES) + "/lakes.kml"));
    // Wine has no symbolic links; a hard link names the same file too.
    std::error_code no_symlinks;
    // With an error code the call reports failure instead of throwing, which lets the hard link
    // take over.
    fs::create_symlink(dir.path() / "lakes.kml", dir.path() / "link.kml", no_symlinks);
    if (no_symlinks) fs::create_hard_link(dir.path() / "lakes.kml", dir.path() / "link.kml");
    const struct {
        const char* name;
        std::string input;
        std::string format;
        std::vector<std::string> answers;
        std::string refused;  // the file named
        // True only where the input is the second answer: the simplified file was written by then
        // and must stay.
        bool simplified_saved;
    } cases[] = {
        {"the input itself", kml, "KML (.kml)", {kml}, kml, false},
        {"another spelling", kml, "KML (.kml)", {dir.file("sub/../lakes.kml")}, dir.file("sub/../lakes.kml"), false},
        {"a link to it", kml, "KML (.kml)", {dir.file("link.kml")}, dir.file("link.kml"), false},
        {"the buffered output", kml, "KML (.kml)", {dir.file("s.kml"), kml}, kml, true},
        {"a Shapefile over its own files",
         dir.file("lakes.shp"),
         "Shapefile (.shp)",
         {dir.file("lakes.shp")},
         dir.file("lakes.shp"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the run, so the comparison afterwards shows any change to the input's
        // content.
        const std::string before = testing::read_file(c.input);
        FakePort port;
        port.path = c.input;
        port.format = c.format;
        port.save_answers = std::deque<std::string>(c.answers.begin(), c.answers.end());
        const RunResult result = run_simplification(port, port.request());
        EXPECT_EQ(result.outcome, RunResult::Outcome::failed);
        ASSERT_EQ(port.last().operation, "show_error");
        // The message quotes the answer as it was given, not the path it leads to, so the user
        // recognises the name.
        EXPECT_NE(port.last().arguments[1].find("\"" + c.refused +
                                                "\" is the input file, and a run never writes over "
                                                "its input. Choose another name."),
                  std::string::npos)
            << port.last().arguments[1];
        EXPECT_EQ(testing::read_file(c.input), before);
        EXPECT_EQ(fs::exists(dir.path() / "s.kml"), c.simplified_saved);
        // Removed so that the next case starts without it; removing a file that isn't there is no
        // error.
        fs::remove(dir.path() / "s.kml");
    }
}

}  // namespace
}  // namespace tarnquill

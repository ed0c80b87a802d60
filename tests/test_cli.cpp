// The command line: its arguments, and the program run on files as a user runs it.

#include "base/output_transaction.h"
#include "cli/options.h"

#include "child_process.h"
#include "fake_port.h"
#include "formats/shp.h"
#include "processing/cut.h"
#include "processing/run.h"
#include "processing/run_texts.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#endif

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using cli::Options;
using cli::parse_arguments;
using testing::TempDir;

TEST(CliArguments, EachOptionAndItsDefault) {
    const Options defaults = std::get<Options>(parse_arguments(std::vector<std::string>{"a.kml"}));
    EXPECT_EQ(defaults.action, Options::Action::run);
    EXPECT_EQ(defaults.format_label, "Shapefile (.shp)");
    EXPECT_EQ(defaults.distance_text, "5");
    EXPECT_EQ(defaults.distance, 5.0);
    EXPECT_EQ(defaults.output_dir, "");
    EXPECT_FALSE(defaults.overwrite);
    EXPECT_FALSE(defaults.quiet);
    EXPECT_EQ(defaults.inputs, (std::vector<std::string>{"a.kml"}));
    EXPECT_EQ(defaults.run.max_vertices, std::nullopt);
    EXPECT_FALSE(defaults.run.ground_metres);
    EXPECT_EQ(defaults.run.arc_segments, 16);

    const Options all = std::get<Options>(parse_arguments(std::vector<std::string>{
        "--format", "xml", "a.kml", "--distance=12.5", "--output-dir", "out", "--overwrite", "--quiet", "b.shp"}));
    EXPECT_EQ(all.format_label, "XML (.xml)");
    EXPECT_EQ(all.distance_text, "12.5");
    EXPECT_EQ(all.distance, 12.5);
    EXPECT_EQ(all.output_dir, "out");
    EXPECT_TRUE(all.overwrite);
    EXPECT_TRUE(all.quiet);
    EXPECT_EQ(all.inputs, (std::vector<std::string>{"a.kml", "b.shp"}));

    const Options named = std::get<Options>(parse_arguments(std::vector<std::string>{
        "--format", "KML (.kml)", "--simplified", "s.kml", "--buffered", "b.kml", "--", "--odd name.xml"}));
    EXPECT_EQ(named.format_label, "KML (.kml)");
    EXPECT_EQ(named.simplified, "s.kml");
    EXPECT_EQ(named.buffered, "b.kml");
    EXPECT_EQ(named.inputs, (std::vector<std::string>{"--odd name.xml"}));

    const Options scenery = std::get<Options>(parse_arguments(
        std::vector<std::string>{"--max-vertices", "13107", "--ground-metres", "--arc-segments=4", "a.shp"}));
    EXPECT_EQ(scenery.run.max_vertices, 13107);
    EXPECT_TRUE(scenery.run.ground_metres);
    EXPECT_EQ(scenery.run.arc_segments, 4);
    const Options picked = std::get<Options>(parse_arguments(
        std::vector<std::string>{"--every-ring", "--repair", "--layer", "lakes", "--layer=ponds", "a.gpkg"}));
    EXPECT_TRUE(picked.run.every_ring);
    EXPECT_TRUE(picked.run.repair);
    EXPECT_EQ(picked.run.layers, (std::vector<std::string>{"lakes", "ponds"}));
    EXPECT_EQ(cli::run_option_arguments(picked.run),
              (std::vector<std::string>{"--every-ring", "--repair", "--layer", "lakes", "--layer", "ponds"}));

    // The distance follows the window's number-text rules.
    EXPECT_EQ(std::get<Options>(parse_arguments(std::vector<std::string>{"--distance", " 1_0 ", "a"})).distance, 10.0);
    EXPECT_EQ(std::get<Options>(parse_arguments(std::vector<std::string>{"--help"})).action, Options::Action::help);
    EXPECT_EQ(std::get<Options>(parse_arguments(std::vector<std::string>{"--version"})).action,
              Options::Action::version);
}

std::string too_few_vertices(const std::string& value) {
    return "--max-vertices takes a whole number of at least " + std::to_string(smallest_vertex_limit) + ", not \"" +
           value + "\"";
}

std::string preview_size_refused(const std::string& value) {
    return "--preview-size takes WIDTHxHEIGHT in pixels, each from 200 to 10000, not \"" + value + "\"";
}

TEST(CliArguments, UsageErrorsSayWhat) {
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "no input file given"},
        {{"--quiet"}, "no input file given"},
        {{"--distance", "5m", "a.kml"}, "Please enter a valid numeric buffer distance."},
        {{"--distance", "0.5", "a.kml"}, "Buffer distance must be between 1 and 200 meters."},
        {{"--distance", "inf", "a.kml"}, "Buffer distance must be between 1 and 200 meters."},
        {{"--format", "kmz", "a.kml"}, "unknown format \"kmz\"; use shp, kml, xml, geojson or gpkg"},
        {{"--format", "KML", "a.kml"}, "unknown format \"KML\"; use shp, kml, xml, geojson or gpkg"},
        {{"--simplified", "s.kml", "--buffered", "b.kml", "a.kml", "b.kml"},
         "--simplified and --buffered name the outputs of one input"},
        {{"--simplified", "s.kml", "a.kml"}, "--simplified and --buffered go together"},
        {{"--simplified", "s.kml", "--buffered", "s.kml", "a.kml"}, "--simplified and --buffered name the same file"},
        {{"--output-dir", "o", "--simplified", "s", "--buffered", "b", "a"},
         "--output-dir and --simplified/--buffered exclude each other"},
        {{"--colour", "a.kml"}, "unknown option --colour"},
        {{"-q", "a.kml"}, "unknown option -q"},
        {{"a.kml", "--distance"}, "option --distance needs a value"},
        {{"--quiet=yes", "a.kml"}, "option --quiet takes no value"},
        {{"--preview=yes", "a.kml"}, "option --preview takes no value"},
        {{"a.kml", "--preview-size"}, "option --preview-size needs a value"},
        {{"--preview-size", "1600", "a.kml"}, preview_size_refused("1600")},
        {{"--preview-size", "199x1000", "a.kml"}, preview_size_refused("199x1000")},
        {{"--preview-size", "1600x10001", "a.kml"}, preview_size_refused("1600x10001")},
        {{"--preview-size", "-800x600", "a.kml"}, preview_size_refused("-800x600")},
        {{"--preview-size", "800X600", "a.kml"}, preview_size_refused("800X600")},
        {{"--ground-metres=1", "a.kml"}, "option --ground-metres takes no value"},
        {{"a.kml", "--max-vertices"}, "option --max-vertices needs a value"},
        {{"--max-vertices", "1e4", "a.kml"}, too_few_vertices("1e4")},
        {{"--max-vertices", "-13107", "a.kml"}, too_few_vertices("-13107")},
        {{"--max-vertices", "+13107", "a.kml"}, too_few_vertices("+13107")},
        {{"--max-vertices", "99999999999999999999", "a.kml"}, too_few_vertices("99999999999999999999")},
        {{"--max-vertices", std::to_string(smallest_vertex_limit - 1), "a.kml"},
         too_few_vertices(std::to_string(smallest_vertex_limit - 1))},
        {{"--arc-segments", "0", "a.kml"}, "--arc-segments takes a whole number from 1 to 100, not \"0\""},
        {{"--arc-segments", "101", "a.kml"}, "--arc-segments takes a whole number from 1 to 100, not \"101\""},
        {{"--arc-segments", "8.5", "a.kml"}, "--arc-segments takes a whole number from 1 to 100, not \"8.5\""},
        {{"--layer=", "a.gpkg"}, "--layer takes the name of a table"},
        {{"--format", "xml", "--simplified", "s.xml", "--buffered", "b.shp", "a.kml"},
         "--buffered \"b.shp\" does not end in .xml, the extension of the format"},
        {{"--simplified", "s", "--buffered", "b.shp", "a.kml"},
         "--simplified \"s\" does not end in .shp, the extension of the format"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_arguments(c.arguments);
        ASSERT_TRUE(std::holds_alternative<cli::UsageError>(parsed)) << c.message;
        EXPECT_EQ(std::get<cli::UsageError>(parsed).message, c.message);
    }
}

TEST(CliArguments, HelpNamesEveryOptionWithItsDefault) {
    const std::string help = cli::help_text();
    for (const char* option :
         {"--format", "--distance", "--output-dir", "--simplified", "--buffered", "--max-vertices", "--ground-metres",
          "--arc-segments", "--every-ring", "--repair", "--layer", "--overwrite", "--quiet", "--help", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (const char* fallback : {"(default: shp)", "(default: 5)", "(default: beside each input)", "(default: 16)"}) {
        EXPECT_NE(help.find(fallback), std::string::npos) << fallback;
    }
}

#ifndef _WIN32

using testing::argv_of;
using testing::Cli;
using testing::exit_status;
using testing::Finished;
using testing::run_cli;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The three sample files under names of their own, so that their outputs don't meet.
void copy_samples(const fs::path& folder) {
    const fs::path examples = TARNQUILL_EXAMPLES;
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) {
        fs::copy_file(examples / (std::string("lakes") + ext), folder / (std::string("from_shp") + ext));
    }
    fs::copy_file(examples / "lakes.kml", folder / "from_kml.kml");
    fs::copy_file(examples / "lakes.xml", folder / "from_xml.xml");
}

TEST(CliRun, UsageErrorsExitWithTwoAndAHint) {
    const Finished no_input = run_cli({});
    EXPECT_EQ(no_input.status, 2);
    EXPECT_EQ(no_input.out, "");
    EXPECT_EQ(no_input.err, "tarnquill-cli: no input file given\nTry 'tarnquill-cli --help' for more information.\n");
    const Finished bad = run_cli({"--format", "dxf", "a.kml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')),
              "tarnquill-cli: unknown format \"dxf\"; use shp, kml, xml, geojson or gpkg");

    const Finished help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, cli::help_text());
    const Finished version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarnquill-cli ", 0), 0u) << version.out;
}

// One call on the three samples writes what three runs of the window write, and prints their summaries.
TEST(CliRun, ABatchWritesWhatTheWindowWrites) {
    const TempDir batch, window;
    copy_samples(batch.path());
    copy_samples(window.path());
    const Finished finished =
        run_cli({"--format", "xml", "--distance", "7.5", (batch.path() / "from_shp.shp").string(),
                 (batch.path() / "from_kml.kml").string(), (batch.path() / "from_xml.xml").string()});
    EXPECT_EQ(finished.status, 0) << finished.err;
    // What the outlines leave out of the two inputs with islands, and nothing of the outer shores alone.
    for (const char* input : {"from_shp.shp", "from_kml.kml"}) {
        EXPECT_NE(finished.err.find((batch.path() / input).string() +
                                    ": Not everything of the input is in the outputs as they are:"),
                  std::string::npos)
            << finished.err;
    }
    EXPECT_EQ(finished.err.find("from_xml.xml"), std::string::npos) << finished.err;

    std::string summaries;
    for (const char* input : {"from_shp.shp", "from_kml.kml", "from_xml.xml"}) {
        testing::FakePort port;
        port.path = (window.path() / input).string();
        port.format = "XML (.xml)";
        port.buffer_text = "7.5";
        const std::string base = fs::path(input).stem().string();
        port.save_answers = {(window.path() / (base + "_1m_simplified.xml")).string(),
                             (window.path() / (base + "_buffered_7m.xml")).string()};
        const RunResult result = run_simplification(port, port.request());
        ASSERT_EQ(result.outcome, RunResult::Outcome::saved);
        summaries += run_summary(result, port.options) + "\n";
    }
    EXPECT_EQ(finished.out, replace_all(summaries, window.path().string(), batch.path().string()));
    EXPECT_EQ(testing::files_in(batch.path()), testing::files_in(window.path()));
    for (const std::string& name : testing::files_in(window.path())) {
        EXPECT_EQ(testing::comparable(batch.path() / name), testing::comparable(window.path() / name)) << name;
    }
}

// The command line writes and buffers a stretch of the file at a time while it reads on: across stretches its
// outputs hold what the window's run writes, numbered and cut the same.
TEST(CliRun, AFileOfManyStretchesComesOutAsTheWindowWritesIt) {
    const TempDir batch, window;
    // 1,000 lakes that keep their 301 positions: two stretches of 131,072 positions and part of a third.
    const std::string lakes = testing::many_lakes_kml(1000, true);
    testing::write_file((batch.path() / "lakes.kml").string(), lakes);
    testing::write_file((window.path() / "lakes.kml").string(), lakes);
    const struct {
        const char* format;
        const char* label;
        const char* ext;
    } formats[] = {{"shp", "Shapefile (.shp)", ".shp"}, {"kml", "KML (.kml)", ".kml"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        const Finished finished = run_cli(
            {"--format", f.format, "--max-vertices", "100", "--overwrite", (batch.path() / "lakes.kml").string()});
        EXPECT_EQ(finished.status, 0) << finished.err;

        testing::FakePort port;
        port.path = (window.path() / "lakes.kml").string();
        port.format = f.label;
        port.buffer_text = "5";
        port.save_answers = {(window.path() / (std::string("lakes_1m_simplified") + f.ext)).string(),
                             (window.path() / (std::string("lakes_buffered_5m") + f.ext)).string()};
        RunOptions options;
        options.max_vertices = 100;
        port.options = options;
        run_simplification(port, port.request());
        ASSERT_EQ(port.last().operation, "show_info");
        EXPECT_EQ(finished.out,
                  replace_all(port.last().arguments[1], window.path().string(), batch.path().string()) + "\n");
    }
    EXPECT_EQ(testing::files_in(batch.path()), testing::files_in(window.path()));
    for (const std::string& name : testing::files_in(window.path())) {
        // Megabytes each: a difference is named, not shown.
        EXPECT_TRUE(testing::comparable(batch.path() / name) == testing::comparable(window.path() / name)) << name;
    }
}

// While it reads on, an output that can't be written is not the failure reported when reading fails later:
// the run reports what the window's run, which reads the whole file first, meets first.
TEST(CliRun, AReadFailureAfterAFailedWriteIsTheOneReported) {
    const TempDir dir;
    // The reader stays only a few batches ahead, so the first stretches are written well before it fails.
    std::string lakes = testing::many_lakes_kml(4000, true);
    lakes.resize(lakes.size() - std::string("</Document></kml>").size());
    testing::write_file(dir.file("lakes.kml"), lakes + "<Placemark><Polygon>");
    // The first stretch's simplified output is above this size.
    const std::string full_disk = "trap '' XFSZ; exec prlimit --fsize=200000 \"$0\" \"$@\"";
    const Finished finished =
        Cli({"-c", full_disk, TARNQUILL_CLI, "--format", "kml", dir.file("lakes.kml")}, {}, "/bin/sh").finish();
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err.rfind(dir.file("lakes.kml") + ": XML error in", 0), 0u) << finished.err;
    EXPECT_EQ(testing::files_in(dir.path()), std::set<std::string>{"lakes.kml"});
}

TEST(CliRun, NamedOutputsAndAnOutputFolder) {
    const TempDir dir;
    copy_samples(dir.path());
    fs::create_directory(dir.path() / "out");
    const Finished named = run_cli({"--format", "kml", "--simplified", dir.file("s.kml"), "--buffered",
                                    dir.file("b.kml"), dir.file("from_kml.kml")});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find(dir.file("s.kml")), std::string::npos) << named.out;
    EXPECT_TRUE(fs::exists(dir.path() / "s.kml"));
    EXPECT_TRUE(fs::exists(dir.path() / "b.kml"));

    // A failure names the output as the user knows it, not the temporary file it is written to first.
    const Finished missing =
        run_cli({"--format", "kml", "--output-dir", dir.file("missing"), dir.file("from_xml.xml")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("\"" + (dir.path() / "missing" / "from_xml_1m_simplified.kml").string() + "\""),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find(".tarnquill-"), std::string::npos) << missing.err;

    const Finished folder = run_cli({"--output-dir", dir.file("out"), "--quiet", dir.file("from_xml.xml")});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(
        testing::files_in(dir.path() / "out"),
        (std::set<std::string>{"from_xml_1m_simplified.dbf", "from_xml_1m_simplified.prj", "from_xml_1m_simplified.shp",
                               "from_xml_1m_simplified.shx", "from_xml_buffered_5m.dbf", "from_xml_buffered_5m.prj",
                               "from_xml_buffered_5m.shp", "from_xml_buffered_5m.shx"}));
}

// --preview draws NAME_preview.png beside the outputs, of the size asked: the lake's water, its island as land and
// the buffer's ring round the shore at their places in the fitted picture; an existing picture refuses the input
// as an existing output does.
TEST(CliRun, PreviewDrawsTheThreeSetsBesideTheOutputs) {
    TempDir dir;
    // A lake some 3 km across with an island of 1 km in its middle, near 10 E, 50 N: in Web Mercator circles of
    // some 2,600 and 870 units round the middle, the buffer 200 units beyond the shore.
    const std::string input = dir.file("lake.kml");
    testing::write_file(input, testing::in_kml(testing::kml_polygon(testing::ring_coordinates(10.0, 50.0, 0.015, 64),
                                                                    testing::ring_coordinates(10.0, 50.0, 0.005, 32))));
    const std::vector<std::string> arguments{"--preview",    "--preview-size", "800x600", "--distance", "200",
                                             "--output-dir", dir.file("out"),  "--quiet", input};
    std::filesystem::create_directory(dir.path() / "out");
    const Finished drawn = run_cli(arguments);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const std::string picture_path = (dir.path() / "out" / "lake_preview.png").string();
    const QImage picture(QString::fromStdString(picture_path));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(800, 600));
    // The buffer's extent, some 2,800 units each way, fills 95 % of the picture's height about its middle.
    const double units_per_pixel = 2 * (2598.0 + 200) / (0.95 * 600);
    const auto at = [&](double units_east) {
        return picture.pixelColor(static_cast<int>(400 + units_east / units_per_pixel), 300);
    };
    const QColor background = at(0);
    EXPECT_NE(at(1700), background);
    EXPECT_NE(at(2700), background);
    EXPECT_NE(at(2700), at(1700));
    EXPECT_EQ(at(3400), background);

    // The outputs gone, the picture alone still refuses the input.
    for (const char* name : {"lake_1m_simplified", "lake_buffered_200m"}) {
        for (const char* extension : {".shp", ".shx", ".dbf", ".prj"})
            std::filesystem::remove(dir.path() / "out" / (std::string(name) + extension));
    }
    const Finished refused = run_cli(arguments);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("\"" + picture_path + "\" exists already; give --overwrite to replace it."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(testing::files_in(dir.path() / "out"), (std::set<std::string>{"lake_preview.png"}));
}

// An existing output is kept and the input does no work: not even the other output is written.
TEST(CliRun, AnExistingOutputIsRefusedUnlessOverwriteIsGiven) {
    const TempDir dir;
    copy_samples(dir.path());
    testing::write_file(dir.file("from_kml_buffered_5m.kml"), "keep me");
    const std::set<std::string> before = testing::files_in(dir.path());
    const Finished refused = run_cli({"--format", "kml", dir.file("from_kml.kml")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, dir.file("from_kml.kml") + ": \"" + dir.file("from_kml_buffered_5m.kml") +
                               "\" exists already; give --overwrite to replace it.\n");
    EXPECT_EQ(testing::files_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir.file("from_kml_buffered_5m.kml")), "keep me");

    const Finished replaced = run_cli({"--format", "kml", "--overwrite", dir.file("from_kml.kml")});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(testing::read_file(dir.file("from_kml_buffered_5m.kml")), "keep me");
}

TEST(CliRun, OneBadFileInABatchFailsAloneAndLeavesNothing) {
    const TempDir dir;
    copy_samples(dir.path());
    testing::write_file(dir.file("broken.kml"), "<kml><Placemark><Polygon>");
    const Finished finished = run_cli(
        {"--format", "kml", "--quiet", dir.file("from_xml.xml"), dir.file("broken.kml"), dir.file("from_kml.kml")});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err.rfind(dir.file("broken.kml") + ": XML error in", 0), 0u) << finished.err;
    EXPECT_EQ(finished.err.find("\n" + dir.file("broken.kml")), std::string::npos) << finished.err;
    const std::set<std::string> files = testing::files_in(dir.path());
    for (const char* written : {"from_xml_1m_simplified.kml", "from_xml_buffered_5m.kml", "from_kml_1m_simplified.kml",
                                "from_kml_buffered_5m.kml"}) {
        EXPECT_TRUE(files.count(written)) << written;
    }
    for (const std::string& name : files) EXPECT_EQ(name.find("broken_"), std::string::npos) << name;
}

// An input's two outputs appear together or not at all: when the buffered one can't be written, the simplified
// one is not written either, and a file that was at its target stays as it was.
TEST(CliRun, AnInputsOutputsAppearBothOrNeither) {
    // The simplified outputs of the sample are below this size, the buffered ones above it.
    const std::string full_disk = "trap '' XFSZ; exec prlimit --fsize=200000 \"$0\" \"$@\"";
    const struct {
        const char* name;
        const char* buffered;  // where the buffered output goes
        bool full_disk;
    } cases[] = {
        {"the buffered target is a folder", "b", false},
        {"the buffered output's folder is missing", "missing/b", false},
        {"the disk is full", "b", true},
    };
    for (const char* format : {"kml", "shp"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + ", " + c.name);
            const TempDir dir;
            const std::string ext = std::string(".") + format;
            const std::string simplified = dir.file("s" + ext);
            const std::string buffered = dir.file(c.buffered + ext);
            testing::write_file(simplified, "old");
            if (std::string(c.buffered) == "b" && !c.full_disk) fs::create_directory(buffered);
            const std::set<std::string> before = testing::files_in(dir.path());
            std::vector<std::string> arguments{
                "--overwrite", "--format",   format,   "--simplified",
                simplified,    "--buffered", buffered, std::string(TARNQUILL_EXAMPLES) + "/lakes.kml"};
            if (c.full_disk) arguments.insert(arguments.begin(), {"-c", full_disk, TARNQUILL_CLI});
            const Finished finished = Cli(arguments, {}, c.full_disk ? "/bin/sh" : TARNQUILL_CLI).finish();
            EXPECT_EQ(finished.status, 1) << finished.err;
            EXPECT_NE(finished.err.find("\"" + buffered), std::string::npos) << finished.err;
            EXPECT_EQ(testing::files_in(dir.path()), before);
            EXPECT_EQ(testing::read_file(simplified), "old");
        }
    }
}

// On a file system that refuses to bring data to its disk, a replacing output fails before it takes the old
// file's name: the error box (or the command line's message) says so, and the old files stay as they were.
TEST(DurableReplacement, AFailedFlushEndsInAnErrorAndKeepsTheOldFiles) {
    // ASan wants its runtime first among the libraries; the shim has nothing for it to watch.
    const std::vector<std::string> failing_flushes{std::string("LD_PRELOAD=") + TARNQUILL_FSYNC_FAILURE_SHIM,
                                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    const struct {
        const char* label;
        const char* ext;
        std::vector<const char*> files;
    } formats[] = {
        {"KML (.kml)", ".kml", {".kml"}},
        {"XML (.xml)", ".xml", {".xml"}},
        {"Shapefile (.shp)", ".shp", {".shp", ".shx", ".dbf", ".prj"}},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.label);
        const TempDir dir;
        copy_samples(dir.path());
        for (const char* name : {"s", "b"}) {
            for (const char* ext : format.files) testing::write_file(dir.file(std::string(name) + ext), "old");
        }
        const std::set<std::string> before = testing::files_in(dir.path());
#ifdef TARNQUILL_RUN_PIPELINE
        const Finished window =
            Cli({"--input", dir.file("from_kml.kml"), "--format", format.label, "--distance", "5", "--save-simplified",
                 dir.file(std::string("s") + format.ext), "--save-buffered", dir.file(std::string("b") + format.ext)},
                failing_flushes, TARNQUILL_RUN_PIPELINE)
                .finish();
        EXPECT_NE(window.out.find("show_error\tExecution Error\tAn error occurred:\\n"), std::string::npos)
            << window.out;
        EXPECT_NE(window.out.find("Input/output error"), std::string::npos) << window.out;
        EXPECT_EQ(window.out.find("show_info"), std::string::npos) << window.out;
        EXPECT_EQ(testing::files_in(dir.path()), before);
        EXPECT_EQ(testing::read_file(dir.file(std::string("s") + format.ext)), "old");
#endif
        const Finished command_line =
            Cli({"--format", format.label, "--overwrite", "--simplified", dir.file(std::string("s") + format.ext),
                 "--buffered", dir.file(std::string("b") + format.ext), dir.file("from_kml.kml")},
                failing_flushes)
                .finish();
        EXPECT_EQ(command_line.status, 1) << command_line.err;
        EXPECT_NE(command_line.err.find("Input/output error"), std::string::npos) << command_line.err;
        EXPECT_EQ(testing::files_in(dir.path()), before);
        for (const std::string& name : before) {
            if (name.rfind("from_", 0) != 0) {
                EXPECT_EQ(testing::read_file(dir.file(name)), "old") << name;
            }
        }
    }
}

// A flush of a replacing output that fails on its own thread while the output is still written fails the run,
// though the flushes at the commit then succeed, as the system reports a failed write-back to one flush only:
// both old outputs stay.
TEST(DurableReplacement, AFlushFailingWhileTheOutputIsWrittenKeepsTheOldFiles) {
    const TempDir dir;
    // Small squares far apart, whose buffers' round corners make a buffered output past a flush stretch.
    std::string squares = "<kml><Document>";
    for (int k = 0; k < 3500; ++k) {
        const double lon = 5.0 + 0.01 * (k % 100), lat = 45.0 + 0.01 * (k / 100), side = 0.001;
        char ring[256];
        std::snprintf(ring, sizeof ring, "%.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f", lon, lat, lon + side, lat,
                      lon + side, lat + side, lon, lat + side, lon, lat);
        squares += std::string("<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>") + ring +
                   "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
    }
    testing::write_file(dir.file("squares.kml"), squares + "</Document></kml>");
    const std::vector<std::string> arguments{"--format",        "xml",
                                             "--arc-segments",  "100",
                                             "--overwrite",     "--simplified",
                                             dir.file("s.xml"), "--buffered",
                                             dir.file("b.xml"), dir.file("squares.kml")};
    const Finished fresh = Cli(arguments).finish();
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    ASSERT_GT(fs::file_size(dir.file("b.xml")), StagedFile::flush_stretch);
    ASSERT_LT(fs::file_size(dir.file("s.xml")), StagedFile::flush_stretch);
    testing::write_file(dir.file("s.xml"), "old");
    testing::write_file(dir.file("b.xml"), "old");
    const std::set<std::string> before = testing::files_in(dir.path());

    // The commit's flushes come after every write, so the first is the one under way while the buffered output
    // is written.
    const Finished failed = Cli(arguments, {std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM,
                                            "ASAN_OPTIONS=verify_asan_link_order=0", "TARNQUILL_FAIL_FLUSH_AT=1"})
                                .finish();
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("Cannot write \"" + dir.file("b.xml") + "\": Input/output error"), std::string::npos)
        << failed.err;
    EXPECT_EQ(testing::files_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir.file("s.xml")), "old");
    EXPECT_EQ(testing::read_file(dir.file("b.xml")), "old");
}

// Ctrl+C or SIGTERM while an input is written: the old outputs stay as they were, and nothing else is left. The
// program is held at the moment by the file system shim until it has handled the signal.
TEST(CliRun, AnInterruptDuringAWriteLeavesOnlyTheOldFiles) {
    const TempDir dir;
    testing::write_file(dir.file("large.kml"), testing::many_lakes_kml(300));
    testing::write_file(dir.file("large_1m_simplified.kml"), "old simplified");
    testing::write_file(dir.file("large_buffered_5m.kml"), "old buffered");
    const std::set<std::string> before = testing::files_in(dir.path());
    const std::string mark = (dir.path().parent_path() / (dir.path().filename().string() + "-held")).string();
    const struct {
        const char* moment;
        const char* held_at;
    } moments[] = {
        {"in the simplified output's writes", "TARNQUILL_PAUSE_AT_CALL=2"},
        {"with both outputs complete, as the first takes its temporary name", "TARNQUILL_PAUSE_AT_NAMING=1"},
        {"with both outputs complete, as the second takes its temporary name", "TARNQUILL_PAUSE_AT_NAMING=2"},
    };
    for (const auto& moment : moments) {
        for (int signal_number : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(moment.moment) + ", signal " + std::to_string(signal_number));
            fs::remove(mark);
            Cli cli({"--format", "kml", "--overwrite", dir.file("large.kml")},
                    {std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                     moment.held_at, "TARNQUILL_PAUSED_MARK=" + mark});
            bool held = false;
            while (!(held = fs::exists(mark)) && cli.running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(held) << "the run ended before it was held: " << cli.finish().err;
            cli.signal(signal_number);
            const Finished finished = cli.finish();
            EXPECT_EQ(finished.status, 130) << finished.err;
            EXPECT_EQ(finished.out, "");
            EXPECT_EQ(finished.err, dir.file("large.kml") + ": stopped; nothing of it was written.\n");
            EXPECT_EQ(testing::files_in(dir.path()), before);
            EXPECT_EQ(testing::read_file(dir.file("large_1m_simplified.kml")), "old simplified");
            EXPECT_EQ(testing::read_file(dir.file("large_buffered_5m.kml")), "old buffered");
        }
    }
    fs::remove(mark);
}

// Without --overwrite, an output that another program makes while the run works is not replaced either: the
// commit that would put the outputs in place finds it, leaves it as it is and puts back nothing of its own; so too
// where the file system has no rename that refuses to replace (links stand in), and with named temporary files.
TEST(CliRun, AnOutputThatAppearsMeanwhileIsNotReplaced) {
    const struct {
        const char* name;
        std::vector<std::string> environment;
    } systems[] = {
        {"a rename that refuses to replace", {}},
        {"links instead", {"TARNQUILL_NO_RENAME_NOREPLACE=1"}},
        {"named temporary files", {"TARNQUILL_NO_UNNAMED_FILES=1"}},
    };
    for (const char* format : {"kml", "shp"}) {
        for (const auto& system : systems) {
            SCOPED_TRACE(std::string(format) + ", " + system.name);
            const TempDir dir;
            copy_samples(dir.path());
            const std::string appeared = dir.file(std::string("from_kml_1m_simplified.") + format);
            std::set<std::string> expected = testing::files_in(dir.path());
            expected.insert(fs::path(appeared).filename().string());
            std::vector<std::string> environment{std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM,
                                                 "ASAN_OPTIONS=verify_asan_link_order=0",
                                                 "TARNQUILL_CREATE_AT_NAMING=1", "TARNQUILL_CREATED_FILE=" + appeared};
            environment.insert(environment.end(), system.environment.begin(), system.environment.end());
            const Finished finished = Cli({"--format", format, dir.file("from_kml.kml")}, environment).finish();
            EXPECT_EQ(finished.status, 1) << finished.err;
            EXPECT_NE(finished.err.find("\"" + appeared + "\""), std::string::npos) << finished.err;
            EXPECT_NE(finished.err.find("appeared meanwhile, and it is not replaced"), std::string::npos)
                << finished.err;
            EXPECT_EQ(testing::files_in(dir.path()), expected);
            EXPECT_EQ(testing::read_file(appeared), "another program's");
        }
    }
}

// A batch never writes over one of its own inputs, nor twice to one name: such an input fails alone before any
// work, naming the file, and the others go on.
TEST(CliRun, InputsAndOutputsOfABatchNeverMeet) {
    const TempDir dir;
    for (const char* folder : {"a", "b", "out"}) fs::create_directory(dir.path() / folder);
    fs::copy_file(std::string(TARNQUILL_EXAMPLES) + "/lakes.kml", dir.path() / "a" / "lakes.kml");
    fs::copy_file(std::string(TARNQUILL_EXAMPLES) + "/lakes.kml", dir.path() / "b" / "lakes.kml");
    const Finished twice = run_cli({"--format", "kml", "--every-ring", "--quiet", "--output-dir", dir.file("out"),
                                    dir.file("a/lakes.kml"), dir.file("b/lakes.kml")});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, dir.file("b/lakes.kml") + ": \"" + dir.file("out/lakes_1m_simplified.kml") +
                             "\" is an output of \"" + dir.file("a/lakes.kml") +
                             "\" in this batch already; it is not written twice.\n");
    EXPECT_EQ(testing::files_in(dir.path() / "out"),
              (std::set<std::string>{"lakes_1m_simplified.kml", "lakes_buffered_5m.kml"}));

    // The first input's simplified output would be the second input.
    const std::string original = testing::read_file(dir.file("a/lakes.kml"));
    fs::copy_file(dir.file("a/lakes.kml"), dir.file("a/lakes_1m_simplified.kml"));
    const Finished over_another = run_cli({"--format", "kml", "--every-ring", "--quiet", "--overwrite",
                                           dir.file("a/lakes.kml"), dir.file("a/lakes_1m_simplified.kml")});
    EXPECT_EQ(over_another.status, 1);
    EXPECT_EQ(over_another.err, dir.file("a/lakes.kml") + ": \"" + dir.file("a/lakes_1m_simplified.kml") +
                                    "\" is an input of this batch; it is not written over.\n");
    EXPECT_EQ(testing::read_file(dir.file("a/lakes_1m_simplified.kml")), original);
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "lakes_1m_simplified_1m_simplified.kml"));

    // A Shapefile's output over its own files, whatever the main file's extension is written as.
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
        fs::copy_file(std::string(TARNQUILL_EXAMPLES) + "/lakes" + ext, dir.path() / (std::string("lakes") + ext));
    const std::string shp = testing::read_file(dir.file("lakes.shp"));
    const Finished over_its_files = run_cli(
        {"--overwrite", "--simplified", dir.file("lakes.SHP"), "--buffered", dir.file("b.shp"), dir.file("lakes.shp")});
    EXPECT_EQ(over_its_files.status, 1);
    EXPECT_NE(over_its_files.err.find("\"" + dir.file("lakes.shp") + "\" is an input of this batch"), std::string::npos)
        << over_its_files.err;
    EXPECT_EQ(testing::read_file(dir.file("lakes.shp")), shp);

    // An input's own output, by name or through a link, even with --overwrite.
    fs::create_symlink(dir.path() / "a" / "lakes.kml", dir.path() / "link.kml");
    for (const char* simplified : {"a/lakes.kml", "a/../a/lakes.kml", "link.kml"}) {
        SCOPED_TRACE(simplified);
        const Finished over_itself = run_cli({"--format", "kml", "--overwrite", "--simplified", dir.file(simplified),
                                              "--buffered", dir.file("b.kml"), dir.file("a/lakes.kml")});
        EXPECT_EQ(over_itself.status, 1);
        EXPECT_NE(over_itself.err.find("is an input of this batch; it is not written over."), std::string::npos)
            << over_itself.err;
        EXPECT_EQ(testing::read_file(dir.file("a/lakes.kml")), original);
        EXPECT_FALSE(fs::exists(dir.path() / "b.kml"));
    }
}

// An output that replaces a file starts a thread of its own; where none can be started, the input fails and leaves
// neither its outputs nor their temporary files.
TEST(CliRun, AnOutputWhoseThreadCantStartLeavesNothing) {
    const TempDir dir;
    copy_samples(dir.path());
    testing::write_file(dir.file("from_kml_1m_simplified.kml"), "old simplified");
    testing::write_file(dir.file("from_kml_buffered_5m.kml"), "old buffered");
    const std::set<std::string> before = testing::files_in(dir.path());
    const Finished finished =
        Cli({"--format", "kml", "--overwrite", dir.file("from_kml.kml")},
            {std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
             "TARNQUILL_NO_UNNAMED_FILES=1", "TARNQUILL_NO_THREADS_AFTER_STAGING=1"})
            .finish();
    EXPECT_EQ(finished.status, 1) << finished.err;
    EXPECT_EQ(testing::files_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir.file("from_kml_1m_simplified.kml")), "old simplified");
}

// A missing input is the command line's own words, not the window's.
TEST(CliRun, AMissingInputIsNoSuchFile) {
    const TempDir dir;
    const Finished finished = run_cli({dir.file("absent.kml")});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, dir.file("absent.kml") + ": no such file\n");
}

// A GeoPackage's tables in different coordinate systems are read only as --layer picks them.
TEST(CliRun, LayersPickAGeoPackagesTables) {
    const TempDir dir;
    const std::string gpkg = dir.file("lakes.gpkg");
    const std::string examples = TARNQUILL_EXAMPLES;
    if (std::system(("ogr2ogr -f GPKG -nln degrees \"" + gpkg + "\" \"" + examples +
                     "/lakes.shp\" && ogr2ogr -update "
                     "-f GPKG -nln metres \"" +
                     gpkg + "\" \"" + examples + "/lakes_metres.shp\"")
                        .c_str()) != 0) {
        GTEST_SKIP() << "ogr2ogr is absent";
    }
    const Finished both = run_cli({"--format", "kml", "--every-ring", gpkg});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("--layer"), std::string::npos) << both.err;
    EXPECT_NE(both.err.find("metres"), std::string::npos) << both.err;
    for (const char* layer : {"degrees", "metres"}) {
        SCOPED_TRACE(layer);
        const Finished one = run_cli({"--format", "kml", "--every-ring", "--overwrite", "--layer", layer, gpkg});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_NE(one.out.find("Original Vertices: 4,355"), std::string::npos) << one.out;
    }
}
// tarnquill-cli with a terminal for its standard output and error, as a user runs it in one.
class OnTerminal {
public:
    explicit OnTerminal(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TARNQUILL_CLI);
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv = argv_of(arguments);
            execv(argv[0], argv.data());
            _Exit(127);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads what the program writes until the text has come or the program has ended; whether it came.
    bool read_until(std::string_view text) {
        while (seen_.find(text) == std::string::npos) {
            if (!read_more()) return false;
        }
        return true;
    }
    void signal(int number) const { kill(pid_, number); }
    // Reads to the end, waits for the program and gives its exit status.
    int finish() {
        while (read_more()) {
        }
        if (status_ < 0) {
            int status = 0;
            rusage usage{};
            wait4(pid_, &status, 0, &usage);
            status_ = exit_status(status);
            processor_seconds_ = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
            close(terminal_);
        }
        return status_;
    }
    const std::string& seen() const { return seen_; }
    // The processor time the program spent, all its threads together, once it has ended.
    double processor_seconds() const { return processor_seconds_; }

private:
    bool read_more() {
        if (status_ >= 0) return false;
        char buffer[4096];
        const ssize_t got = read(terminal_, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    static double seconds_of(const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
    }

    pid_t pid_ = -1;
    int terminal_ = -1;
    int status_ = -1;
    double processor_seconds_ = 0;
    std::string seen_;
};

// On a terminal the progress line redraws itself and is wiped before the summary; on a pipe there is none.
TEST(CliRun, ProgressOnATerminalOnly) {
    const TempDir dir;
    copy_samples(dir.path());
    OnTerminal cli({"--format", "xml", dir.file("from_kml.kml")});
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.finish(), 0) << cli.seen();
    // Reading simplifies, buffers and writes as it goes; what is left once the file is read comes last.
    for (const char* stage : {"Reading", "Buffering and writing"}) {
        for (const char* percent : {"   0%", " 100%"}) {
            const std::string line = std::string("\rfrom_kml.kml: ") + stage + percent + "  ";
            EXPECT_NE(cli.seen().find(line), std::string::npos) << line << " in " << cli.seen();
        }
    }
    EXPECT_NE(cli.seen().find("\rSuccessfully generated 2 files"), std::string::npos) << cli.seen();

    const Finished piped = run_cli({"--format", "xml", "--every-ring", "--overwrite", dir.file("from_kml.kml")});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

// Ctrl+C during GEOS's validity test of a star of 250,002 positions, which takes many minutes to its end: the
// test ends at once, the program with status 130, and nothing is written. What bounds "at once" is the
// processor time the program spends in all, reading included, which a busy machine doesn't stretch.
TEST(CliRun, AnInterruptEndsTheValidityTestOfAStar) {
    const TempDir dir;
    PolygonList star;
    star.push_back(make_polygon(std::vector<Coords>{testing::needle_star(125000, 125000)}));
    write_shp(star, dir.file("star.shp"));
    const std::set<std::string> before = testing::files_in(dir.path());
    OnTerminal cli({"--format", "kml", dir.file("star.shp")});
    ASSERT_TRUE(cli.started());
    // A file of one shape is read whole at once; its polygon then goes to the validity test.
    ASSERT_TRUE(cli.read_until("star.shp: Reading 100%")) << cli.seen();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.finish(), 130) << cli.seen();
    EXPECT_LT(cli.processor_seconds(), testing::blowup_seconds);
    EXPECT_NE(cli.seen().find(dir.file("star.shp") + ": stopped; nothing of it was written."), std::string::npos)
        << cli.seen();
    EXPECT_EQ(testing::files_in(dir.path()), before);
}

#endif

}  // namespace
}  // namespace tarnquill

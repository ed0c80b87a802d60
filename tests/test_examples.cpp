// The sample files under examples/ run end to end with the figures the README quotes.

#include "processing/run.h"

#include "fake_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::FakePort;
using testing::TempDir;
using Call = FakePort::Call;

// One run of a sample: the input, the label and extension of the output format, and what the run
// has to answer. The vertex counts are text, since they are compared inside a message that groups
// thousands with a comma.
struct Sample {
    std::string file;
    std::string format;
    std::string extension;
    std::string simplified_name;
    std::string buffered_name;
    std::string original_vertices;
    std::string simplified_vertices;
    // What the Output Check says after the summary, if anything.
    std::string check;
};

// The FSData file holds the outer rings only, so its totals lack the islands' vertices.
const Sample samples[] = {
    {"lakes.kml", "Shapefile (.shp)", ".shp", "lakes_1m_simplified.shp", "lakes_buffered_5m.shp", "4,355", "4,218", {}},
    {"lakes.shp", "KML (.kml)", ".kml", "lakes_1m_simplified.kml", "lakes_buffered_5m.kml", "4,355", "4,218",
     "Not everything of the input is in the outputs as they are:\n\n\u2022 Holes (islands) and further parts of "
     "multi-polygons are not written: Simplified File: 14 holes; Buffered File: 14 holes. Tick \"Keep islands and "
     "all parts\" and process again to write them."},
    {"lakes.xml", "XML (.xml)", ".xml", "lakes_1m_simplified.xml", "lakes_buffered_5m.xml", "3,802", "3,692", {}},
    {"lakes_metres.shp", "Shapefile (.shp)", ".shp", "lakes_metres_1m_simplified.shp", "lakes_metres_buffered_5m.shp",
     "4,355", "4,218", {}},
};

// The whole list of calls is compared, so an extra, missing or reordered call fails the test just
// as a wrong text does.
TEST(Examples, EachSampleRunsWithTheQuotedNamesAndTotals) {
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.file + " to " + sample.format);
        TempDir dir;
        // The two targets carry the names that the prompts are expected to suggest, so each name
        // is checked both as a suggestion and as part of a path in the closing message.
        const std::string simplified = dir.file(sample.simplified_name);
        const std::string buffered = dir.file(sample.buffered_name);
        FakePort ui;
        ui.path = std::string(TARNQUILL_EXAMPLES) + "/" + sample.file;
        ui.format = sample.format;
        // This text comes back as "5m" in the status, the second prompt's title, the suggested
        // file name and the summary.
        ui.buffer_text = "5";
        // The answers are in the order of the prompts: the simplified file is asked for first, the
        // buffered one second.
        ui.save_answers = {simplified, buffered};

        run_simplification(ui, ui.request());

        const std::string pattern = "*" + sample.extension;
        // The prompts get bare file names as suggestions, while the closing message shows the full
        // paths that were answered.
        std::vector<Call> expected{
            {"set_status", {"Processing polygons...", "blue"}},
            {"flush", {}},
            {"ask_save_path",
             {"Save Simplified File As", sample.extension, sample.format, pattern, sample.simplified_name}},
            {"set_status", {"Creating 5m buffer...", "blue"}},
            {"flush", {}},
            {"ask_save_path",
             {"Save 5m Buffered File As", sample.extension, sample.format, pattern, sample.buffered_name}},
            {"set_status", {"Success! Both files saved.", "green"}},
            {"show_info",
             {"Optimization Complete",
              "Successfully generated 2 files (" + sample.format + "):\n\n1. Simplified File:\n   " + simplified +
                  "\n\n2. Buffered (5m) File:\n   " + buffered + "\n\n\u2022 Original Vertices: " +
                  sample.original_vertices + "\n\u2022 Simplified Vertices: " + sample.simplified_vertices}},
        };
        // The warning has to come after the summary. Of the samples, lakes.shp to KML is the one
        // with such a text, because its 14 islands are left out.
        if (!sample.check.empty()) expected.push_back({"show_warning", {"Output Check", sample.check}});
        EXPECT_EQ(ui.calls, expected);
    }
}

}  // namespace
}  // namespace tarnquill

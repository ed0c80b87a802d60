// Extreme geometry through whole runs: values at the edge of what doubles, the projection and GEOS can take,
// and sizes far beyond the usual. Each run ends in the summary or in the error box with a message; none hangs.

#include "base/error.h"
#include "base/geometry.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "processing/geometry_rules.h"
#include "processing/run.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::blowup_seconds;
using testing::FakePort;
using testing::processor_seconds;
using testing::processor_seconds_since;
using testing::TempDir;

std::string fsdata(const std::vector<std::vector<std::string>>& outlines) {
    std::string text = "<FSData>";
    for (const std::vector<std::string>& ring : outlines) {
        text += "<Polygon>";
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
            text += "<Vertex lon=\"" + ring[i] + "\" lat=\"" + ring[i + 1] + "\"/>";
        }
        text += "</Polygon>";
    }
    return text + "</FSData>";
}

const std::vector<std::string> lake = {"8", "47.5", "8.002", "47.5", "8.002", "47.5015", "8", "47.5015"};

struct Outcome {
    FakePort::Call last;
    double seconds;  // of processor time
    RunResult::Outcome result;
};

Outcome run_on(const TempDir& dir, const std::string& input, const std::string& format, const std::string& ext,
               const std::string& distance = "5") {
    FakePort ui;
    ui.path = input;
    ui.format = format;
    ui.buffer_text = distance;
    ui.save_answers = {dir.file("simplified" + ext), dir.file("buffered" + ext)};
    const double start = processor_seconds();
    const RunResult result = run_simplification(ui, ui.request());
    return {ui.last(), processor_seconds_since(start), result.outcome};
}

bool succeeded(const Outcome& outcome) { return outcome.result == RunResult::Outcome::saved; }

// The error box of the general failure path with a message of its own after the fixed first line.
bool failed_clearly(const Outcome& outcome) {
    const std::string prefix = "An error occurred:\n";
    return outcome.last.operation == "show_error" && outcome.last.arguments.size() == 2 &&
           outcome.last.arguments[0] == "Execution Error" && outcome.last.arguments[1].rfind(prefix, 0) == 0 &&
           outcome.last.arguments[1].size() > prefix.size() + 10;
}

TEST(HostileGeometry, ExtremeValuesWorkOrFailClearly) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> outlines;
        // "works", "fails" or "either" (left to what GEOS and PROJ make of it)
        const char* expected;
        const char* message_part;
    };
    const Case cases[] = {
        // GEOS's arithmetic overflows near the largest double (simplifying never ended, buffering crashed),
        // so the readers take such polygons as invalid.
        {"coordinates of 1e308",
         {{"1e308", "1e308", "1.5e308", "1e308", "1.5e308", "1.5e308", "1e308", "1.5e308"}},
         "fails",
         "No valid polygon features found in this file."},
        {"coordinates of -1e308 and 1e308",
         {{"-1e308", "-1e308", "1e308", "-1e308", "1e308", "1e308"}},
         "fails",
         "No valid polygon features found in this file."},
        {"coordinates of 1e300", {{"-1e300", "-1e300", "1e300", "-1e300", "1e300", "1e300"}}, "works", ""},
        {"only polygon through NaN",
         {{"8", "47", "nan", "47", "8.01", "47.01"}},
         "fails",
         "No valid polygon features found in this file."},
        {"only polygon through infinity",
         {{"8", "47", "inf", "47", "8.01", "47.01"}},
         "fails",
         "No valid polygon features found in this file."},
        {"polygons through NaN and infinity are dropped, the lake stays",
         {{"8", "47", "NaN", "47", "8.01", "47.01"}, {"8", "-Infinity", "9", "47", "8.01", "47.01"}, lake},
         "works",
         ""},
        {"latitude of exactly 90", {{"8", "89.9", "8.01", "89.9", "8.01", "90"}}, "either", ""},
        {"latitude of exactly -90", {{"8", "-89.9", "8.01", "-90", "8.01", "-89.9"}}, "either", ""},
        {"latitudes of exactly 90 and -90", {{"8", "-90", "9", "-90", "9", "90", "8", "90"}}, "either", ""},
        {"smallest denormals", {{"0", "0", "4.9e-324", "0", "4.9e-324", "4.9e-324"}}, "either", ""},
    };
    for (const Case& c : cases) {
        for (const char* format : {"XML (.xml)", "Shapefile (.shp)"}) {
            const TempDir dir;
            const std::string input = dir.file("in.xml");
            testing::write_file(input, fsdata(c.outlines));
            const std::string ext = std::string(format) == "XML (.xml)" ? ".xml" : ".shp";
            const Outcome outcome = run_on(dir, input, format, ext);
            const std::string what = std::string(c.name) + " to " + format + ": " + outcome.last.operation + " " +
                                     (outcome.last.arguments.empty() ? "" : outcome.last.arguments.back());
            EXPECT_LT(outcome.seconds, blowup_seconds) << what;
            const std::string expected = c.expected;
            if (expected == "works") {
                EXPECT_TRUE(succeeded(outcome)) << what;
            } else if (expected == "fails") {
                EXPECT_TRUE(failed_clearly(outcome)) << what;
                EXPECT_NE(outcome.last.arguments.back().find(c.message_part), std::string::npos) << what;
            } else {
                EXPECT_TRUE(succeeded(outcome) || failed_clearly(outcome)) << what;
            }
        }
    }
}

TEST(HostileGeometry, KmlPolygonsNearTheLargestDoubleAreInvalid) {
    const std::string far = "<Polygon><coordinates>1e308,0 -1e308,0 0,1e308</coordinates></Polygon>";
    const std::string near = "<Polygon><coordinates>1e300,0 -1e300,0 0,1e300</coordinates></Polygon>";
    const std::string hole =
        "<Polygon><coordinates>0,0 9,0 0,9</coordinates><coordinates>1,1 1e308,1 1,2</coordinates>"
        "</Polygon>";
    EXPECT_EQ(read_kml_text("<kml>" + far + near + hole + "</kml>").size(), 1u);
}

// A ring of `count` positions on a circle, as x,y pairs.
Coords circle(double x, double y, double radius, int count) {
    Coords ring;
    ring.reserve(2 * static_cast<std::size_t>(count) + 2);
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        ring.push_back(x + radius * std::cos(a));
        ring.push_back(y + radius * std::sin(a));
    }
    return ring;
}

// A million vertices about 6 mm apart on a lake 1 km across, in metres, as a Shapefile.
TEST(HostileGeometry, AMillionVertices) {
    const TempDir dir;
    Coords ring = circle(900'000, 6'000'000, 1'000, 1'000'000);
    close_ring(ring);
    PolygonList polygons;
    polygons.push_back(make_polygon(std::span<const Coords>(&ring, 1)));
    const std::string input = dir.file("lake.shp");
    write_shp(polygons, input);

    const Outcome outcome = run_on(dir, input, "Shapefile (.shp)", ".shp");
    ASSERT_TRUE(succeeded(outcome)) << outcome.last.arguments.back();
    EXPECT_NE(outcome.last.arguments.back().find("Original Vertices: 1,000,001"), std::string::npos)
        << outcome.last.arguments.back();
    EXPECT_LT(outcome.seconds, blowup_seconds);
}

// A wavy outline from Portugal to the Urals and from Sicily to Lapland, buffered by the largest distance.
TEST(HostileGeometry, LargestBufferOnAContinent) {
    const TempDir dir;
    std::vector<std::string> outline;
    constexpr int count = 8000;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        const double wave = 1.0 + 0.01 * std::sin(40 * a);
        outline.push_back(std::to_string(25.0 + 35.0 * wave * std::cos(a)));
        outline.push_back(std::to_string(53.0 + 17.0 * wave * std::sin(a)));
    }
    const std::string input = dir.file("continent.xml");
    testing::write_file(input, fsdata({outline}));

    const Outcome outcome = run_on(dir, input, "XML (.xml)", ".xml", "200");
    ASSERT_TRUE(succeeded(outcome)) << outcome.last.arguments.back();
    EXPECT_LT(outcome.seconds, blowup_seconds);
    const PolygonList buffered = read_xml(dir.file("buffered.xml"));
    ASSERT_EQ(buffered.size(), 1u);
    const Bounds b = bounds_of(buffered[0].get());
    EXPECT_LT(b.minx, -10.0);
    EXPECT_GT(b.maxy, 70.0);
}

// GEOS reports an exception it caught by a null result and a message to the context's handler; the message is
// what the user gets. (No input was found that makes GEOS throw inside simplifying or buffering: the positions
// that broke them crashed or hung GEOS instead, and the readers now refuse those.)
TEST(HostileGeometry, GeosExceptionsBecomeErrorsWithGeosMessage) {
    const Coords two_positions = {0, 0, 1, 1};
    try {
        adopt(GEOSGeom_createLinearRing_r(geos().handle(), make_coord_seq(two_positions).release()), "Building a ring");
        FAIL() << "GEOS built a ring of two positions";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Building a ring failed: IllegalArgumentException: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace tarnquill

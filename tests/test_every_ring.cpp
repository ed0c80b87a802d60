// Nothing of the water lost without a word: every ring written on request, invalid polygons repaired on
// request, and the Output Check that names whatever the outputs don't hold.

#include "processing/run.h"

#include "child_process.h"
#include "fake_port.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "processing/geometry_rules.h"
#include "processing/polygon_stream.h"
#include "processing/projection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::FakePort;
using testing::TempDir;

// GEOS hands the area back through the pointer, in the square of whatever unit the coordinates
// have. The tests therefore compare ratios of two areas in the same projection instead of absolute
// values.
double area_of(const GEOSGeometry* g) {
    double area = 0;
    GEOSArea_r(geos().handle(), g, &area);
    return area;
}

// Adds the areas one by one, so ground covered by two members counts twice. A matching total alone
// doesn't show that pieces tile a polygon; that takes the comparison with union_of as well.
double total_area(const PolygonList& polygons) {
    double total = 0;
    for (const Geometry& g : polygons) total += area_of(g.get());
    return total;
}

Geometry union_of(const PolygonList& polygons) {
    std::vector<Geometry> copies;
    // The collection takes over the geometries moved into it, while the caller's list is const and
    // still needed afterwards, so clones go in.
    for (const Geometry& g : polygons) copies.push_back(adopt(GEOSGeom_clone_r(geos().handle(), g.get()), "Copying"));
    const Geometry collection = make_collection(GEOS_GEOMETRYCOLLECTION, std::move(copies));
    return adopt(GEOSUnaryUnion_r(geos().handle(), collection.get()), "Joining");
}

// A lake of 600 positions with two islands, and a second lake.
std::string lakes_with_islands_kml() {
    std::string lake = "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>" +
                       testing::ring_coordinates(10.0, 50.0, 0.05, 600, 0.0001) +
                       "</coordinates></LinearRing></outerBoundaryIs>";
    // One island on each side of the lake's middle. They have to stay two separate holes through
    // simplifying and buffering, because the tests count two holes in both outputs.
    for (const double lon : {9.98, 10.02}) {
        lake += "<innerBoundaryIs><LinearRing><coordinates>" + testing::ring_coordinates(lon, 50.0, 0.01, 40) +
                "</coordinates></LinearRing></innerBoundaryIs>";
    }
    lake += "</Polygon></Placemark>";
    // The second lake has no island, so a run that writes outlines alone still gives two polygons.
    return testing::in_kml(lake + testing::kml_polygon(testing::ring_coordinates(10.2, 50.0, 0.01, 30)));
}

// One complete run with a temporary directory of its own, so several runs in a test can use the
// same input name without overwriting each other. The outputs are read through simplified() and
// buffered() while the object is alive.
struct WindowRun {
    TempDir dir;
    FakePort ui;
    RunResult result;

    // The run happens inside the constructor. The port's path, format, options and answers must
    // all be set before request() is called, since the request is built from the port.
    WindowRun(const std::string& input_name, const std::string& content, const std::string& format,
              const std::string& extension, RunOptions options = {}) {
        ui.path = dir.file(input_name);
        testing::write_file(ui.path, content);
        ui.format = format;
        ui.options = options;
        // The answers are in the order simplified, then buffered. Swapping them would make
        // simplified() read the buffered polygons.
        ui.save_answers = {dir.file("simplified" + extension), dir.file("buffered" + extension)};
        result = run_simplification(ui, ui.request());
    }
    std::string simplified() const { return dir.file("simplified" + std::string(ext())); }
    std::string buffered() const { return dir.file("buffered" + std::string(ext())); }
    // Works out the extension from the format again, with .shp for anything that is neither XML
    // nor KML. It must agree with the extension given to the constructor, or simplified() and
    // buffered() name files the run didn't write.
    std::string_view ext() const {
        return ui.format == "XML (.xml)" ? ".xml" : ui.format == "KML (.kml)" ? ".kml" : ".shp";
    }
    // The Output Check's text, or empty.
    std::string check() const {
        // Looks at the port's last call alone, so the warning is found if nothing is shown after
        // it. Empty means that the run ended with some other call.
        const FakePort::Call last = ui.last();
        return last.operation == "show_warning" && last.arguments[0] == "Output Check" ? last.arguments[1] : "";
    }
};

// KML and FSData are read back in longitude and latitude, while the Shapefile outputs are compared
// as they are read. Both sides must be in Web Mercator before areas or shapes can be compared.
PolygonList in_web_mercator(const PolygonList& lon_lat) {
    return project_polygons(lon_lat, Direction::lon_lat_to_web_mercator);
}

// With every ring, KML writes holes as inner boundaries and multi-polygons as multi-geometries that its reader
// reads back; FSData writes pieces of one ring that tile each polygon, whose areas and union are the Shapefile
// output's, which keeps every ring. Without it, both write the outlines and say what they left out.
TEST(EveryRing, TheOutputsHoldWhatTheShapefileHolds) {
    const std::string lakes = lakes_with_islands_kml();
    RunOptions every_ring;
    every_ring.every_ring = true;
    // Run with the default options: the Shapefile output is the reference for the other two and
    // needs no every_ring.
    const WindowRun shapefile("lakes.kml", lakes, "Shapefile (.shp)", ".shp");
    const WindowRun kml("lakes.kml", lakes, "KML (.kml)", ".kml", every_ring);
    const WindowRun fsdata("lakes.kml", lakes, "XML (.xml)", ".xml", every_ring);
    ASSERT_EQ(shapefile.result.outcome, RunResult::Outcome::saved);
    EXPECT_EQ(shapefile.check(), "");
    EXPECT_EQ(kml.check(), "");
    EXPECT_EQ(fsdata.check(), "");
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "simplified");
        const PolygonList whole = read_shp(buffered ? shapefile.buffered() : shapefile.simplified());

        const PolygonList from_kml = in_web_mercator(read_kml(buffered ? kml.buffered() : kml.simplified()));
        // Stops here on a mismatch, because the loop below indexes both lists by the size of one.
        // It also relies on both files keeping the polygons in the same order.
        ASSERT_EQ(from_kml.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(GEOSGetNumInteriorRings_r(geos().handle(), from_kml[i].get()),
                      GEOSGetNumInteriorRings_r(geos().handle(), whole[i].get()));
        }
        // A relative tolerance of one part in a million, as these coordinates have gone to
        // longitude and latitude and back.
        EXPECT_NEAR(total_area(from_kml) / total_area(whole), 1.0, 1e-6);

        const PolygonList pieces = in_web_mercator(read_xml(buffered ? fsdata.buffered() : fsdata.simplified()));
        // A lake with islands can't be written as a single ring without losing them, so there must
        // be more pieces than polygons.
        EXPECT_GT(pieces.size(), whole.size());
        for (const Geometry& piece : pieces) {
            EXPECT_TRUE(is_valid(piece.get()));
            EXPECT_EQ(GEOSGetNumInteriorRings_r(geos().handle(), piece.get()), 0);
        }
        // The sum and the union catch different errors. For a polygon of area 100, pieces of 60
        // and 50 that overlap by 10 have the right union but sum to 110; pieces of 60 and 40 with
        // one in the wrong place sum to 100 but fail the union.
        EXPECT_NEAR(total_area(pieces) / total_area(whole), 1.0, 1e-6);
        const Geometry joined = union_of(pieces);
        const Geometry all = union_of(whole);
        // The symmetric difference holds what lies in one union and not in the other, so gaps and
        // surplus both add to its area.
        const Geometry difference = adopt(GEOSSymDifference_r(geos().handle(), joined.get(), all.get()), "Comparing");
        EXPECT_LT(area_of(difference.get()) / area_of(all.get()), 1e-6);
    }

    const WindowRun outlines("lakes.kml", lakes, "XML (.xml)", ".xml");
    // Two outlines, one for each lake; the two holes named below both belong to the first lake.
    EXPECT_EQ(read_xml(outlines.simplified()).size(), 2u);
    EXPECT_NE(outlines.check().find("Simplified File: 2 holes; Buffered File: 2 holes."), std::string::npos)
        << outlines.check();
}

// A multi-polygon comes out of KML as one placemark's multi-geometry, and out of FSData as its members; the summary
// says what was cut, for both reasons in one line.
TEST(EveryRing, MultiPolygonsAndTheVertexLimit) {
    const TempDir dir;
    PolygonList parts;
    // One multi-polygon of two separate squares. The first has 5 positions in its outline and 5 in
    // its island, the second has 5.
    parts.push_back(testing::from_wkt(
        "MULTIPOLYGON (((10 50, 10.01 50, 10.01 50.01, 10 50.01, 10 50), (10.004 50.004, 10.006 50.004, "
        "10.006 50.006, 10.004 50.006, 10.004 50.004)), ((10.02 50, 10.03 50, 10.03 50.01, 10.02 50.01, 10.02 50)))"));
    const std::string input = dir.file("parts.shp");
    write_shp(parts, input);
    for (const bool limited : {false, true}) {
        RunOptions options;
        options.every_ring = true;
        // Eight lies between the 5 positions of the plain square and the 10 of the square with its
        // island, so the latter must be cut. Without the limit, max_vertices keeps its default.
        if (limited) options.max_vertices = 8;
        for (const char* format : {"KML (.kml)", "XML (.xml)"}) {
            SCOPED_TRACE(std::string(format) + (limited ? ", at most 8 vertices" : ""));
            FakePort ui;
            ui.path = input;
            ui.format = format;
            ui.options = options;
            const std::string ext = format[0] == 'K' ? ".kml" : ".xml";
            // Both passes of the outer loop use the same names, so each file has to be read before
            // the next run in that format.
            ui.save_answers = {dir.file("s" + ext), dir.file("b" + ext)};
            const RunResult result = run_simplification(ui, ui.request());
            ASSERT_EQ(result.outcome, RunResult::Outcome::saved) << ui.last().arguments.back();
            // Taken after the outcome is asserted, since it is the saved run whose last call
            // carries the summary as its second argument.
            const std::string summary = ui.last().arguments[1];
            if (ext == ".kml" && !limited) {
                const std::string text = testing::read_file(dir.file("s.kml"));
                EXPECT_NE(text.find("<Placemark><MultiGeometry><Polygon><outerBoundaryIs>"), std::string::npos);
                EXPECT_NE(text.find("</LinearRing></outerBoundaryIs><innerBoundaryIs><LinearRing><coordinates>"),
                          std::string::npos);
                // The reader gives the members of a multi-geometry as separate polygons, hence two
                // from one placemark.
                EXPECT_EQ(read_kml(dir.file("s.kml")).size(), 2u);
                EXPECT_EQ(summary.find("Cut"), std::string::npos) << summary;
            } else if (ext == ".kml") {
                // Every ring counts against the limit: the square with its island has ten positions.
                EXPECT_NE(summary.find("\n\u2022 Cut at 8 vertices: 1 simplified polygon into "), std::string::npos)
                    << summary;
            } else {
                const PolygonList pieces = read_xml(dir.file("s.xml"));
                // The square with the island needs at least two pieces of one ring, and the plain
                // square adds one: 2 + 1 = 3.
                EXPECT_GE(pieces.size(), 3u);
                for (const Geometry& piece : pieces) {
                    if (limited) {
                        EXPECT_LE(fn_vertex_count(piece.get()), 8);
                    }
                }
                // The expected text stops after "into ", which leaves the number of pieces open.
                EXPECT_NE(summary.find(limited ? "\n\u2022 Cut to one ring each, of at most 8 vertices: 1 simplified "
                                                 "polygon into "
                                               : "\n\u2022 Cut to one ring each: 1 simplified polygon into "),
                          std::string::npos)
                    << summary;
            }
        }
    }
}

// A lake whose shore touches itself at a point, as where an island touches the shore, is invalid: left out and
// named without repair, kept with it, valid and with the area make-valid gives.
TEST(Repair, KeepsWhatWouldBeLeftOut) {
    // The shore reaches 10.01 50.02, goes round a triangle and comes back to the same point. In
    // square degrees the square is 0.0004 and the triangle 0.00005, which leaves 0.00035 of water.
    // The KML below repeats the same positions, and the two must stay alike for the areas to
    // match.
    const std::string touching =
        "10 50, 10.02 50, 10.02 50.02, 10.01 50.02, 10.015 50.01, 10.005 50.01, 10.01 50.02, "
        "10 50.02, 10 50";
    const std::string kml = testing::in_kml(
        testing::kml_polygon(testing::ring_coordinates(11.0, 50.0, 0.01, 30)) +
        testing::kml_polygon(
            "10,50 10.02,50 10.02,50.02 10.01,50.02 10.015,50.01 10.005,50.01 10.01,50.02 10,50.02 10,50"));
    // Checks the premise: if GEOS took this ring as valid, the rest of the test would show nothing
    // about repair.
    ASSERT_FALSE(is_valid(testing::from_wkt("POLYGON ((" + touching + "))").get()));
    const WindowRun plain("shores.kml", kml, "XML (.xml)", ".xml");
    EXPECT_EQ(read_xml(plain.simplified()).size(), 1u);
    EXPECT_EQ(plain.check(),
              "Not everything of the input is in the outputs as they are:\n\n\u2022 1 invalid polygon "
              "was left out (Polygon element 2). Tick \"Repair invalid polygons\" and process again "
              "to keep them.");

    RunOptions repair;
    repair.repair = true;
    // Shapefile output, so that the area can be compared with the expected one without projecting
    // it back.
    const WindowRun repaired_run("shores.kml", kml, "Shapefile (.shp)", ".shp", repair);
    EXPECT_EQ(repaired_run.check(), "");
    const PolygonList kept = read_shp(repaired_run.simplified());
    // Must hold before kept[1], the repaired shore, is read below.
    ASSERT_EQ(kept.size(), 2u);
    for (const Geometry& g : kept) EXPECT_TRUE(is_valid(g.get()));
    // Projected first and repaired afterwards, to compare in the output's coordinates. The
    // projected list is a temporary that lives to the end of this statement, so the pointer taken
    // from its front is still good while repaired() uses it.
    const Geometry expected = repaired(in_web_mercator([&] {
                                           PolygonList one;
                                           one.push_back(testing::from_wkt("POLYGON ((" + touching + "))"));
                                           return one;
                                       }())
                                           .front()
                                           .get());
    ASSERT_TRUE(expected);
    EXPECT_NEAR(area_of(kept[1].get()) / area_of(expected.get()), 1.0, 1e-6);
}

// Every kind of loss, with the file's numbers of its features: the empty Polygon element, the one whose
// coordinates can't be read, the invalid one; the islands of the lake; and the first few numbers of many.
TEST(OutputCheck, NamesEveryKindOfLossWithTheFilesNumbers) {
    // The two diagonals cross at 10.005,50.005, which makes the ring invalid.
    const std::string figure_eight = "10,50 10.01,50.01 10.01,50 10,50.01 10,50";
    // The elements are numbered as they stand in the file, including those left out: 1 is empty, 2
    // unreadable, 3 a figure eight and 4 the lake with its island.
    std::string placemarks = "<Placemark><Polygon></Polygon></Placemark>" + testing::kml_polygon("a,b c,d e,f g,h") +
                             testing::kml_polygon(figure_eight) +
                             testing::kml_polygon(testing::ring_coordinates(10.0, 50.0, 0.05, 60),
                                                  testing::ring_coordinates(10.0, 50.0, 0.01, 20));
    // Seven more make elements 5 to 11, so eight are invalid: 3 and 5 to 11. The message names the
    // first five and counts 9, 10 and 11 as "3 more".
    for (int k = 0; k < 7; ++k) placemarks += testing::kml_polygon(figure_eight);
    const WindowRun run("lakes.kml", testing::in_kml(placemarks), "XML (.xml)", ".xml");
    // Leaving features out is reported but doesn't fail the run.
    ASSERT_EQ(run.result.outcome, RunResult::Outcome::saved);
    EXPECT_EQ(run.check(),
              "Not everything of the input is in the outputs as they are:\n\n"
              "\u2022 8 invalid polygons were left out (Polygon elements 3, 5, 6, 7, 8 and 3 more). Tick \"Repair "
              "invalid polygons\" and process again to keep them.\n"
              "\u2022 1 feature with coordinates that can't be read was left out (Polygon element 2).\n"
              "\u2022 1 feature holds no polygon (Polygon element 1).\n"
              "\u2022 Holes (islands) and further parts of multi-polygons are not written: Simplified File: 1 hole; "
              "Buffered File: 1 hole. Tick \"Keep islands and all parts\" and process again to write them.");
}

#ifndef _WIN32
// The command line says the same on standard error, names the flags, and gives the command that adds them; run as
// it stands, that command leaves nothing out.
TEST(OutputCheck, TheCommandLineNamesTheFlagsAndTheCommand) {
    const TempDir dir;
    const std::string input = dir.file("lakes.kml");
    testing::write_file(input, testing::in_kml(testing::kml_polygon("10,50 10.01,50.01 10.01,50 10,50.01 10,50") +
                                               testing::kml_polygon(testing::ring_coordinates(10.0, 50.0, 0.05, 60),
                                                                    testing::ring_coordinates(10.0, 50.0, 0.01, 20))));
    // Even with --quiet the warning goes to standard error, and the status stays 0.
    const testing::Finished warned = testing::run_cli({"--format", "xml", "--quiet", input});
    EXPECT_EQ(warned.status, 0);
    // The suggested command spells out the distance, though the first run didn't give one, and
    // adds --overwrite because that run's outputs already exist. The paths stand in it unquoted,
    // so the test counts on paths the shell takes as single words.
    const std::string command =
        std::string(TARNQUILL_CLI) + " --format xml --distance 5 --every-ring --repair " + "--overwrite " + input;
    EXPECT_EQ(warned.err, input +
                              ": Not everything of the input is in the outputs as they are:\n\n"
                              "\u2022 1 invalid polygon was left out (Polygon element 1). Give --repair to keep them.\n"
                              "\u2022 Holes (islands) and further parts of multi-polygons are not written: Simplified "
                              "File: 1 hole; Buffered File: 1 hole. Give --every-ring to write them.\n\n"
                              "To do so, run it again as:\n   " +
                              command + "\n");
    // The shell gets the command as one string, as a user would paste it. --quiet is added so that
    // standard error stays empty unless something is still left out.
    const testing::Finished again = testing::Cli({"-c", command + " --quiet"}, {}, "/bin/sh").finish();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
}
#endif

}  // namespace
}  // namespace tarnquill

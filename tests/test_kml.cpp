/*
 * Checks how KML is read, how it is written, how coordinates become text, and the whole
 * simplification run from one file format to the other. Reading tests put a document in a
 * temporary folder, load it and compare the polygons as WKT. Writing tests compare the bytes of
 * the file, built up from the same number text that the formatting tests check on its own against
 * the standard library. The run tests drive the program through a fake user interface, look at the
 * last calls it recorded, then load the saved files again. Tests share only constants and helpers,
 * so they can run in any order.
 */
#include "formats/kml.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/platform.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "formats/outlines.h"
#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarnquill::testing {
namespace {

// The formatter fills a caller's buffer and returns the length used, which becomes the string's
// length here. No terminating zero is relied on.
std::string shortest(double v) {
    std::array<char, shortest_number_capacity> text{};
    return std::string(text.data(), format_shortest_number(v, text));
}

// Comparing text keeps the order of polygons, of rings and of positions within a ring, and a
// failed comparison prints something readable instead of pointers.
std::vector<std::string> wkt_of(const PolygonList& polygons) {
    std::vector<std::string> wkt;
    for (const Geometry& g : polygons) wkt.push_back(to_wkt(g.get()));
    return wkt;
}

// Goes through a real file because read_kml takes a path. The name is fixed, so a second call with
// the same folder replaces the first document.
PolygonList parse_kml_document(const TempDir& dir, const std::string& document) {
    const std::string path = dir.file("input.kml");
    write_file(path, document);
    return read_kml(path);
}

// Five tuples with the first repeated at the end, so the ring is already closed. Cases that leave
// out the last tuple expect the same WKT, which shows that the reader closes the ring itself.
const std::string square = "0,0 4,0 4,4 0,4 0,0";
const std::string square_wkt = "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0))";
const std::string hole = "1,1 2,1 2,2 1,2 1,1";
const std::string square_with_hole_wkt = "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 2, 1 1))";

struct ReadCase {
    std::string name;
    std::string document;
    std::vector<std::string> wkt;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReadCase. Without it a failure would dump the bytes of the struct instead of the case's name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

// Vector equality checks the number and the order of the polygons as well as their text, so an
// extra polygon fails a case just as a missing one does.
TEST_P(ReadTable, GivesThePolygonsOfTheFile) {
    const TempDir dir;
    EXPECT_EQ(wkt_of(parse_kml_document(dir, GetParam().document)), GetParam().wkt);
}

// In BadTuplesSkippedOneByOne the pieces "7", "abc,1", "1,,1" and ",3" go and 0,0 4,0 4,4 0,4
// stay, which close to the square. In TupleSplitAcrossTextPieces the CDATA section and the
// character references for comma and space join up to "0,0 4,0 4,4 0,4 0,0". In NumberTextForms
// "4_0e-1" is 40e-1, so 4. In OnlyTextBeforeTheFirstChildIsARing the text stops at "0,", a bad
// tuple, so three positions remain and closing makes four. The lambda turns the name into part of
// the test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Kml, ReadTable,
    ::testing::Values(
        ReadCase{"AltitudeDropped",
                 in_kml(kml_polygon("12.5,47.1,300 13,47.1,300 13,47.6,300 12.5,47.1,300")),
                 {"POLYGON ((12.5 47.1, 13 47.1, 13 47.6, 12.5 47.1))"}},
        ReadCase{"BadTuplesSkippedOneByOne", in_kml(kml_polygon("0,0 7 4,0 abc,1 4,4 1,,1 ,3 0,4")), {square_wkt}},
        ReadCase{"RingOfOnlyBadTuplesLeftOutSoTheNextIsTheExterior",
                 in_kml(kml_polygon("abc,1 7 x,y,z", square)),
                 {square_wkt}},
        ReadCase{"EmptyOrMissingCoordinatesGiveNothing",
                 in_kml("<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates> \n </coordinates>"
                        "</LinearRing></outerBoundaryIs></Polygon></Placemark><Placemark><Polygon/></Placemark>" +
                        kml_polygon(square)),
                 {square_wkt}},
        ReadCase{"UnprefixedNamesInNoNamespace",
                 "<kml><Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>" + square +
                     "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></kml>",
                 {square_wkt}},
        ReadCase{"PrefixedNames",
                 "<k:kml xmlns:k=\"http://www.opengis.net/kml/2.2\"><k:Placemark><k:Polygon><k:outerBoundaryIs>"
                 "<k:LinearRing><k:coordinates>" +
                     square + "</k:coordinates></k:LinearRing></k:outerBoundaryIs></k:Polygon></k:Placemark></k:kml>",
                 {square_wkt}},
        ReadCase{"NamesMatchedByTheirEndingInAnyNamespace",
                 "<data xmlns=\"urn:example\"><WaterPolygon><ring_coordinates>" + square +
                     "</ring_coordinates></WaterPolygon></data>",
                 {square_wkt}},
        ReadCase{
            "OddWhiteSpaceBetweenTuples", in_kml(kml_polygon("\n\t\t0,0\t4,0\n\n4,4    0,4\r\n0,0 \n")), {square_wkt}},
        ReadCase{
            "TupleSplitAcrossTextPieces", in_kml(kml_polygon("0,0 4<![CDATA[,0 4,]]>4 0&#44;4&#32;0,0")), {square_wkt}},
        ReadCase{"NumberTextForms", in_kml(kml_polygon("+0,0 4e0,0 4.,4 .0,4_0e-1")), {square_wkt}},
        ReadCase{"HoleRead", in_kml(kml_polygon(square, hole)), {square_with_hole_wkt}},
        ReadCase{"BoundaryKindPlaysNoPartOnlyOrder",
                 in_kml("<Placemark><Polygon><innerBoundaryIs><LinearRing><coordinates>" + square +
                        "</coordinates></LinearRing></innerBoundaryIs><outerBoundaryIs><LinearRing><coordinates>" +
                        hole + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>"),
                 {square_with_hole_wkt}},
        ReadCase{"MultiGeometryGivesOnePolygonEach",
                 in_kml("<Placemark><MultiGeometry><Polygon><outerBoundaryIs><LinearRing><coordinates>" + square +
                        "</coordinates></LinearRing></outerBoundaryIs></Polygon><Polygon><outerBoundaryIs>"
                        "<LinearRing><coordinates>10,0 11,0 11,1 10,0</coordinates></LinearRing></outerBoundaryIs>"
                        "</Polygon></MultiGeometry></Placemark>"),
                 {square_wkt, "POLYGON ((10 0, 11 0, 11 1, 10 0))"}},
        ReadCase{"NestedPolygonElementCountsForBoth",
                 in_kml("<Polygon><outerBoundaryIs><LinearRing><coordinates>" + square +
                        "</coordinates></LinearRing></outerBoundaryIs><Polygon><outerBoundaryIs><LinearRing>"
                        "<coordinates>" +
                        hole + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Polygon>"),
                 {square_with_hole_wkt, "POLYGON ((1 1, 2 1, 2 2, 1 2, 1 1))"}},
        ReadCase{"OnlyTextBeforeTheFirstChildIsARing",
                 in_kml(kml_polygon("0,0 4,0 4,4 0,<b>9,9 8,8</b>4 5,5")),
                 {"POLYGON ((0 0, 4 0, 4 4, 0 0))"}},
        ReadCase{"InvalidPolygonDroppedSilently",
                 in_kml(kml_polygon("0,0 2,2 2,0 0,2 0,0") + kml_polygon(square)),
                 {square_wkt}},
        ReadCase{"CoordinatesOutsidePolygonsIgnored",
                 in_kml("<Placemark><LineString><coordinates>0,0 1,1</coordinates></LineString></Placemark>"
                        "<Placemark><Point><coordinates>3,3</coordinates></Point></Placemark>" +
                        kml_polygon(square)),
                 {square_wkt}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The expected list fixes the document order of three polygons and the hole of the first one.
// Anything else in the fixture must add no polygon.
TEST(KmlReadFile, GoogleEarthExportPassesWithStylesFoldersAndExtensions) {
    EXPECT_EQ(wkt_of(read_kml(fixture("kml/google_earth_export.kml"))),
              (std::vector<std::string>{
                  "POLYGON ((8.54 47.36, 8.544 47.36, 8.544 47.363, 8.54 47.363, 8.54 47.36), "
                  "(8.541 47.361, 8.542 47.361, 8.542 47.362, 8.541 47.362, 8.541 47.361))",
                  "POLYGON ((8.55 47.37, 8.551 47.37, 8.551 47.371, 8.55 47.37))",
                  "POLYGON ((8.56 47.37, 8.561 47.37, 8.561 47.371, 8.56 47.37))",
              }));
}

// The entity points at a file holding a good ring, so loading it would put the square first in the
// result. Left unloaded, the first polygon has no positions and drops out, while the second shows
// that parsing carries on past the reference.
TEST(KmlReadFile, ExternalEntitiesAreNeverLoaded) {
    const TempDir dir;
    write_file(dir.file("ring.txt"), square);
    const std::string document = "<!DOCTYPE kml [<!ENTITY ring SYSTEM \"" + dir.file("ring.txt") + "\">]>" +
                                 in_kml(kml_polygon("&ring;") + kml_polygon("10,0 11,0 11,1 10,0"));
    EXPECT_EQ(wkt_of(parse_kml_document(dir, document)),
              std::vector<std::string>{"POLYGON ((10 0, 11 0, 11 1, 10 0))"});
}

// One ring of 200,000 tuples on a single line, long enough to cross the reader's chunk boundary inside a
// tuple; every position must come through exactly.
TEST(KmlReadFile, EnormousSingleLineOfCoordinates) {
    constexpr int count = 200000;
    Coords expected;
    std::string text;
    std::array<char, shortest_number_capacity> number{};
    // Tuple 0 has angle 0 and so starts at about 8.51,47.3. The expected values are stored before
    // they are formatted, so the text is made from the very doubles compared at the end.
    for (int i = 0; i < count; ++i) {
        const double angle = 2.0 * std::numbers::pi * i / count;
        expected.push_back(8.5 + 0.01 * std::cos(angle));
        expected.push_back(47.3 + 0.01 * std::sin(angle));
        // The longitude is the last but one number at this point, as the latitude was pushed after
        // it. One buffer serves both numbers because append copies the characters before the next
        // call overwrites them.
        text.append(number.data(), format_shortest_number(expected[expected.size() - 2], number));
        text += ',';
        text.append(number.data(), format_shortest_number(expected.back(), number));
        // The altitude makes each tuple longer and must be dropped again; the space is what
        // separates it from the next tuple.
        text += ",412.5 ";
    }
    // The text doesn't repeat its first tuple, so the reader has to close the ring, and the
    // expected ring is closed by hand to match.
    expected.push_back(expected[0]);
    expected.push_back(expected[1]);
    const TempDir dir;
    const PolygonList polygons = parse_kml_document(dir, in_kml(kml_polygon(text)));
    ASSERT_EQ(polygons.size(), 1u);
    // Exact equality of doubles is fair here because the shortest text of a double reads back as
    // that same double.
    EXPECT_EQ(outline_ring(polygons[0].get()), expected);
}

struct BadCase {
    std::string name;
    std::string document;
    // Each part must occur somewhere in the message. The rest of the wording stays free, so a case
    // can pin a line number without repeating the full text.
    std::vector<std::string> message_parts;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInputTable : public ::testing::TestWithParam<BadCase> {};

// An exception of another type than Error isn't caught here and fails the test too, so the table
// also fixes the type of the error.
TEST_P(BadInputTable, FailsTheLoadWithAClearMessage) {
    const TempDir dir;
    try {
        parse_kml_document(dir, GetParam().document);
        // FAIL records the failure and returns from the test; it is reached when the load accepted
        // the document.
        FAIL() << "no error";
    } catch (const Error& e) {
        for (const std::string& part : GetParam().message_parts)
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kml, BadInputTable,
    ::testing::Values(BadCase{"NotXml", "lake outline\n", {"XML error", "line 1, column 1", "syntax error"}},
                      BadCase{"Truncated",
                              "<kml>\n<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 4,0",
                              {"XML error", "line 2", "no element found"}},
                      BadCase{"RingTooShortOnceClosed",
                              "<kml>\n<Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 4,4</coordinates>"
                              "</LinearRing></outerBoundaryIs></Polygon></kml>",
                              {"polygon ending at line 2", "A ring has 3 positions once closed"}}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// The line end after the declaration is the platform's own, so the expected bytes differ between
// systems just as the written file does.
std::string expected_file(const std::string& tree) {
    return "<?xml version='1.0' encoding='utf-8'?>" + std::string(platform::line_end) + tree;
}

// Exact bytes: one placemark per geometry with its outline ring only, the tree on the line after the
// declaration and nothing after it.
TEST(KmlWrite, WritesOutlineRingsAsExactBytes) {
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON ((8 47.5, 9 47.5, 9 48, 8 47.5), (8.6 47.6, 8.8 47.6, 8.8 47.8, 8.6 47.6))"));
    // Only the first member's ring appears in the expected text, and the hole of the polygon
    // before is missing as well. The empty polygon after it still gets a placemark, with an empty
    // coordinates element.
    polygons.push_back(from_wkt("MULTIPOLYGON (((-0.5 50, 11 50, 11 51, -0.5 50)), ((20 60, 21 60, 21 61, 20 60)))"));
    polygons.push_back(from_wkt("POLYGON EMPTY"));
    const TempDir dir;
    const std::string path = dir.file("out.kml");
    // The old file is far longer than the new one. Writing over its start without replacing or
    // cutting it would leave a tail of x characters, which the byte comparison would show.
    write_file(path, std::string(100000, 'x'));

    write_kml(polygons, path);

    const std::string open = "<Placemark><Polygon><outerBoundaryIs><LinearRing>";
    const std::string close = "</LinearRing></outerBoundaryIs></Polygon></Placemark>";
    EXPECT_EQ(read_file(path),
              expected_file("<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>" + open +
                            "<coordinates>8.0,47.5,0 9.0,47.5,0 9.0,48.0,0 8.0,47.5,0</coordinates>" + close + open +
                            "<coordinates>-0.5,50.0,0 11.0,50.0,0 11.0,51.0,0 -0.5,50.0,0</coordinates>" + close +
                            open + "<coordinates />" + close + "</Document></kml>"));
}

// The Placemark's text for any doubles, the ones of no length in particular among them: each position as the
// number texts and ",0" after them, whatever room the numbers take; a ring in parts gives the same.
TEST(KmlWrite, PlacemarkTextHoldsTheShortestNumbers) {
    // The seed is fixed, and the standard defines this generator's sequence, so a failing ring
    // comes back on the next run.
    std::mt19937_64 random(20261217);
    const double specials[] = {0.0,
                               -0.0,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               1e15,
                               1e-5};
    for (int ring_size : {0, 1, 2, 7, 500}) {
        Coords ring;
        for (int i = 0; i < 2 * ring_size; ++i) {
            const std::uint64_t pick = random() % 4;
            // A quarter of the numbers are the special values, a quarter are raw bit patterns,
            // which can be NaN or huge, and half are whole degrees from -180 to 179 divided by a
            // power of two. A draw of 181 at i = 3 gives 1 / 8 = 0.125.
            ring.push_back(pick == 0   ? specials[random() % std::size(specials)]
                           : pick == 1 ? std::bit_cast<double>(random())
                                       : std::ldexp(static_cast<double>(random() % 360) - 180.0, -(i % 30)));
        }
        // The starting text shows that the function appends and leaves what is already there
        // alone.
        std::string text = "prefix";
        append_kml_placemark(text, ring, {});
        std::string coordinates;
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
            if (i > 0) coordinates += ' ';
            coordinates += shortest(ring[i]) + "," + shortest(ring[i + 1]) + ",0";
        }
        EXPECT_EQ(text, "prefix<Placemark><Polygon><outerBoundaryIs><LinearRing>" +
                            (ring.empty() ? "<coordinates />" : "<coordinates>" + coordinates + "</coordinates>") +
                            "</LinearRing></outerBoundaryIs></Polygon></Placemark>")
            << ring_size;
        // Cuts count positions, not numbers, and two numbers make a position.
        const std::size_t n = ring.size() / 2;
        for (const std::vector<std::size_t>& cuts :
             std::vector<std::vector<std::size_t>>{{1}, {n - 1}, {n / 3, 2 * n / 3}, {1, 2, 3, 4}}) {
            // Skips cuts that don't fall strictly inside the ring. With n = 7 the lists are 1,
            // then 6, then 2 and 4, then 1 to 4, and each is used. With n = 2 the last two are
            // skipped. With n = 0 the unsigned n - 1 wraps to a huge value, which the test against
            // n also rejects.
            if (cuts.front() == 0 || cuts.back() >= n || !std::is_sorted(cuts.begin(), cuts.end())) continue;
            EXPECT_EQ("prefix" + testing::appended_in_parts(ring, cuts, append_kml_placemark), text)
                << ring_size << " " << cuts.size();
        }
    }
}

// Outlines long enough to go out in parts, between short ones, converted on the way: the file holds each
// placemark as one text, and a position that fails to convert names its polygon.
TEST(KmlWrite, LongOutlinesGoOutWhole) {
    PolygonList polygons;
    std::vector<Coords> rings;
    for (int lake = 0; lake < 6; ++lake) {
        // Lakes 0, 2 and 4 get 10 positions. Lakes 1, 3 and 5 get three part lengths plus 1000,
        // 3000 and 5000, so they need several parts and have different lengths.
        const int positions = lake % 2 == 0 ? 10 : 3 * static_cast<int>(ring_part_positions) + 1000 * lake;
        Coords& ring = rings.emplace_back();
        for (int i = 0; i < positions; ++i) {
            const double a = 2 * std::numbers::pi * i / positions;
            // Each lake is a circle of radius 100 centred at x = 1000 * lake, so a ring written
            // under the wrong lake would show in the numbers.
            ring.insert(ring.end(), {1000 * lake + 100 * std::cos(a), 100 * std::sin(a)});
        }
        close_ring(ring);
        polygons.push_back(make_polygon(std::span<const Coords>(&ring, 1)));
    }
    // Each number is converted from its own value and the polygon's index alone, so converting a
    // ring in parts or as a whole gives the same doubles. The expected text below depends on that.
    const RingConversion convert = [](Coords& xy, std::size_t polygon) {
        for (double& v : xy) {
            // Can't trigger in the first write, where the indexes run from 0 to 5.
            if (polygon == 9 && v < -99.999) throw Error("polygon 9");
            v = v / 1024 + static_cast<double>(polygon);
        }
    };
    const TempDir dir;
    const std::string path = dir.file("out.kml");
    auto writer = open_kml_writer(path);
    // The steps go in this order: the content, then finish for the end of the document, then
    // commit. The file at the path is read only after commit.
    writer->write(polygons, convert);
    writer->finish();
    writer->commit();
    std::string placemarks;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        // Builds each expected placemark from the whole ring in one go, so the comparison covers
        // the joins between the parts the writer makes.
        Coords expected = outline_ring(polygons[i].get());
        convert(expected, i);
        append_kml_placemark(placemarks, expected, {});
    }
    EXPECT_EQ(read_file(path), expected_file("<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>" + placemarks +
                                             "</Document></kml>"));

    auto failing = open_kml_writer(dir.file("failing.kml"));
    try {
        // Adding 6 turns polygon 3 into 9. That is one of the long rings, and its y falls below
        // -99.999 about three quarters of the way round, so the failure comes after many positions
        // have already been converted. This writer is never finished or committed.
        failing->write(polygons, [&](Coords& xy, std::size_t polygon) { convert(xy, polygon + 6); });
        FAIL() << "no failure";
    } catch (const Error& e) {
        // The whole message must match, so the writer has to pass the converter's error on without
        // wrapping it.
        EXPECT_STREQ(e.what(), "polygon 9");
    }
}

// Compact polygons give the file their geometries give, through one writer two lists at a time: the outline
// is the first member's exterior ring, none for an empty polygon or one whose first member is empty, and a
// long ring still goes out in parts.
TEST(KmlWrite, CompactPolygonsWriteTheBytesOfTheirGeometries) {
    // Builds the same list afresh on each call, because the first one is split by moving
    // geometries out of it. The six entries cover a hole, two members, two kinds of empty shape,
    // an empty first member and a ring of more than three part lengths.
    const auto make_polygons = [] {
        PolygonList polygons;
        for (const char* wkt :
             {"POLYGON ((8 47.5, 9 47.5, 9 48, 8 47.5), (8.6 47.6, 8.8 47.6, 8.8 47.8, 8.6 47.6))",
              "MULTIPOLYGON (((-0.5 50, 11 50, 11 51, -0.5 50)), ((20 60, 21 60, 21 61, 20 60)))", "POLYGON EMPTY",
              "MULTIPOLYGON EMPTY", "MULTIPOLYGON (EMPTY, ((20 60, 21 60, 21 61, 20 60)))"}) {
            polygons.push_back(from_wkt(wkt));
        }
        Coords ring;
        const int positions = 3 * static_cast<int>(ring_part_positions) + 17;
        for (int i = 0; i < positions; ++i) {
            const double a = 2 * std::numbers::pi * i / positions;
            ring.insert(ring.end(), {100 * std::cos(a), 100 * std::sin(a)});
        }
        close_ring(ring);
        polygons.push_back(make_polygon(std::span<const Coords>(&ring, 1)));
        return polygons;
    };
    const RingConversion convert = [](Coords& xy, std::size_t polygon) {
        for (double& v : xy) v = v / 1024 + static_cast<double>(polygon);
    };
    const TempDir dir;
    PolygonList first = make_polygons();
    PolygonList second;
    // The last three geometries move to the second list, and the resize then removes the
    // moved-from entries they leave behind, so nothing hollow reaches the writer.
    std::move(first.begin() + 3, first.end(), std::back_inserter(second));
    first.resize(3);
    auto geometries = open_kml_writer(dir.file("geometries.kml"));
    geometries->write(first, convert);
    geometries->write(second, convert);
    geometries->finish();
    geometries->commit();

    std::vector<CompactPolygon> compact;
    for (const Geometry& g : make_polygons()) compact.push_back(compact_of(g.get()));
    auto compacts = open_kml_writer(dir.file("compact.kml"));
    // Split after three like the geometry lists, so both writers get the same polygons in the same
    // two calls.
    compacts->write(std::span<const CompactPolygon>(compact).first(3), convert);
    compacts->write(std::span<const CompactPolygon>(compact).subspan(3), convert);
    compacts->finish();
    compacts->commit();

    const std::string expected = read_file(dir.file("geometries.kml"));
    EXPECT_EQ(read_file(dir.file("compact.kml")), expected);
    // Two files could agree and both be wrong, so the empty outlines are counted as well. The
    // three are the empty polygon, the empty multipolygon and the multipolygon whose first member
    // is empty, although its second member has a ring.
    std::size_t without_outline = 0;
    for (std::size_t at = expected.find("<coordinates />"); at != std::string::npos;
         at = expected.find("<coordinates />", at + 1)) {
        ++without_outline;
    }
    EXPECT_EQ(without_outline, 3u);
}

// With nothing to write the Document element closes itself instead of getting a separate end tag,
// so the opening tag can't be written before it is known whether a placemark follows.
TEST(KmlWrite, EmptyListGivesAnEmptyDocument) {
    const TempDir dir;
    const std::string path = dir.file("out.kml");
    write_kml({}, path);
    EXPECT_EQ(read_file(path), expected_file("<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document /></kml>"));
}

// The values need up to 17 digits: 48.000000000000014 lies two steps of a double above 48, so a
// writer that rounded to fewer places would merge the two and the exact comparison would fail.
TEST(KmlWrite, WrittenFileReadsBack) {
    PolygonList polygons;
    polygons.push_back(
        from_wkt("POLYGON ((8.123456789012345 47.1, 9 47.1, 9 48.000000000000014, 8.123456789012345 47.1))"));
    const TempDir dir;
    const std::string path = dir.file("out.kml");
    write_kml(polygons, path);
    const PolygonList back = read_kml(path);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(outline_ring(back[0].get()), outline_ring(polygons[0].get()));
}

#ifndef _WIN32
// A file size limit makes the write fail part-way; the target keeps its old content and no temporary file
// is left. Run in a child process so the limit ends with it (Windows has neither such a limit nor fork).
TEST(KmlWriteDeathTest, FailedWriteLeavesTheTargetUntouched) {
    const TempDir dir;
    const std::string path = dir.file("out.kml");
    const std::string old_content = "old content";
    write_file(path, old_content);
    std::string ring = "POLYGON ((0 0";
    // Positions run 1.125 1.5, then 2.125 0.5, then 3.125 1.5 and so on, 4999 of them between the
    // two 0 0 ends. Their text is many times longer than the 4096 bytes allowed below.
    for (int i = 1; i < 5000; ++i) ring += ", " + std::to_string(i) + ".125 " + std::to_string(i % 2) + ".5";
    PolygonList polygons;
    polygons.push_back(from_wkt(ring + ", 0 0))"));

    const auto write_under_limit = [&] {
        // Passing the size limit raises SIGXFSZ, which ends the process by default. Ignoring it
        // lets the write call fail with an error instead, which is the case under test.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        try {
            write_kml(polygons, path);
        } catch (const Error& e) {
            // The message must name the target path the caller passed, so an error that named just
            // a temporary file wouldn't count.
            failed = std::string(e.what()).find(path) != std::string::npos;
        }
        const bool untouched = read_file(path) == old_content;
        // One entry means that the target alone is left in the folder.
        const bool no_leftovers = std::distance(std::filesystem::directory_iterator(dir.path()), {}) == 1;
        // _Exit: the forked child must not run the parent's exit-time cleanup, which joins threads it doesn't have.
        std::_Exit(failed && untouched && no_leftovers ? 0 : 1);
    };
    // The exit code is the child's only result: 0 when the error named the path, the old content
    // survived and nothing was left over, otherwise 1.
    EXPECT_EXIT(write_under_limit(), ::testing::ExitedWithCode(0), "");
}
#endif

// Fixes the layout by example. Whole numbers keep ".0", exponents carry a sign and at least two
// digits, negative zero keeps its sign and a NaN never has one. 9999999999999998.0 and 1e16 sit on
// either side of the upper switch to exponent form, 1e-4 and 1e-5 on either side of the lower one.
TEST(KmlNumberFormat, ShortestRoundTripText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {8.0, "8.0"},
        {47.5, "47.5"},
        {-0.5, "-0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {8.541234567890124, "8.541234567890124"},
        {-179.99999999999997, "-179.99999999999997"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1234567890123456.8, "1234567890123456.8"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.2345678901234566e17, "1.2345678901234566e+17"},
        {1e-4, "0.0001"},
        {-1.25e-4, "-0.000125"},
        {1e-5, "1e-05"},
        {-1.5e-5, "-1.5e-05"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.text;
}

// The fewest significant digits that read back as v, found by trying each precision.
int fewest_digits(double v) {
    for (int digits = 1; digits < 17; ++digits) {
        std::array<char, 64> text{};
        const char* end =
            std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific, digits - 1).ptr;
        double back = 0;
        std::from_chars(text.data(), end, back);
        if (back == v) return digits;
    }
    return 17;
}

// The text reads back as the same double, uses the fewest digits (the very digits of the standard library's
// shortest scientific form), and takes the plain form exactly when the decimal exponent lies in [-4, 15].
void expect_shortest_round_trip(double v) {
    const std::string text = shortest(v);
    double back = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    // The parse must use up the whole text, otherwise stray characters after a good number would
    // pass.
    ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;

    const bool plain = text.find('e') == std::string::npos;
    const double magnitude = std::fabs(v);
    // Exact: the literals are the doubles whose shortest texts are 0.0001 and 1e+16.
    ASSERT_EQ(plain, magnitude >= 1e-4 && magnitude < 1e16) << text;
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (plain) {
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        ASSERT_NE(text.back(), '.') << text;
        // Zeros that only place the point aren't significant: "0.00125" gives 000125 and then 125,
        // and "8.0" gives 80 and then 8. The exponent form isn't stripped, so a needless zero
        // there fails the count.
        digits.erase(0, digits.find_first_not_of('0'));
        if (digits.find_last_not_of('0') != std::string::npos) digits.erase(digits.find_last_not_of('0') + 1);
    } else {
        const std::string exponent = text.substr(text.find('e') + 1);
        ASSERT_TRUE((exponent[0] == '+' || exponent[0] == '-') && exponent.size() >= 3) << text;
    }
    ASSERT_EQ(static_cast<int>(digits.size()), fewest_digits(v)) << text;

    // The digit count doesn't settle which digits are right, as several texts of the same length
    // may read back as v. The standard library picks the one closest to v, so the digits are
    // compared with its choice.
    std::array<char, 64> scientific{};
    const char* end =
        std::to_chars(scientific.data(), scientific.data() + scientific.size(), v, std::chars_format::scientific).ptr;
    std::string scientific_digits;
    for (const char* c = scientific.data(); c != end && *c != 'e'; ++c) {
        if (*c >= '0' && *c <= '9') scientific_digits += *c;
    }
    if (digits.empty()) digits = "0";
    ASSERT_EQ(digits, scientific_digits) << text;
}

// Raw bit patterns spread over the full exponent range, so only about 3 in 100 fall into the plain
// form. The next test draws its values around that form instead. Infinities and NaNs are skipped
// because they don't read back as digits.
TEST(KmlNumberFormat, RandomDoublesRoundTrip) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 100000; ++i) {
        const double v = std::bit_cast<double>(random());
        if (std::isfinite(v)) expect_shortest_round_trip(v);
    }
}

// Degrees as the inverse projection gives them, and magnitudes spread evenly over the decades around the
// plain form's limits.
TEST(KmlNumberFormat, RandomCoordinatesAndMagnitudesRoundTrip) {
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    std::uniform_real_distribution<double> decade(-6.0, 17.0);
    for (int i = 0; i < 100000; ++i) {
        expect_shortest_round_trip(degrees(random));
        // Drawing the exponent evenly gives each decade from 1e-6 to 1e17 the same share, so both
        // switches between the forms, at 1e-4 and 1e16, are crossed often.
        const double v = std::pow(10.0, decade(random));
        expect_shortest_round_trip(i % 2 == 0 ? v : -v);
    }
    for (double edge : {1e-3, 1e15, 999999999999999.9, 0.0009999999999999998, 1e-3 + 1e-19}) {
        expect_shortest_round_trip(edge);
        // The doubles just below and just above each edge, where a wrong comparison or a digit
        // search off by one step would show.
        expect_shortest_round_trip(std::nextafter(edge, 0.0));
        expect_shortest_round_trip(std::nextafter(edge, 1e300));
    }
}

// The standard library's shortest round-trip text in plain form, with ".0" after a whole number.
std::string standard_plain(double v) {
    std::array<char, 64> text{};
    const char* end = std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed).ptr;
    std::string plain(text.data(), static_cast<std::size_t>(end - text.data()));
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
}

// The writer's own digit search against the standard library's, text for text, over the plain range: random
// bit patterns in it, degrees, short decimals, whole numbers, dyadic fractions (exact halves at the cut, which
// round to even), powers of two (whose lower gap is half the upper one), and the neighbours of the range's ends.
TEST(KmlNumberFormat, PlainDigitsMatchTheStandardLibrary) {
    std::vector<double> values;
    std::mt19937_64 random(20261217);
    // Positive doubles sort in the same order as their bit patterns, so a random pattern between
    // these two is a double from 1e-3 up to but not including 1e15, spread over the magnitudes
    // rather than crowded near the top.
    const std::uint64_t low = std::bit_cast<std::uint64_t>(1e-3);
    const std::uint64_t high = std::bit_cast<std::uint64_t>(1e15);
    std::uniform_int_distribution<std::uint64_t> pattern(low, high - 1);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    std::uniform_int_distribution<std::int64_t> whole(1, 999999999999999);
    std::uniform_int_distribution<int> decimals(0, 15);
    std::uniform_int_distribution<int> binary_places(1, 60);
    for (int i = 0; i < 300000; ++i) {
        values.push_back(std::bit_cast<double>(pattern(random)));
        values.push_back(degrees(random));
        const double scale = std::pow(10.0, decimals(random));
        // Up to eight digits shifted right by 0 to 15 places, for example 47123456 with 6 places
        // is 47.123456. Results that end up below 1e-3 are skipped in the loop below.
        values.push_back(static_cast<double>(whole(random) % 100000000) / scale);
        values.push_back(static_cast<double>(whole(random)));
        values.push_back(
            std::ldexp(static_cast<double>(whole(random) % (std::int64_t{1} << 40)), -binary_places(random)));
    }
    // 2^-9 is about 0.00195 and 2^49 about 5.6e14. The next powers outward, 2^-10 and 2^50,
    // already lie outside the range, so the loop covers each power of two in it.
    for (int e = -9; e < 50; ++e) values.push_back(std::ldexp(1.0, e));
    for (double edge : {1e-3, 1e15, 0.1, 0.5, 1.0, 180.0, 90.0, 85.0511287798066}) {
        values.push_back(edge);
        values.push_back(std::nextafter(edge, 0.0));
        values.push_back(std::nextafter(edge, 1e300));
    }
    std::size_t checked = 0;
    for (double v : values) {
        for (double signed_v : {v, -v}) {
            // Drops the values that the generators above put outside the range, such as zeros,
            // tiny decimals and the outer neighbours of the two ends.
            if (!(std::fabs(signed_v) >= 1e-3 && std::fabs(signed_v) < 1e15)) continue;
            ASSERT_EQ(shortest(signed_v), standard_plain(signed_v)) << std::bit_cast<std::uint64_t>(signed_v);
            ++checked;
        }
    }
    // Each value in range counts twice, once per sign, so this holds only if more than half of
    // them were compared. It keeps the test from passing because the filter skipped nearly
    // everything.
    EXPECT_GT(checked, values.size());
}

// The run's message is compared as a whole, so each space and line break here counts.
std::string summary(const std::string& format, const std::string& simplified, const std::string& buffered, int original,
                    int simplified_count) {
    return "Successfully generated 2 files (" + format + "):\n\n1. Simplified File:\n   " + simplified +
           "\n\n2. Buffered (5m) File:\n   " + buffered + "\n\n\u2022 Original Vertices: " + std::to_string(original) +
           "\n\u2022 Simplified Vertices: " + std::to_string(simplified_count);
}

// The lake's octagon once the collinear midpoints of its straight sides are simplified away.
const std::string simplified_lake_wkt =
    "POLYGON ((8.541 47.36, 8.543 47.36, 8.544 47.361, 8.544 47.362, 8.543 47.363, 8.541 47.363, 8.54 47.362, "
    "8.54 47.361, 8.541 47.36))";

// GEOS answers 1 for true, 0 for false and 2 for an exception, so comparing with 1 makes a failed
// call count as not contained.
bool contains(const GEOSGeometry* outer, const GEOSGeometry* inner) {
    return GEOSContains_r(geos().handle(), outer, inner) == 1;
}

// The request is taken from the port after its fields are set, so it carries this input and
// format. The two save answers are given in order, simplified first, and the tests rely on that
// when they open the files by name.
void run_on(FakePort& ui, const std::string& input, const std::string& format, const TempDir& dir,
            const std::string& extension) {
    ui.path = input;
    ui.format = format;
    ui.save_answers = {dir.file("simplified" + extension), dir.file("buffered" + extension)};
    run_simplification(ui, ui.request());
}

TEST(KmlRun, KmlInFsDataXmlOut) {
    const TempDir dir;
    FakePort ui;
    run_on(ui, fixture("kml/lake.kml"), "XML (.xml)", dir, ".xml");

    // The calls are indexed back from the end with unsigned numbers, so a shorter list would wrap
    // round to a huge index. The ASSERT stops the test before that.
    ASSERT_GE(ui.calls.size(), 3u);
    EXPECT_EQ(ui.calls[ui.calls.size() - 3], (FakePort::Call{"set_status", {"Success! Both files saved.", "green"}}));
    // The hole counts before and after simplification.
    EXPECT_EQ(ui.calls[ui.calls.size() - 2],
              (FakePort::Call{"show_info",
                              {"Optimization Complete",
                               summary("XML (.xml)", dir.file("simplified.xml"), dir.file("buffered.xml"), 18, 14)}}));
    // The island isn't written, and the run says so.
    EXPECT_EQ(ui.last().arguments[0], "Output Check");
    EXPECT_NE(ui.last().arguments[1].find("Simplified File: 1 hole; Buffered File: 1 hole."), std::string::npos)
        << ui.last().arguments[1];
    const PolygonList simplified = read_xml(dir.file("simplified.xml"));
    const PolygonList buffered = read_xml(dir.file("buffered.xml"));
    ASSERT_EQ(simplified.size(), 1u);
    ASSERT_EQ(buffered.size(), 1u);
    // The WKT has a single ring, so it also proves that the island is missing from the saved file.
    EXPECT_EQ(to_wkt(simplified[0].get()), simplified_lake_wkt);
    // The buffered shape depends on projection and rounding, so it is checked by containment
    // rather than by exact text.
    EXPECT_TRUE(contains(buffered[0].get(), simplified[0].get()));
}

TEST(KmlRun, FsDataXmlInKmlOut) {
    const TempDir dir;
    FakePort ui;
    run_on(ui, fixture("kml/lake.xml"), "KML (.kml)", dir, ".kml");

    ASSERT_GE(ui.calls.size(), 2u);
    EXPECT_EQ(ui.calls[ui.calls.size() - 2], (FakePort::Call{"set_status", {"Success! Both files saved.", "green"}}));
    // The counts include the repeated closing position: the octagon has 8 corners and counts 9.
    // The 18 and 14 of the KML run are each five higher than the 13 and 9 here, for the hole that
    // is counted there.
    EXPECT_EQ(ui.last(), (FakePort::Call{"show_info",
                                         {"Optimization Complete", summary("KML (.kml)", dir.file("simplified.kml"),
                                                                           dir.file("buffered.kml"), 13, 9)}}));
    const PolygonList simplified = read_kml(dir.file("simplified.kml"));
    const PolygonList buffered = read_kml(dir.file("buffered.kml"));
    ASSERT_EQ(simplified.size(), 1u);
    ASSERT_EQ(buffered.size(), 1u);
    // Matches the same text as the XML output does, which holds because the KML numbers are
    // written so that they read back exactly.
    EXPECT_EQ(to_wkt(simplified[0].get()), simplified_lake_wkt);
    EXPECT_TRUE(contains(buffered[0].get(), simplified[0].get()));
}

TEST(KmlRun, CoordinatesWithoutAnyValidTupleEndInNoValidPolygon) {
    const TempDir dir;
    const std::string input = dir.file("bad.kml");
    // No piece has two good numbers: "abc,def" and "x,y,z" aren't numeric, "12.5" has no comma and
    // ",47" has no longitude. The polygon therefore has no ring and drops out without a parse
    // error, and the run reports the empty result through the port instead of throwing.
    write_file(input, in_kml(kml_polygon("abc,def 12.5 ,47 x,y,z")));
    FakePort ui;
    run_on(ui, input, "KML (.kml)", dir, ".kml");

    EXPECT_EQ(
        ui.last(),
        (FakePort::Call{"show_error",
                        {"Execution Error", "An error occurred:\nNo valid polygon features found in this file."}}));
}

}  // namespace
}  // namespace tarnquill::testing

/*
 * Checks reading and writing of FSData XML, the number formatting below it, and the file
 * replacement that the writer relies on. Reader tests put a document into a temporary folder, read
 * it back and compare the polygons as WKT or the failure's message. Writer tests compare bytes,
 * with the random UUIDs masked where whole texts are matched. The fixed-decimal formatter is held
 * against hand-written texts and against std::to_chars, and the large-outline test covers KML
 * output too. Random inputs come from fixed seeds.
 */
#include "formats/fsdata_xml.h"
#include "formats/kml.h"

#include "base/error.h"
#include "base/platform.h"
#include "formats/decimal_digits.h"
#include "formats/number_format.h"
#include "processing/format_table.h"
#include "processing/geometry_rules.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <thread>

namespace tarnquill {
namespace {

using testing::from_wkt;
using testing::mask_uuids;
using testing::TempDir;
using testing::to_wkt;

// Takes pairs with the longitude first but writes lat before lon. std::to_string gives six
// decimals, so 10.01 becomes 10.010000, and a position with finer decimals would be rounded before
// the reader sees it.
std::string vertices(std::initializer_list<std::pair<double, double>> lon_lat) {
    std::string text;
    for (const auto& [lon, lat] : lon_lat) {
        text += "<Vertex lat=\"" + std::to_string(lat) + "\" lon=\"" + std::to_string(lon) + "\"/>";
    }
    return text;
}

// The square repeats its first position at the end, while the triangle is left open. The
// triangle's three vertices are expected back as four positions, which shows that the reader
// closes the ring.
const std::string square = vertices({{10, 47}, {10.01, 47}, {10.01, 47.01}, {10, 47.01}, {10, 47}});
const std::string triangle = vertices({{8, 47.5}, {8.01, 47.5}, {8.01, 47.51}});

// Every call overwrites the same in.xml, so one folder can serve a whole table of cases as long as
// they run one after the other.
PolygonList parse_text(const TempDir& dir, const std::string& content) {
    const std::string path = dir.file("in.xml");
    testing::write_file(path, content);
    return read_xml(path);
}

// Catches Error alone, so an exception of another type escapes and fails the test. The text for a
// document that was read without failure contains none of the expected parts, so such a case fails
// with a readable message.
std::string parse_failure(const TempDir& dir, const std::string& content) {
    try {
        parse_text(dir, content);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no failure)";
}

// Names match without a namespace, and a Vertex counts when it is a direct child of its Polygon.
// The document element itself is not taken, even when it is called Polygon.
TEST(FsDataRead, TakesPolygonsBelowTheDocumentElementInDocumentOrder) {
    // An empty wkt list means that the document is read without an error but yields no polygon.
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> wkt;
    };
    // In the figure eight, the edges 0 0 to 2 2 and 2 0 to 0 2 cross at 1 1. That outline is
    // dropped without a failure, and the polygon after it is still returned.
    const Case cases[] = {
        {"plain",
         "<FSData><Polygon>" + triangle + "</Polygon></FSData>",
         {"POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
        {"nested in groups",
         "<FSData><Group><Deeper><Polygon>" + triangle + "</Polygon></Deeper></Group></FSData>",
         {"POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
        {"document element is a Polygon", "<Polygon>" + triangle + "</Polygon>", {}},
        {"namespaced Polygon ignored",
         "<FSData xmlns:x=\"urn:x\"><x:Polygon>" + triangle + "</x:Polygon></FSData>",
         {}},
        {"default namespace puts everything in a namespace",
         "<FSData xmlns=\"urn:fs\"><Polygon>" + triangle + "</Polygon></FSData>",
         {}},
        {"no Vertex gives nothing", "<FSData><Polygon><Attribute name=\"x\"/></Polygon></FSData>", {}},
        {"deeper Vertex ignored",
         "<FSData><Polygon>" + triangle + "<Inner>" + vertices({{50, 50}}) + "</Inner></Polygon></FSData>",
         {"POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
        {"figure eight dropped",
         "<FSData><Polygon>" + vertices({{0, 0}, {2, 2}, {2, 0}, {0, 2}}) + "</Polygon><Polygon>" + triangle +
             "</Polygon></FSData>",
         {"POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
        {"a Polygon inside a Polygon comes after its parent",
         "<FSData><Polygon>" + square + "<Polygon>" + triangle + "</Polygon></Polygon></FSData>",
         {"POLYGON ((10 47, 10.01 47, 10.01 47.01, 10 47.01, 10 47))",
          "POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
        {"other elements and attributes ignored",
         "<?xml version=\"1.0\"?><FSData version=\"9.0\"><Polygon version=\"0.5.0\" altitude=\"3\">"
         "<Attribute name=\"IsWater\" value=\"1\"/>" +
             triangle + "</Polygon><Other/></FSData>",
         {"POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const PolygonList polygons = parse_text(dir, c.document);
        std::vector<std::string> wkt;
        // Comparing the lists as a whole checks the number of polygons and their order along with
        // the coordinates.
        for (const Geometry& g : polygons) wkt.push_back(to_wkt(g.get()));
        EXPECT_EQ(wkt, c.wkt) << c.name;
    }
}

// The attributes accept more than plain decimals: " 1_0 " is 10 despite the blanks and the
// underscore, "+5" is 5, "6." and ".6e1" are 6, and "1.1e1" is 11. With lon as x, the positions
// are 5 10, 6 10 and 6 11, and the ring is then closed with 5 10.
TEST(FsDataRead, NumberTextInAttributes) {
    TempDir dir;
    const PolygonList polygons =
        parse_text(dir,
                   "<FSData><Polygon><Vertex lat=\" 1_0 \" lon=\"+5\"/><Vertex lat=\"10\" lon=\"6.\"/>"
                   "<Vertex lat=\"1.1e1\" lon=\".6e1\"/></Polygon></FSData>");
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(to_wkt(polygons[0].get()), "POLYGON ((5 10, 6 10, 6 11, 5 10))");
}

TEST(FsDataRead, FailuresNameTheProblem) {
    struct Case {
        const char* name;
        std::string document;
        std::string expected_part;
    };
    // Two positions make three once the ring is closed, and the ring 1 1, 2 2, 1 1 is closed
    // already and stays at three. Both are below the four a ring needs, so they fail the whole
    // read instead of being dropped like the figure eight.
    const Case cases[] = {
        {"not XML", "this is not xml", "line 1"},
        {"empty file", "", "no element found"},
        {"truncated", "<FSData><Polygon>" + triangle, "line 1"},
        {"stops mid-tag", "<FSData><Polygon><Vertex lat=\"1\"", "line 1"},
        {"unknown entity", "<FSData>&nothing;</FSData>", "undefined entity"},
        {"lat not a number", "<FSData><Polygon><Vertex lat=\"abc\" lon=\"1\"/></Polygon></FSData>", "\"abc\""},
        {"missing lon", "<FSData><Polygon><Vertex lat=\"1\"/></Polygon></FSData>", "no lon attribute"},
        {"two positions", "<FSData><Polygon>" + vertices({{1, 1}, {2, 2}}) + "</Polygon></FSData>", "at least 4"},
        {"closed triangle of three", "<FSData><Polygon>" + vertices({{1, 1}, {2, 2}, {1, 1}}) + "</Polygon></FSData>",
         "at least 4"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string message = parse_failure(dir, c.document);
        // Matches a part of the message, so the wording around it may change without breaking the
        // test.
        EXPECT_NE(message.find(c.expected_part), std::string::npos) << c.name << ": " << message;
    }
}

// The file outside holds a well-formed Polygon, so loading it would give a second polygon. The
// reference must also not make the read fail: the triangle after it is still expected.
TEST(FsDataRead, ExternalEntitiesAreNeverLoaded) {
    TempDir dir;
    const std::string outside = dir.file("outside.xml");
    testing::write_file(outside, "<Polygon>" + square + "</Polygon>");
    const PolygonList polygons =
        parse_text(dir, "<!DOCTYPE FSData [<!ENTITY outside SYSTEM \"file://" + outside +
                            "\">]><FSData>&outside;<Polygon>" + triangle + "</Polygon></FSData>");
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(to_wkt(polygons[0].get()), "POLYGON ((8 47.5, 8.01 47.5, 8.01 47.51, 8 47.5))");
}

// A folder can be found but not read as a document. It has to end in the same exception type as a
// file that doesn't exist.
TEST(FsDataRead, MissingFileAndFolderFail) {
    TempDir dir;
    EXPECT_THROW(read_xml(dir.file("absent.xml")), Error);
    EXPECT_THROW(read_xml(dir.path().string()), Error);
}

TEST(FsDataWrite, ExactBytes) {
    TempDir dir;
    PolygonList polygons;
    // The hole of this polygon and the second part of the next one are missing from the expected
    // text: the writer puts out one outer ring per geometry. The empty polygon still gets its
    // element with the attributes, but no vertices.
    polygons.push_back(
        from_wkt("POLYGON((10 47.5,10.5 47.5,10.5 48,10 47.5),(10.1 47.6,10.2 47.6,10.2 47.7,10.1 47.6))"));
    polygons.push_back(from_wkt("MULTIPOLYGON(((-1.25 -0.000001,1 0,1 1,-1.25 -0.000001)),((5 5,6 5,6 6,5 5)))"));
    polygons.push_back(from_wkt("POLYGON EMPTY"));
    const std::string path = dir.file("out.xml");
    write_xml(polygons, path);

    // The attribute block is the same for all three polygons. {UUID} is what mask_uuids leaves in
    // place of the random value, while the fixed guid attributes remain and are compared as they
    // are.
    const std::string a1 =
        "\t\t<Attribute name=\"UniqueGUID\" guid=\"{359C73E8-06BE-4FB2-ABCB-EC942F7761D0}\" type=\"GUID\" "
        "value=\"{UUID}\"/>\n"
        "\t\t<Attribute name=\"IsWater\" guid=\"{684AFC09-9B38-4431-8D76-E825F54A4DFF}\" type=\"UINT8\" value=\"1\"/>\n"
        "\t\t<Attribute name=\"IsWaterExclusion\" guid=\"{972B7BAC-F620-4D6E-9724-E70BF8A450DD}\" type=\"UINT8\" "
        "value=\"1\"/>\n"
        "\t\t<Attribute name=\"WaterType\" guid=\"{3F8514F8-FAA8-4B94-AB7F-DC2078A4B888}\" type=\"UINT32\" "
        "value=\"5\"/>\n";
    const std::string open = "\t<Polygon version=\"0.5.0\" groupIndex=\"16\" altitude=\"0.00000000\">\n";
    const std::string expected = "<?xml version=\"1.0\"?>\n<FSData version=\"9.0\">\n" + open + a1 +
                                 "\t\t<Vertex lat=\"47.50000000000000\" lon=\"10.00000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"47.50000000000000\" lon=\"10.50000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"48.00000000000000\" lon=\"10.50000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"47.50000000000000\" lon=\"10.00000000000000\"/>\n"
                                 "\t</Polygon>\n" +
                                 open + a1 +
                                 "\t\t<Vertex lat=\"-0.00000100000000\" lon=\"-1.25000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"0.00000000000000\" lon=\"1.00000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"1.00000000000000\" lon=\"1.00000000000000\"/>\n"
                                 "\t\t<Vertex lat=\"-0.00000100000000\" lon=\"-1.25000000000000\"/>\n"
                                 "\t</Polygon>\n" +
                                 open + a1 + "\t</Polygon>\n</FSData>\n";
    // Written with the system's line end (CR LF on Windows), and nothing else changed.
    const std::string text = mask_uuids(testing::read_file(path));
    // Turns each system line end into a single \n so that one expected text serves all platforms.
    // Where the line end is \n already, the text comes out unchanged.
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, platform::line_end.size(), platform::line_end) == 0) {
            plain += '\n';
            at += platform::line_end.size();
        } else {
            plain += text[at++];
        }
    }
    EXPECT_EQ(plain, expected);
}

// Where two long texts part, for a failure's message.
std::string where_they_part(const std::string& a, const std::string& b) {
    // The comparison stops at the shorter length. When one text is the beginning of the other, the
    // position is that length and substr gives an empty piece for the shorter text, never an
    // access out of range.
    const std::size_t at =
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
    return "at " + std::to_string(at) + ": \"" + a.substr(at, 60) + "\" against \"" + b.substr(at, 60) + "\"";
}

// An outline of more positions than a writer formats in one piece comes out as a small one does: every position
// once, in order, one opening and one closing, between its neighbours; in both text formats.
TEST(TextWrite, ALargeOutlineIsWrittenAsASmallOneIs) {
    TempDir dir;
    // Along the edges of a square, closed: 400,000 positions, three output batches and a bit.
    constexpr int side = 100000;
    // Coords is a flat list in which x and y alternate, so the number of positions is half its
    // size.
    Coords ring;
    // Steps of 1/1024 are exact in binary: the far edge lies 100000 / 1024 = 97.65625 from the
    // start. No rounding in the input can blur the comparison of the texts.
    const auto at = [&](double x, double y) {
        ring.push_back(10.0 + x / 1024);
        ring.push_back(47.0 + y / 1024);
    };
    // Each side leaves out its end corner, which the next side begins with. The last loop runs
    // down to 0 and so repeats the start, which makes 4 * 100,000 + 1 = 400,001 positions.
    for (int i = 0; i < side; ++i) at(i, 0);
    for (int i = 0; i < side; ++i) at(side, i);
    for (int i = side; i > 0; --i) at(i, side);
    for (int i = side; i >= 0; --i) at(0, i);
    PolygonList polygons;
    // A small polygon before and one after the large ring show whether the pieces of the large one
    // stay between its neighbours.
    polygons.push_back(from_wkt("POLYGON((1 1,2 1,2 2,1 1))"));
    polygons.push_back(make_polygon(std::span<const Coords>(&ring, 1)));
    polygons.push_back(from_wkt("POLYGON((3 3,4 3,4 4,3 3))"));
    Coords all{1, 1, 2, 1, 2, 2, 1, 1};
    all.insert(all.end(), ring.begin(), ring.end());
    all.insert(all.end(), {3, 3, 4, 3, 4, 4, 3, 3});
    // Counted in positions, not in doubles: 0, 4, 400,005 and 400,009. Polygon k covers the
    // positions from starts[k] up to but not including starts[k + 1].
    const std::size_t starts[] = {0, 4, 4 + ring.size() / 2, all.size() / 2};

    write_xml(polygons, dir.file("out.xml"));
    const std::string xml = testing::read_file(dir.file("out.xml"));
    // This string hides the helper function of the same name for the rest of the test.
    std::string vertices;
    char line[128];
    for (std::size_t i = 0; i < all.size(); i += 2) {
        // The y value at the odd index is the latitude and is written first; x follows as the
        // longitude.
        std::snprintf(line, sizeof line, "\t\t<Vertex lat=\"%.14f\" lon=\"%.14f\"/>", all[i + 1], all[i]);
        vertices += line;
        vertices += platform::line_end;
    }
    std::string found;
    // Gathers the vertex lines including their line ends and skips everything between them, so a
    // vertex that is lost, doubled or out of order shows up as a difference.
    for (std::size_t from = 0; (from = xml.find("\t\t<Vertex", from)) != std::string::npos;) {
        const std::size_t end = xml.find('\n', from) + 1;
        found.append(xml, from, end - from);
        from = end;
    }
    // A plain truth check keeps gtest from printing two texts of many megabytes; the helper shows
    // the 60 characters where they part.
    EXPECT_TRUE(found == vertices) << where_they_part(found, vertices);
    // The blank after the name matches the opening tag with its attributes and no closing tag. A
    // large ring written in pieces must not open its element once per piece.
    std::size_t opened = 0;
    for (std::size_t from = 0; (from = xml.find("<Polygon ", from)) != std::string::npos; ++from) ++opened;
    EXPECT_EQ(opened, 3u);
    // Each polygon's vertices lie between its own start and end tags.
    const PolygonList read_back = read_xml(dir.file("out.xml"));
    // Has to stop the test here, because the loop below indexes three polygons.
    ASSERT_EQ(read_back.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Half the flat size is the number of positions, expected as 4, 400,001 and 4. A vertex
        // that landed in a neighbouring element would shift two of these counts although the
        // gathered lines match.
        EXPECT_EQ(copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(),
                                                     GEOSGetExteriorRing_r(geos().handle(), read_back[k].get())))
                          .size() /
                      2,
                  starts[k + 1] - starts[k]);
    }

    write_kml(polygons, dir.file("out.kml"));
    std::string coordinates;
    // Builds the expected coordinate texts of the three polygons one after the other, as the
    // search through the file will gather them.
    for (std::size_t k = 0; k < 3; ++k) {
        coordinates += "<coordinates>";
        // The starts count positions while the index runs over doubles, hence the factor of two.
        for (std::size_t i = 2 * starts[k]; i < 2 * starts[k + 1]; i += 2) {
            // Positions are separated by a blank, with none before the first. A piece that forgot
            // or doubled the blank where it joins the previous one would differ here.
            if (i > 2 * starts[k]) coordinates += ' ';
            std::array<char, shortest_number_capacity> number;
            coordinates.append(number.data(), format_shortest_number(all[i], number));
            coordinates += ',';
            coordinates.append(number.data(), format_shortest_number(all[i + 1], number));
            coordinates += ",0";
        }
        coordinates += "</coordinates>";
    }
    std::string kml_found;
    const std::string kml = testing::read_file(dir.file("out.kml"));
    // Takes the opening and closing tags along, so a ring split over several coordinates elements
    // would not match either.
    for (std::size_t from = 0; (from = kml.find("<coordinates>", from)) != std::string::npos;) {
        const std::size_t end = kml.find("</coordinates>", from) + std::strlen("</coordinates>");
        kml_found.append(kml, from, end - from);
        from = end;
    }
    EXPECT_TRUE(kml_found == coordinates) << where_they_part(kml_found, coordinates);
}

// Both polygons have the same outline and both files the same content, so an identifier derived
// from the coordinates would repeat. Two files of two polygons must give four different values.
TEST(FsDataWrite, FreshUniqueGuidPerPolygonAndPerFile) {
    TempDir dir;
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON((0 0,1 0,1 1,0 0))"));
    polygons.push_back(from_wkt("POLYGON((0 0,1 0,1 1,0 0))"));
    std::set<std::string> seen;
    // Matches a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. The fixed attribute guids contain upper-case letters and are
    // therefore not counted.
    static const std::regex uuid(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\})");
    for (int file = 0; file < 2; ++file) {
        write_xml(polygons, dir.file("out.xml"));
        const std::string text = testing::read_file(dir.file("out.xml"));
        for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
            seen.insert(it->str());
        }
    }
    EXPECT_EQ(seen.size(), 4u);
}

// The outline is compared at 12 decimals, which covers all the digits of 8.123456789012 and stays
// within the 14 that the file holds.
TEST(FsDataWrite, RoundTripKeepsTheOutline) {
    TempDir dir;
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON((8.123456789012 47.5,8.2 47.5,8.2 47.6,8.123456789012 47.5))"));
    write_xml(polygons, dir.file("a.xml"));
    const PolygonList back = read_xml(dir.file("a.xml"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(to_wkt(back[0].get(), 12), to_wkt(polygons[0].get(), 12));
}

std::string fixed(double v, int decimals) {
    std::array<char, fixed_number_capacity> text{};
    return std::string(text.data(), format_fixed(v, decimals, text));
}

// The reference for the formatter under test. std::to_chars writes no terminator, so the returned
// pointer marks the end. The shared capacity has to fit the longest value tested, the negative
// largest double at 14 decimals: a sign, 309 digits, a point and 14 digits, 325 characters.
std::string standard_fixed(double v, int decimals) {
    std::array<char, fixed_number_capacity> text{};
    return std::string(
        text.data(), std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed, decimals).ptr);
}

// The expected texts are written out by hand, so they don't depend on the standard library.
// Negative zero and values that round to zero keep their sign. Exact ties go to the even digit:
// 0.125 gives 0.12, 0.375 gives 0.38 and 2.5 gives 2. Just below 100000 the digits show the
// nearest double, not the literal.
TEST(FsDataNumberFormat, FixedDecimals) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {47.5, 14, "47.50000000000000"},
        {-8.25, 14, "-8.25000000000000"},
        {0.0, 14, "0.00000000000000"},
        {-0.0, 14, "-0.00000000000000"},
        {-1e-20, 14, "-0.00000000000000"},
        {0.1, 14, "0.10000000000000"},
        {1.0 / 3.0, 14, "0.33333333333333"},
        {2.0 / 3.0, 14, "0.66666666666667"},
        {179.99999999999997, 14, "179.99999999999997"},
        // 2^-15 = 0.000030517578125 exactly: a tie at 14 decimals, rounded to the even digit.
        {0.000030517578125, 14, "0.00003051757812"},
        {0.000091552734375, 14, "0.00009155273438"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {2.5, 0, "2"},
        {99999.999999999985, 14, "99999.99999999998545"},
        {1e5, 14, "100000.00000000000000"},
        {6378137.0, 8, "6378137.00000000"},
        {std::numeric_limits<double>::denorm_min(), 14, "0.00000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.text;
}

// The fast path for degrees gives the standard library's text digit for digit: over random degrees, random
// magnitudes across the decades, values near ties and random bit patterns.
TEST(FsDataNumberFormat, FixedMatchesTheStandardLibrary) {
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    std::uniform_real_distribution<double> decade(-20.0, 7.0);
    for (int i = 0; i < 200000; ++i) {
        // Every fifth round uses 0 to 14 decimals; the others use 14, the number the vertex lines
        // are written with.
        const int decimals = i % 5 == 0 ? static_cast<int>(random() % 15) : 14;
        // A braced list is evaluated from left to right, so the draws from the generator happen in
        // a fixed order.
        const double candidates[] = {
            degrees(random),
            std::pow(10.0, decade(random)) * (i % 2 == 0 ? 1 : -1),
            // k / 2^n with few bits: many of these end in an exact 5 just past the last decimal.
            std::ldexp(static_cast<double>(random() % (1u << 20)), -static_cast<int>(random() % 60)),
            std::bit_cast<double>(random()),
        };
        for (double v : candidates) {
            // Random bit patterns can be infinite or not a number, which is outside this
            // comparison.
            if (!std::isfinite(v)) continue;
            ASSERT_EQ(fixed(v, decimals), standard_fixed(v, decimals)) << decimals;
        }
    }
}

// Around every boundary the fast path has: the powers of ten where the whole part gains a digit, the top of the
// fast range, the rounding ties at the last decimal and the smallest magnitudes.
TEST(FsDataNumberFormat, FixedMatchesTheStandardLibraryAtBoundaries) {
    std::vector<double> values = {0.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  0.5e-14,
                                  1.5e-14,
                                  2.5e-14,
                                  std::ldexp(1.0, -11),
                                  std::ldexp(1.0, -12),
                                  1e5,
                                  std::numeric_limits<double>::max()};
    // From 10^-16, which is below the last decimal, to 10^5. The steps on both sides of each power
    // make 2,000 values, 44,000 over all 22 powers.
    for (int k = -16; k <= 5; ++k) {
        const double power = std::pow(10.0, k);
        double above = power;
        double below = power;
        for (int ulps = 0; ulps < 1000; ++ulps) {
            // The assignments inside the calls move above and below one representable double
            // further from the power each time.
            values.push_back(above = std::nextafter(above, 1e300));
            values.push_back(below = std::nextafter(below, 0.0));
        }
        values.push_back(power);
        // Just below the next whole number of the last decimal: a carry through every digit.
        values.push_back(power - 0.5e-14);
        // For example, 1 - 0.4e-14 = 0.999999999999996 has to come out as 1.00000000000000. For
        // the smallest powers the difference is negative, which does no harm because both signs
        // are tested below.
        values.push_back(power - 0.4e-14);
    }
    // Halves of the last decimal place: exact in binary only for few bits, where ties to even show.
    for (int n = 1; n < 48; ++n) {
        // Even k would repeat values of a smaller n. An odd k over 2^n has exactly n decimals
        // ending in 5, so n = 15 gives true ties at 14 decimals, such as 1 / 2^15 =
        // 0.000030517578125.
        for (std::uint64_t k = 1; k < 64; k += 2) values.push_back(std::ldexp(static_cast<double>(k), -n));
    }
    // Fractions close to one after a whole part of nines, where rounding may carry through to a
    // longer whole part, and a fraction of half a unit in the last decimal.
    for (double whole : {9.0, 10.0, 99.0, 100.0, 999.0, 1000.0, 9999.0, 10000.0, 99999.0}) {
        values.push_back(whole + 0.999999999999995);
        values.push_back(whole + 0.99999999999999);
        values.push_back(whole + 0.000000000000005);
    }
    for (double v : values) {
        // Each value is tried with both signs, so zero is also tested as negative zero.
        for (double signed_value : {v, -v}) {
            ASSERT_EQ(fixed(signed_value, 14), standard_fixed(signed_value, 14)) << signed_value;
        }
    }
}

// The digit words the fixed writer is made of, for every block below 10^6 and a sample of the rest.
TEST(FsDataNumberFormat, EightDigitWordsHoldTheDigits) {
    // Compares the eight bytes with zero-padded decimal text, so 1234 must be stored as 00001234.
    // snprintf needs a ninth byte for its terminator; the stored word has none, which is why the
    // views are given their length.
    const auto check = [](std::uint32_t block) {
        std::array<char, 9> expected{};
        std::snprintf(expected.data(), expected.size(), "%08u", static_cast<unsigned>(block));
        std::array<char, 8> text{};
        store_word(text.data(), eight_digit_word(block));
        return std::string_view(text.data(), text.size()) == std::string_view(expected.data(), 8);
    };
    for (std::uint32_t block = 0; block < 1000000; ++block) ASSERT_TRUE(check(block)) << block;
    std::mt19937 random(20261217);
    for (int i = 0; i < 1000000; ++i) {
        // A block must stay below 10^8 to fit eight digits. The largest one, 99999999, is checked
        // on its own at the end because the sample may miss it.
        const std::uint32_t block = random() % 100000000;
        ASSERT_TRUE(check(block)) << block;
    }
    ASSERT_TRUE(check(99999999));
}

// The Polygon element's text for any doubles: the vertex lines hold the standard library's numbers, also where
// numbers far past degrees make the text outgrow the room made for degrees; a ring in parts gives the same.
TEST(FsDataWrite, PolygonTextHoldsTheStandardLibrarysNumbers) {
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    // The rings are neither closed nor valid outlines, and one is empty: the function under test
    // formats positions and is expected to take any number of them.
    for (int ring_size : {0, 1, 2, 5, 200, 3000}) {
        for (int kind = 0; kind < 3; ++kind) {
            Coords ring;
            for (int i = 0; i < 2 * ring_size; ++i) {
                // Kind 0 holds degrees alone, kind 1 mixes in a large number at one index in
                // seven, and kind 2 holds large numbers throughout. The mixed kind makes the text
                // outgrow its estimate in the middle of a ring.
                const bool huge = kind == 2 || (kind == 1 && i % 7 == 3);
                // Scales a degree value by up to 2^999, which is still finite but has around 300
                // digits before the point.
                ring.push_back(huge ? std::ldexp(degrees(random), static_cast<int>(random() % 1000)) : degrees(random));
            }
            // Text that is already in the string has to survive, as the function appends to it.
            std::string expected = "prefix";
            std::string text = expected;
            std::random_device uuids;
            append_fsdata_polygon(text, ring, {}, uuids);
            expected += "\t<Polygon version=\"0.5.0\" groupIndex=\"16\" altitude=\"0.00000000\">";
            expected += platform::line_end;
            const std::size_t attributes = text.find("\t\t<Vertex");
            const std::size_t end = text.find("\t</Polygon>");
            ASSERT_NE(end, std::string::npos);
            // An empty ring has no vertex line, so the attributes then end where the closing tag
            // starts.
            std::size_t vertices_at = attributes == std::string::npos ? end : attributes;
            // The attribute block holds a random UUID and is copied from the result. This test
            // therefore checks the vertices and the tags around them; the attributes are covered
            // by the exact-bytes test.
            expected += text.substr(expected.size(), vertices_at - expected.size());
            for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
                expected += "\t\t<Vertex lat=\"" + standard_fixed(ring[i + 1], 14) + "\" lon=\"" +
                            standard_fixed(ring[i], 14) + "\"/>";
                expected += platform::line_end;
            }
            expected += "\t</Polygon>";
            expected += platform::line_end;
            ASSERT_EQ(text, expected) << ring_size << " " << kind;

            // Fixes the generator argument so that the call has the form appended_in_parts
            // expects.
            const auto append = [&](std::string& into, const Coords& positions, const RingPart& part) {
                append_fsdata_polygon(into, positions, part, uuids);
            };
            const std::size_t n = ring.size() / 2;
            // The cuts are positions inside the ring: after the first, before the last, at the
            // thirds, and several pieces of a single position.
            for (const std::vector<std::size_t>& cuts :
                 std::vector<std::vector<std::size_t>>{{1}, {n - 1}, {n / 3, 2 * n / 3}, {1, 2, 3, 4}}) {
                // Small rings make some cuts fall on an end or outside the ring, and those are
                // skipped. For an empty ring n - 1 wraps round to a huge number, which the check
                // against n catches as well. Five positions pass all four lists.
                if (cuts.front() == 0 || cuts.back() >= n || !std::is_sorted(cuts.begin(), cuts.end())) continue;
                // The parts draw a UUID of their own, so both texts are masked before they are
                // compared.
                EXPECT_EQ(mask_uuids("prefix" + testing::appended_in_parts(ring, cuts, append)), mask_uuids(text))
                    << ring_size << " " << kind << " " << cuts.size();
            }
        }
    }
}

TEST(FsDataWrite, FailedWriteLeavesExistingFileAndNoLeftovers) {
    TempDir dir;
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON((0 0,1 0,1 1,0 0))"));
    // One target lies in a folder that doesn't exist and the other is itself a folder. Both must
    // end in Error.
    EXPECT_THROW(write_xml(polygons, dir.file("missing-folder/out.xml")), Error);
    EXPECT_THROW(write_xml(polygons, dir.path().string()), Error);

    // A writer that fails part-way abandons its output: the file that was there stays as it was.
    const std::string target = dir.file("keep.xml");
    testing::write_file(target, "old content");
    {
        // The block ends without a commit, so the destructor has to discard the 3 MiB written so
        // far.
        OutputFile out(target);
        out.write(std::string(3 << 20, 'x'));
    }
    EXPECT_EQ(testing::read_file(target), "old content");
    // Only keep.xml may be in the folder. A temporary file left by the abandoned output or by the
    // failed writes above would raise the count.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);

    // The abandoned attempt must not block the target either: a complete write to the same path
    // replaces it.
    write_xml(polygons, target);
    EXPECT_NE(testing::read_file(target).find("<FSData"), std::string::npos);
}

// Replacing an existing file sends the new data to disk in stretches while it is written and drops the old
// file's cached data: neither may change what either file holds.
TEST(FsDataWrite, ReplacingWritesKeepBothFilesExact) {
    TempDir dir;
    const std::string target = dir.file("replace.xml");
    std::string old_content;
    // At least 20 MiB of old content, so that the replaced file is itself large.
    for (int i = 0; old_content.size() < (20u << 20); ++i) old_content += "old line " + std::to_string(i) + "\n";
    testing::write_file(target, old_content);

    std::string new_content;
    // Writes at least 30 MiB and records the same text in new_content, which therefore has to be
    // empty at the start: the loop's end depends on its size.
    const auto write_new = [&](OutputFile& out) {
        // Small texts go through the buffer, large ones straight to the file; both kinds cross the stretches.
        for (int i = 0; new_content.size() < (30u << 20); ++i) {
            // Every seventh text is over 100,000 bytes. Its length and letter change with i, so a
            // block that is lost, repeated or misplaced shows in the comparison.
            const std::string text = i % 7 == 0 ? std::string(100000 + i, static_cast<char>('a' + i % 26))
                                                : "<Vertex n=\"" + std::to_string(i) + "\"/>\n";
            out.write(text);
            new_content += text;
        }
    };
    {
        // Never committed: after all that writing the old file must still read exactly as before.
        OutputFile abandoned(target);
        write_new(abandoned);
    }
    EXPECT_TRUE(testing::read_file(target) == old_content);

    // The abandoned pass filled the string. Without clearing it the loop would stop at once and
    // the second output would be empty.
    new_content.clear();
    OutputFile out(target);
    write_new(out);
    // The new content is read back after the commit while the output object still exists, so the
    // commit alone has to make the file complete.
    out.commit();
    EXPECT_TRUE(testing::read_file(target) == new_content);
}

#ifndef _WIN32
// A named pipe where the target goes is replaced like a file, without waiting for anything to read it.
TEST(FsDataWrite, PipeInTheTargetsPlaceIsReplacedWithoutWaiting) {
    TempDir dir;
    const std::string target = dir.file("pipe.xml");
    // The pipe has no reader, so opening it for writing in the ordinary way would block.
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    std::promise<void> written;
    std::future<void> done = written.get_future();
    // The thread is detached and might outlive the test's locals, so it gets its own copy of the
    // path and owns the promise. Setting the promise changes it, which is why the lambda is
    // mutable.
    std::thread([target, written = std::move(written)]() mutable {
        {
            // The inner block destroys the output before the promise is set, so a destructor that
            // waits is noticed as well.
            OutputFile out(target);
            out.write(std::string(9 << 20, 'p'));
            out.commit();
        }
        written.set_value();
    }).detach();
    // Waiting for a reader never ends, and the thread can't be stopped: the process ends instead.
    if (done.wait_for(std::chrono::duration<double>(testing::hang_seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "replacing a named pipe still waits after %.0f s\n", testing::hang_seconds);
        std::_Exit(1);
    }
    // The path must now name a regular file with all 9 MiB in it; a pipe left in place would fail
    // here.
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_EQ(std::filesystem::file_size(target), 9u << 20);
}
#endif

}  // namespace
}  // namespace tarnquill

/*
 * Tests the GeoJSON reader and writer from small texts up to whole files. Texts put together by
 * small builder functions go through the parser into a sink that records geometries, losses,
 * declarations and batch counts, which the tests compare with expected WKT, messages or doubles.
 * For files, the same text is read by one parser and again in tiny pieces, and both outcomes must
 * match. For writing, polygons go out as geometries or in compact form, are read back with the
 * same sink and are compared ring by ring. The piece size and the stop request are global
 * settings, so a test that changes them has to set them back. The last tests run GDAL's command
 * line tools and are skipped where those are absent.
 */
#include "formats/geojson.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/progress.h"
#include "formats/json_source.h"
#include "formats/shp.h"
#include "formats/shp_rings.h"
#include "processing/projection.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarnquill::testing {
namespace {

namespace fs = std::filesystem;

// What a reader hands on, each feature built as it comes (null for one that describes none, with why), and each
// declaration with the number of batches handed on before it.
class RecordingSink : public FeatureSink {
public:
    // Counts the batch before building its features, so a declaration that arrives later sees this
    // batch in its count. Features are built one by one with their index within the batch, and
    // each adds one entry to both geometries and losses, even when its geometry is null.
    void add(FeatureBatch batch) override {
        ++batches;
        for (std::size_t k = 0; k < batch.weights.size(); ++k) {
            BuiltFeature feature = batch.build(k);
            geometries.push_back(std::move(feature.geometry));
            losses.push_back(feature.loss);
        }
    }
    // Stores the number of batches seen so far beside the text. A 0 there proves that the
    // declaration came ahead of the first batch, which is what a consumer needs if it is to
    // interpret positions correctly from the start.
    void declare_coordinate_system(std::string definition) override {
        declarations.emplace_back(std::move(definition), batches);
    }
    // The WKT of each feature's geometry, or why it has none.
    std::vector<std::string> features() const {
        // Gives one string per feature in the order of arrival, so a single vector comparison
        // checks geometry, loss, count and order together. The loss is looked at only where the
        // geometry is null.
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < geometries.size(); ++i) {
            if (geometries[i]) {
                entries.push_back(to_wkt(geometries[i].get()));
            } else {
                // Anything other than no_polygon is shown as unreadable coordinates, so a further
                // kind of Loss would need a branch of its own here to be told apart in the tests.
                entries.push_back(losses[i] == Loss::no_polygon ? "no polygon" : "unreadable coordinates");
            }
        }
        return entries;
    }

    // Runs parallel to losses: entry i of both describes the same feature. The length therefore
    // counts features, not polygons.
    PolygonList geometries;
    std::vector<Loss> losses;
    std::vector<std::pair<std::string, std::size_t>> declarations;
    std::size_t batches = 0;
};

// An Error from the parser passes through to the caller, and what the sink had gathered by then is
// lost with it. Tests that compare the output before a failure keep a sink of their own instead,
// as outcome_of does.
RecordingSink read_text(std::string_view text) {
    RecordingSink sink;
    parse_geojson_text(text, sink);
    return sink;
}

// Turns a failure into its message so that it can be compared as a plain string. If the text
// parses after all, the words "no error" come back, and the comparison fails with a readable
// difference.
std::string error_of(std::string_view text) {
    try {
        read_text(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Puts the geometry last, after the properties. With the default properties the text before the
// geometry is 45 characters long, so the geometry starts at column 46; the columns expected in the
// error cases rest on this, and a change of spacing or member order here shifts them.
std::string feature(const std::string& geometry, const std::string& properties = "{}") {
    return "{\"type\":\"Feature\",\"properties\":" + properties + ",\"geometry\":" + geometry + "}";
}

std::string collection(const std::vector<std::string>& features) {
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (std::size_t i = 0; i < features.size(); ++i) text += (i > 0 ? "," : "") + features[i];
    return text + "]}";
}

// Both arguments go in as they are, so coordinates can be any text, broken JSON included. For the
// type "Polygon" the coordinates start at column 33, after 32 characters; the error cases count
// from there.
std::string typed(const std::string& type, const std::string& coordinates) {
    return "{\"type\":\"" + type + "\",\"coordinates\":" + coordinates + "}";
}

// Closed and counter-clockwise, with 5 positions in 31 characters. The hole below runs clockwise,
// so both already follow the right-hand rule.
const std::string square = "[[0,0],[4,0],[4,4],[0,4],[0,0]]";
const std::string hole = "[[1,1],[1,2],[2,2],[2,1],[1,1]]";
const std::string far_square = "[[10,0],[11,0],[11,1],[10,1],[10,0]]";
// Built from the constants above it, which are initialized in the order of their definitions, so
// square has to stay ahead of it. The text is 66 characters long, which is why anything right
// after it is reported at column 67.
const std::string square_polygon = typed("Polygon", "[" + square + "]");
const std::string square_wkt = "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0))";
const std::string square_with_hole_wkt = "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 1 2, 2 2, 2 1, 1 1))";
const std::string far_square_wkt = "POLYGON ((10 0, 11 0, 11 1, 10 1, 10 0))";

struct ReadCase {
    std::string name;
    std::string text;
    // One entry per feature, in the form RecordingSink::features gives: the WKT, or the reason why
    // there is no geometry. Features without polygons have their entry too, so positions in the
    // list match those in the text.
    std::vector<std::string> features;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class GeoJsonRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GeoJsonRead, GivesOneEntryPerFeatureInOrder) {
    EXPECT_EQ(read_text(GetParam().text).features(), GetParam().features);
}

// These cases draw the line between losing one feature and failing the read. A Point, a null
// geometry or an empty Polygon gives "no polygon"; a Polygon whose coordinates are a bare ring,
// one level too shallow, gives "unreadable coordinates", and the good feature after it is still
// read. One unreadable polygon in a GeometryCollection costs the whole feature, although a good
// one stands beside it. A MultiPolygon of one part stays a MultiPolygon, while a collection with
// just one polygon yields a plain POLYGON.
INSTANTIATE_TEST_SUITE_P(
    GeoJson, GeoJsonRead,
    ::testing::Values(
        ReadCase{"FeatureCollectionWithHole",
                 collection({feature(typed("Polygon", "[" + square + "," + hole + "]")), feature(square_polygon)}),
                 {square_with_hole_wkt, square_wkt}},
        ReadCase{"FeatureAlone", feature(square_polygon), {square_wkt}},
        ReadCase{"BareGeometry", square_polygon, {square_wkt}},
        ReadCase{"MultiPolygonKeepsPartsAndHoles",
                 feature(typed("MultiPolygon", "[[" + square + "," + hole + "],[" + far_square + "]]")),
                 {"MULTIPOLYGON (((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 1 2, 2 2, 2 1, 1 1)), ((10 0, 11 0, 11 1, 10 1, 10 "
                  "0)))"}},
        ReadCase{"MultiPolygonOfOnePartStaysOne",
                 typed("MultiPolygon", "[[" + square + "]]"),
                 {"MULTIPOLYGON (((0 0, 4 0, 4 4, 0 4, 0 0)))"}},
        ReadCase{
            "CollectionsPolygonsMakeOneMultiPolygonNestedOnesToo",
            feature("{\"type\":\"GeometryCollection\",\"geometries\":[" + square_polygon +
                    ",{\"type\":\"Point\",\"coordinates\":[5,5]},{\"type\":\"GeometryCollection\",\"geometries\":[" +
                    typed("MultiPolygon", "[[" + far_square + "]]") + "]}]}"),
            {"MULTIPOLYGON (((0 0, 4 0, 4 4, 0 4, 0 0)), ((10 0, 11 0, 11 1, 10 1, 10 0)))"}},
        ReadCase{"CollectionOfOnePolygonGivesThePolygon",
                 "{\"type\":\"GeometryCollection\",\"geometries\":[" + typed("LineString", "[[0,0],[1,1]]") + "," +
                     square_polygon + "]}",
                 {square_wkt}},
        ReadCase{
            "AltitudesDropped", typed("Polygon", "[[[0,0,12],[4,0,13,1],[4,4,1e3],[0,4,-2],[0,0,12]]]"), {square_wkt}},
        ReadCase{"OpenRingClosed", typed("Polygon", "[[[0,0],[4,0],[4,4],[0,4]]]"), {square_wkt}},
        ReadCase{"MembersInAnyOrder",
                 "{\"geometry\":{\"coordinates\":[" + square + "],\"type\":\"Polygon\"},\"type\":\"Feature\"}",
                 {square_wkt}},
        ReadCase{"NumberForms", typed("Polygon", "[[[0.0,-0],[4e0,0],[4,0.4E1],[0,4],[0,0]]]"), {square_wkt}},
        ReadCase{
            "EscapedNamesRead", "{\"typ\\u0065\":\"Polygon\",\"\\u0063oordinates\":[" + square + "]}", {square_wkt}},
        ReadCase{"PropertiesAndForeignMembersSkipped",
                 "{\"type\":\"FeatureCollection\",\"bbox\":[0,0,4,4],\"name\":\"lakes\",\"features\":[{\"type\":"
                 "\"Feature\",\"id\":7,\"properties\":{\"type\":\"Polygon\",\"coordinates\":[\"x\"],\"geometry\":"
                 "null,\"nested\":[{\"a\":[1,[2,{}]]},true,null],\"name\":\"S\\u00f6dra \\\"sj\\u00f6n\\\"\"},"
                 "\"coordinates\":[[1]],\"features\":[1],\"geometry\":" +
                     typed("Polygon", "[" + square + "]") + ",\"extra\":{\"geometry\":5}}]}",
                 {square_wkt}},
        ReadCase{"MembersOfOtherTypesIgnored",
                 "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Polygon\",\"geometries\":[" +
                     typed("Polygon", "[" + far_square + "]") + "],\"coordinates\":[" + square + "]}}",
                 {square_wkt}},
        ReadCase{"ContentReadBeforeItsTypeDroppedWhenTheTypeDoesntReadIt",
                 "{\"coordinates\":[" + square + "],\"type\":\"GeometryCollection\",\"geometries\":[" +
                     typed("Polygon", "[" + far_square + "]") + "]}",
                 {far_square_wkt}},
        ReadCase{"FeaturesWithoutPolygonsKeptAsEntries",
                 collection({feature(typed("Point", "[1,2]")), feature(typed("LineString", "[[0,0],[1,1]]")),
                             feature(typed("MultiPoint", "[[0,0],[1,1]]")),
                             feature(typed("MultiLineString", "[[[0,0],[1,1]]]")), feature("null"),
                             "{\"type\":\"Feature\",\"properties\":null}", feature(square_polygon),
                             feature("{\"type\":\"GeometryCollection\",\"geometries\":[]}"),
                             feature("{\"type\":\"GeometryCollection\",\"geometries\":[" + typed("Point", "[1,2]") +
                                     ",null]}"),
                             feature(typed("Polygon", "[]")), feature(typed("MultiPolygon", "[[]]"))}),
                 {"no polygon", "no polygon", "no polygon", "no polygon", "no polygon", "no polygon", square_wkt,
                  "no polygon", "no polygon", "no polygon", "no polygon"}},
        ReadCase{"CoordinatesThatDontNestAsTheTypeNeedsAreUnreadable",
                 collection({feature(typed("Polygon", square)), feature(typed("MultiPolygon", "[" + square + "]")),
                             feature(typed("Polygon", "[[[0,0],[4],[4,4],[0,4],[0,0]]]")),
                             feature(typed("Polygon", "[[[0,0],[4,0],[4,4],[0,4],0]]")),
                             feature(typed("Polygon", "[[[[0,0]],[4,0],[4,4],[0,4],[0,0]]]")),
                             feature(typed("Polygon", "[[[]]]")), feature(typed("Polygon", "5")),
                             feature("{\"type\":\"Polygon\"}"),
                             feature("{\"type\":\"GeometryCollection\",\"geometries\":[" + square_polygon + "," +
                                     typed("Polygon", square) + "]}"),
                             feature(square_polygon)}),
                 {"unreadable coordinates", "unreadable coordinates", "unreadable coordinates",
                  "unreadable coordinates", "unreadable coordinates", "unreadable coordinates",
                  "unreadable coordinates", "unreadable coordinates", "unreadable coordinates", square_wkt}},
        ReadCase{"PositionsBeyondTheWorkableRangeGiveNoGeometry",
                 collection({feature(typed("Polygon", "[[[0,0],[1e301,0],[4,4],[0,0]]]")), feature(square_polygon)}),
                 {"unreadable coordinates", square_wkt}},
        ReadCase{"SequenceWithRecordSeparators",
                 "\x1e" + feature(square_polygon) + "\n\x1e" + feature("null") + "\n\x1e" +
                     typed("Polygon", "[" + far_square + "]") + "\n",
                 {square_wkt, "no polygon", far_square_wkt}},
        ReadCase{"SequenceOfLines",
                 feature(square_polygon) + "\n" + collection({feature("null"), feature(square_polygon)}) + "\r\n" +
                     typed("Polygon", "[" + far_square + "]"),
                 {square_wkt, "no polygon", square_wkt, far_square_wkt}},
        ReadCase{"ByteOrderMarkPassedOver", "\xef\xbb\xbf" + square_polygon, {square_wkt}},
        ReadCase{"EmptyCollection", "{\"type\":\"FeatureCollection\",\"features\":[]}", {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Here the whole read fails, unlike the losses of single features above. The place is part of the
// expected message: a value of the wrong kind is reported just past its end, so the string "4" at
// columns 42 to 44 gives column 45, while an array or object where none belongs is reported at its
// opening bracket.
struct ErrorCase {
    std::string name;
    std::string text;
    // The complete message, prefix and place included, compared character by character. Any
    // rewording in the reader has to be repeated here.
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class GeoJsonError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GeoJsonError, FailsNamingThePlace) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

// The two prefixes separate text that isn't valid JSON from valid JSON that isn't GeoJSON. The
// words "the document" stand in for the file's name when the reader is given a text; a file is
// named by its path in quotes.
const std::string json_error = "JSON error in the document at ";
const std::string geojson_error = "GeoJSON error in the document at ";

// The nesting limit can be traced by column. The properties value starts at column 32 and the
// Feature object is level 1, so 999 brackets fill levels 2 to 1000 up to column 1030, and the
// next, at column 1031, is one too many. With coordinates the brackets start one column later,
// hence 1032. A missing type is reported at the closing brace, since only there is it certain that
// none follows: for {"features":[]} that is column 15. Columns count characters, not bytes, as the
// last case checks with its two-byte letters.
INSTANTIATE_TEST_SUITE_P(
    GeoJson, GeoJsonError,
    ::testing::Values(
        ErrorCase{"Empty", " \n ", json_error + "line 2, column 2: The document is empty."},
        ErrorCase{"Truncated", "{\"type\":\"FeatureCollection\",\n\"features\":[{\"type\":\"Feature\"",
                  json_error + "line 2, column 30: Missing a comma or '}' after an object member."},
        ErrorCase{"TruncatedInANumber", "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1.",
                  json_error + "line 1, column 44: Miss fraction part in number."},
        ErrorCase{"TrailingGarbage", square_polygon + "\n  x",
                  json_error + "line 2, column 3: The document root must not be followed by other values."},
        ErrorCase{"TrailingBrace", square_polygon + "}",
                  json_error + "line 1, column 67: The document root must not be followed by other values."},
        ErrorCase{"NulAfterTheText", square_polygon + std::string(1, '\0') + "{}",
                  json_error + "line 1, column 67: The document root must not be followed by other values."},
        ErrorCase{"StringForANumber", typed("Polygon", "[[[0,0],[\"4\",0],[4,4],[0,0]]]"),
                  geojson_error + "line 1, column 45: a coordinate is not a number."},
        ErrorCase{"NullForANumber", typed("Polygon", "[[[0,0],[4,null],[4,4],[0,0]]]"),
                  geojson_error + "line 1, column 48: a coordinate is not a number."},
        ErrorCase{"NaN", typed("Polygon", "[[[0,0],[NaN,0],[4,4],[0,0]]]"),
                  json_error + "line 1, column 42: Invalid value."},
        ErrorCase{"Infinity", typed("Polygon", "[[[0,0],[-Infinity,0],[4,4],[0,0]]]"),
                  json_error + "line 1, column 43: Invalid value."},
        ErrorCase{"NumberTooLarge", typed("Polygon", "[[[0,0],[1e400,0],[4,4],[0,0]]]"),
                  json_error + "line 1, column 42: Number too big to be stored in double."},
        ErrorCase{"NumberTooLargeOnlyOnceRounded", typed("Polygon", "[[[0,0],[1.7976931348623159e308,0],[4,4],[0,0]]]"),
                  geojson_error + "line 1, column 64: the number 1.7976931348623159e308 is too large for a double."},
        ErrorCase{"NumberTooLong", typed("Polygon", "[[[0,0." + std::string(5000, '0') + "1]]]"),
                  json_error + "line 1, column 5041: a number has more than 4096 characters."},
        ErrorCase{"DeepNestingInProperties",
                  "{\"type\":\"Feature\",\"properties\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                  geojson_error + "line 1, column 1031: values nest more than 1000 deep."},
        ErrorCase{"DeepNestingInCoordinates", "{\"type\":\"Polygon\",\"coordinates\":" + std::string(100000, '['),
                  geojson_error + "line 1, column 1032: values nest more than 1000 deep."},
        ErrorCase{"InvalidEscapeInASkippedString", "{\"type\":\"Feature\",\"properties\":{\"a\":\"\\q\"}}",
                  json_error + "line 1, column 38: Invalid escape character in string."},
        ErrorCase{"TopLevelArray", "[" + square_polygon + "]",
                  geojson_error + "line 1, column 1: the top level is neither a FeatureCollection, a Feature nor a "
                                  "geometry."},
        ErrorCase{"TopLevelNumber", "5",
                  geojson_error + "line 1, column 2: the top level is neither a FeatureCollection, a Feature nor a "
                                  "geometry."},
        ErrorCase{"TopLevelOfAnotherType", "{\"type\":\"Topology\",\"objects\":{}}",
                  geojson_error + "line 1, column 19: the top level is of type \"Topology\", not a FeatureCollection, "
                                  "a Feature nor a geometry."},
        ErrorCase{"TopLevelWithoutType", "{\"features\":[]}",
                  geojson_error + "line 1, column 15: the top level is neither a FeatureCollection, a Feature nor a "
                                  "geometry: it has no type."},
        ErrorCase{"UnknownGeometryType", feature(typed("Curve", "[]")),
                  geojson_error + "line 1, column 61: a geometry is of type \"Curve\", which GeoJSON doesn't know."},
        ErrorCase{"GeometryWithoutType", feature("{\"coordinates\":[]}"),
                  geojson_error + "line 1, column 63: a geometry has no type."},
        ErrorCase{"GeometryNeitherObjectNorNull", feature("[]"),
                  geojson_error + "line 1, column 46: a geometry is neither an object nor null."},
        ErrorCase{"ElementOfFeaturesNotAFeature", collection({square_polygon}),
                  geojson_error + "line 1, column 58: an element of features is of type \"Polygon\", not a Feature."},
        ErrorCase{"ElementOfFeaturesWithoutType", collection({"{\"geometry\":null}"}),
                  geojson_error + "line 1, column 57: an element of features has no type."},
        ErrorCase{"FeaturesNotAnArray", "{\"type\":\"FeatureCollection\",\"features\":{}}",
                  geojson_error + "line 1, column 40: the features member is not an array."},
        ErrorCase{"TypeNotAString", "{\"type\":[\"Polygon\"]}",
                  geojson_error + "line 1, column 9: a type member is not a string."},
        ErrorCase{"TwoTypes", "{\"type\":\"Polygon\",\"type\":\"Polygon\"}",
                  geojson_error + "line 1, column 25: an object has two type members."},
        ErrorCase{"TwoCoordinates", "{\"type\":\"Polygon\",\"coordinates\":[],\"coordinates\":[]}",
                  geojson_error + "line 1, column 49: an object has two coordinates members."},
        ErrorCase{"TwoContentsBeforeTheType", "{\"geometry\":null,\"features\":[],\"type\":\"Feature\"}",
                  geojson_error + "line 1, column 28: an object has both a geometry and a features member before its "
                                  "type, which tells which of them counts."},
        ErrorCase{"FeaturesReadOfAnotherType", "{\"features\":[" + feature("null") + "],\"type\":\"Feature\"}",
                  geojson_error + "line 1, column 82: an object whose features were read is not a FeatureCollection."},
        ErrorCase{"RingTooShort", typed("Polygon", "[[[0,0],[4,0],[0,0]]]"),
                  geojson_error + "line 1, column 54: the Polygon ending there can't be read: A ring has 3 positions "
                                  "once closed; a polygon ring needs at least 4."},
        ErrorCase{"EmptyRing", typed("MultiPolygon", "[[" + square + ",[]]]"),
                  geojson_error + "line 1, column 76: the MultiPolygon ending there can't be read: A ring has 0 "
                                  "positions once closed; a polygon ring needs at least 4."},
        ErrorCase{"PlaceCountedOverLinesAndCharacters",
                  "{\"type\":\"Feature\",\n\"properties\":{\"name\":\"\xc3\x85sj\xc3\xb6n\"},\"geometry\":{\"type\":"
                  "\"Polygon\",\"coordinates\":[[[1,true]]]}}",
                  geojson_error + "line 2, column 83: a coordinate is not a number."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// ---- Coordinate systems

struct CrsCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and has
    // to be unique within the suite.
    std::string name;
    // Goes into the name member of the crs object just as it is written here.
    std::string crs_name;
    std::string declared;  // empty: nothing
};

void PrintTo(const CrsCase& c, std::ostream* os) { *os << c.name; }

class GeoJsonCrs : public ::testing::TestWithParam<CrsCase> {};

// The name is not escaped, so it must not contain quotes or backslashes. The result is the crs
// object alone; callers add the member's key and any closing brace of the object around it.
std::string named_crs(const std::string& name) {
    return "{\"type\":\"name\",\"properties\":{\"name\":\"" + name + "\"}}";
}

// The crs member stands ahead of features, the order in which the reader can still declare the
// system in time. Longitude and latitude is the default, so naming it in whichever spelling must
// lead to no declaration at all.
TEST_P(GeoJsonCrs, DeclaresWhatPositionsAreInBeforeAnyBatchUnlessLongitudeLatitude) {
    const RecordingSink sink = read_text("{\"type\":\"FeatureCollection\",\"crs\":" + named_crs(GetParam().crs_name) +
                                         ",\"features\":[" + feature(square_polygon) + "]}");
    // Positions come through unchanged whatever the system: the reader only declares it and leaves
    // converting to others. The ASSERT ends the test here if the feature itself went wrong.
    ASSERT_EQ(sink.features(), std::vector<std::string>{square_wkt});
    if (GetParam().declared.empty()) {
        EXPECT_TRUE(sink.declarations.empty());
        return;
    }
    // The 0 demands that no batch was handed on before the declaration, and the single element
    // that it is made just once.
    const std::vector<std::pair<std::string, std::size_t>> declared{{GetParam().declared, 0}};
    EXPECT_EQ(sink.declarations, declared);
    // The run hands the text to PROJ, which must read it as the projected system it names.
    EXPECT_NO_THROW(Projection projection(GetParam().declared));
}

// The forms are brought down to one short spelling: an authority in capitals, a colon and the
// code. The URN's version is dropped, so urn:ogc:def:crs:EPSG:6.18.3:32633 becomes EPSG:32633,
// just as the URL with version 0 does. Letter case doesn't matter on the way in. A text of no
// known form, such as a PROJ string, is passed on as it stands.
INSTANTIATE_TEST_SUITE_P(
    GeoJson, GeoJsonCrs,
    ::testing::Values(CrsCase{"Crs84AsGdalWritesIt", "urn:ogc:def:crs:OGC:1.3:CRS84", ""},
                      CrsCase{"Crs84Short", "OGC:CRS84", ""}, CrsCase{"Epsg4326", "EPSG:4326", ""},
                      CrsCase{"Epsg4326Urn", "urn:ogc:def:crs:EPSG::4326", ""},
                      CrsCase{"Crs84Url", "http://www.opengis.net/def/crs/OGC/1.3/CRS84", ""},
                      CrsCase{"Crs84InSmallLetters", "ogc:crs84", ""},
                      CrsCase{"WebMercatorUrnAsGdalWritesIt", "urn:ogc:def:crs:EPSG::3857", "EPSG:3857"},
                      CrsCase{"UtmShort", "epsg:32633", "EPSG:32633"},
                      CrsCase{"UrnWithVersion", "urn:ogc:def:crs:EPSG:6.18.3:32633", "EPSG:32633"},
                      CrsCase{"UrlInCapitals", "HTTP://WWW.OPENGIS.NET/DEF/CRS/EPSG/0/32633", "EPSG:32633"},
                      CrsCase{"OtherAuthority", "urn:ogc:def:crs:ESRI::102100", "ESRI:102100"},
                      CrsCase{"OtherFormAsItStands", "+proj=utm +zone=33 +datum=WGS84 +type=crs",
                              "+proj=utm +zone=33 +datum=WGS84 +type=crs"}),
    [](const ::testing::TestParamInfo<CrsCase>& info) { return info.param.name; });

// Positions read before a crs member were taken as longitude and latitude, or as the system
// declared earlier. A later member may therefore only repeat that system; anything else has to
// fail, because features already handed on can't be reinterpreted.
TEST(GeoJsonCrs, AfterFeaturesFailsUnlessItSaysTheSame) {
    // The closing brace at its end closes the object around the member, so the texts it is
    // appended to leave their own object open.
    const std::string crs_3857 = ",\"crs\":" + named_crs("urn:ogc:def:crs:EPSG::3857") + "}";
    // Ends after the array's bracket with the collection still open, 153 characters in. The crs
    // key takes 7 more and its object 66, so the object's closing brace lies at column 226, which
    // is the place the first message names.
    const std::string features = "{\"type\":\"FeatureCollection\",\"features\":[" + feature(square_polygon) + "]";
    EXPECT_EQ(error_of(features + crs_3857),
              geojson_error +
                  "line 1, column 226: the crs member comes after features, which were read in longitude "
                  "and latitude; it must come before them.");
    // EPSG:4326 says what was assumed already, so coming late does no harm and the feature is
    // kept.
    EXPECT_EQ(read_text(features + ",\"crs\":" + named_crs("EPSG:4326") + "}").features(),
              std::vector<std::string>{square_wkt});
    // Features not yet handed on count all the same: where a file's batches end mustn't decide.
    EXPECT_EQ(read_text("{\"type\":\"FeatureCollection\",\"features\":[]" + crs_3857).declarations.size(), 1U);
    EXPECT_EQ(error_of(feature(square_polygon) + "\n{\"type\":\"Feature\",\"geometry\":null" + crs_3857),
              geojson_error +
                  "line 2, column 106: the crs member comes after features, which were read in longitude "
                  "and latitude; it must come before them.");
    EXPECT_EQ(error_of("{\"type\":\"FeatureCollection\",\"crs\":" + named_crs("EPSG:32633") + ",\"features\":[]}\n" +
                       "{\"type\":\"Feature\",\"geometry\":null" + crs_3857),
              geojson_error + "line 2, column 106: the crs member differs from the one before it.");
    // Dropping the last character reopens the geometry's object, so that the crs member can be
    // added inside it. This also shows that a crs member is looked at on a bare geometry, not only
    // on a collection.
    EXPECT_EQ(error_of(square_polygon.substr(0, square_polygon.size() - 1) +
                       ",\"crs\":{\"type\":\"link\",\"properties\":{\"href\":\"x.prj\"}}}"),
              geojson_error +
                  "line 1, column 117: the crs member is of type \"link\"; only a named coordinate system "
                  "can be read.");
    // A null crs is accepted and declares nothing. The empty coordinates keep the text free of
    // anything else that could fail.
    EXPECT_TRUE(read_text("{\"type\":\"Polygon\",\"crs\":null,\"coordinates\":[]}").declarations.empty());
}

// ---- Numbers

// Each number of the table reads as the double nearest to it, as std::from_chars has it; those too small for any
// double give zero. The long ones defeat RapidJSON's own full-precision reading.
TEST(GeoJsonNumbers, ReadAsTheNearestDouble) {
    // Many entries lie on or beside a rounding boundary. 9007199254740993 is 2^53 + 1, halfway
    // between two doubles, and goes to the even one, 9007199254740992. The long number starting
    // 1.00000000000000011102 is 1 + 2^-53 exactly, again halfway, but its final 1 after 800 zeros
    // lifts it just above, so it must round up; a reader that cuts off digits would give 1. The
    // two numbers near 2.47e-324 lie on either side of half the smallest subnormal: one becomes
    // that subnormal, the other zero.
    const std::vector<std::string> numbers = {
        "-24.951308461099998",
        "0.1",
        "0.3",
        "3.0000000000000004",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "4.9406564584124654e-324",
        "2.4703282292062328e-324",
        "1e-320",
        "9007199254740993",
        "18446744073709551616",
        "123456789012345678901234567890",
        "1e23",
        "8.988465674311580536566680e299",
        "-0",
        "0.0000000000001",
        "0.500000000000000166533453693773481063544750213623046875",
        "1.00000000000000011102230246251565404236316680908203125" + std::string(800, '0') + "1",
        "0." + std::string(300, '0') + "5",
        "1" + std::string(290, '0'),
        "2.4703282292062327e-324",
        "1e-400",
        "-1e-400",
        "0." + std::string(400, '0') + "5"};
    for (const std::string& number : numbers) {
        // The ring has three positions and is left open. The reader closes it by repeating the
        // first, which makes the four that a ring needs, so the number under test can stand in
        // just one place.
        const RecordingSink sink = read_text(typed("Polygon", "[[[" + number + ",0],[1,0],[1,1]]]"));
        ASSERT_EQ(sink.geometries.size(), 1U);
        ASSERT_NE(sink.geometries[0], nullptr) << number;
        const GEOSGeometry* ring = GEOSGetExteriorRing_r(geos().handle(), sink.geometries[0].get());
        // The coordinates lie flat as x, y, x, y, so index 0 is the x of the first position, where
        // the number was put.
        const double read = copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring))[0];
        double nearest = 0.0;
        const auto result = std::from_chars(number.data(), number.data() + number.size(), nearest);
        // std::from_chars leaves the value untouched when the number is out of range, so the
        // expected zero is set by hand, keeping the sign: -1e-400 has to give -0.0. This holds
        // only for numbers too small; one too large reports the same error code, so it doesn't
        // belong in this list.
        if (result.ec == std::errc::result_out_of_range) nearest = number.front() == '-' ? -0.0 : 0.0;
        // Compares the bits, because == would take -0.0 and 0.0 for equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(nearest)) << number;
    }
}

// ---- Files

// A file read in pieces reads as one parser reads it: the same features in the same batches, the same
// declarations, the same first error with its place. Pieces are made tiny so that each fixture makes many.
struct PieceCase {
    std::string name;
    std::string text;
    // False also covers texts that fail: the reading then has to be taken over by one parser, so
    // that the error and its place are the ones that parser finds.
    bool in_pieces;  // read in pieces to its end, rather than by one parser from somewhere on
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

// What a reading gives, as the test compares it.
std::string outcome_of(const std::string& path) {
    // The sink lives outside the try block, so what was handed on before an error is still there
    // to be compared. A reading in pieces that delivers more or fewer features before failing than
    // one parser does would show up here.
    RecordingSink sink;
    std::string outcome;
    try {
        parse_geojson(path, sink);
    } catch (const Error& e) {
        // Only the message is kept and the function goes on, so that features, declarations and
        // the batch count follow the error in the same string.
        outcome = std::string("error: ") + e.what() + "\n";
    }
    for (const std::string& entry : sink.features()) outcome += entry + "\n";
    for (const auto& [definition, batches] : sink.declarations) {
        outcome += "declared " + definition + " after " + std::to_string(batches) + " batches\n";
    }
    // The total closes the string even when nothing else was recorded, so a difference in how
    // features are split into batches is caught as well.
    return outcome + std::to_string(sink.batches) + " batches";
}

// Writes a collection with one feature a line. The head goes in before the features member without
// a comma of its own at the end; the tail follows the array directly, so it has to start with a
// comma if it isn't empty.
std::string lines(const std::vector<std::string>& features, const std::string& head = "\"type\":\"FeatureCollection\"",
                  const std::string& tail = "") {
    std::string text = "{" + head + ",\n\"features\":[\n";
    for (std::size_t i = 0; i < features.size(); ++i) text += (i > 0 ? ",\n" : "") + features[i];
    return text + "\n]" + tail + "}\n";
}

// Gives count equal features with the one at index `at` replaced, which places the odd one in an
// early, middle or late piece. The index must be below count: with the default of 8, 7 is the
// last.
std::vector<std::string> squares_with(std::size_t at, const std::string& odd, std::size_t count = 8) {
    std::vector<std::string> features(count, feature(square_polygon));
    features[at] = odd;
    return features;
}

class GeoJsonPieces : public ::testing::TestWithParam<PieceCase> {};

// One parser's outcome is the yardstick, and each piece size has to reproduce it as a string. The
// counters then show which path was taken; without them, a reader that quietly gave up on pieces
// would pass every case.
TEST_P(GeoJsonPieces, ReadAsOneParserReadsThem) {
    const TempDir dir;
    const std::string path = dir.file("pieces.geojson");
    write_file(path, GetParam().text);
    std::string one_parser;
    {
        // Lives in a block of its own so that this worker setting has ended before the one with
        // four threads is made.
        const Workers one(1);
        one_parser = outcome_of(path);
    }
    const Workers four(4);
    // A feature holding the plain square is 112 characters long and its separator 2 more. Sizes 1
    // and 40 are therefore smaller than one feature, and 300 is more than two but less than three,
    // so ends of pieces fall at different places within features.
    for (const std::size_t piece_bytes : {1, 40, 300}) {
        force_geojson_piece_bytes(piece_bytes);
        // The counters go on counting from one reading to the next, so only the difference across
        // this one reading means something.
        const GeoJsonReadCounts before = geojson_read_counts();
        EXPECT_EQ(outcome_of(path), one_parser) << piece_bytes;
        const GeoJsonReadCounts after = geojson_read_counts();
        // No change in reads_on means that no reading was passed to a single parser part of the
        // way through, and this has to be the case exactly for the texts marked in_pieces.
        EXPECT_EQ(after.reads_on == before.reads_on, GetParam().in_pieces) << piece_bytes;
        if (GetParam().in_pieces) {
            // Rules out that a text marked in_pieces was read without joining a single piece,
            // which the outcome alone wouldn't reveal.
            EXPECT_GT(after.pieces_joined, before.pieces_joined) << piece_bytes;
        }
    }
    // The forced size is not tied to an object of this test, so it is set back to 0 here rather
    // than left for the tests that follow.
    force_geojson_piece_bytes(0);
}

// The bare x makes this invalid JSON, whereas not_a_feature is valid JSON of the wrong type. The
// two give errors of both kinds in the cases below.
const std::string bad_number = feature(typed("Polygon", "[[[0,x]]]"));
const std::string not_a_feature = square_polygon;
// A bare member without braces or commas around it, so it can be joined to a head or, behind a
// comma, to a tail.
const std::string epsg_3857 = "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"EPSG:3857\"}}";
// Starts from {"type":"GeometryCollection","coordinates":null} and swaps the 18 characters of
// "coordinates":null for a geometries member. That member holds a polygon and a further
// collection, so brackets of both kinds nest several levels deep within a single feature.
const std::string nested_collection =
    typed("GeometryCollection", "null")
        .replace(typed("GeometryCollection", "null").find("\"coordinates\":null"), 18,
                 "\"geometries\":[" + square_polygon + ",{\"type\":\"GeometryCollection\",\"geometries\":[" +
                     typed("Polygon", "[" + far_square + "]") + "]}]");

// Reading in pieces to the end needs a single collection whose type is known before features and
// whose features member comes last, since what follows the array could change how it is read. A
// late crs, a late type, a second document or an escaped name in the head therefore goes to one
// parser. StringsHoldingWhatCuts fills strings with brackets, commas and escaped quotes that would
// mislead a search for feature boundaries that ignores strings. In TrailingComma the last ] of the
// text is the one closing the features array, so the added comma lands there.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeoJsonPieces,
    ::testing::Values(
        PieceCase{"Plain", lines(squares_with(3, feature(typed("Polygon", "[" + square + "," + hole + "]")))), true},
        PieceCase{
            "StringsHoldingWhatCuts",
            lines(squares_with(
                2,
                feature(
                    square_polygon,
                    R"({"a":"{[,]}\"features\":[,","b\\\"":"\\","c\"":"]]],\"x\\\\\"","features":[1],"d":"\"}}]],{"})"))),
            true},
        PieceCase{"NestedGeometryCollections", lines(squares_with(5, feature(nested_collection))), true},
        PieceCase{"PropertiesWithNestedArrays",
                  lines(squares_with(1, feature(square_polygon, R"({"p":[[1,[2,{"q":[3,[]]}]],[],{}]})"))), true},
        PieceCase{"FeaturesMemberInsideAMemberBefore",
                  lines(squares_with(0, feature("null")), R"("type":"FeatureCollection","m":{"features":[{"a":1}]})"),
                  true},
        PieceCase{"CrsBeforeFeatures",
                  lines(squares_with(0, feature("null")), "\"type\":\"FeatureCollection\"," + epsg_3857), true},
        PieceCase{"ByteOrderMark", "\xef\xbb\xbf" + lines(squares_with(4, feature("null"))), true},
        PieceCase{"EmptyFeatures", lines({}), true},
        PieceCase{"EmptyFeaturesWithoutWhiteSpace", R"({"type":"FeatureCollection","features":[]})", true},
        PieceCase{"MemberAfterFeatures",
                  lines(squares_with(2, feature("null")), "\"type\":\"FeatureCollection\"", ",\"name\":\"x\""), false},
        PieceCase{"CrsAfterFeatures",
                  lines(squares_with(2, feature("null")), "\"type\":\"FeatureCollection\"", "," + epsg_3857), false},
        PieceCase{"TypeAfterFeatures",
                  lines(squares_with(2, feature("null")), "\"name\":\"x\"", ",\"type\":\"FeatureCollection\""), false},
        PieceCase{"FeatureWithFeatures",
                  lines(squares_with(2, feature("null")), "\"type\":\"Feature\",\"geometry\":null"), false},
        PieceCase{"EscapedNameBeforeFeatures",
                  lines(squares_with(2, feature("null")), R"("type":"FeatureCollection","\u0061":1)"), false},
        PieceCase{"Sequence", lines(squares_with(1, feature("null"))) + lines(squares_with(2, feature("null"))), false},
        PieceCase{"ErrorInTheFirstPiece", lines(squares_with(0, bad_number)), false},
        PieceCase{"ErrorInAMiddlePiece", lines(squares_with(4, not_a_feature)), false},
        PieceCase{"ErrorInTheLastPiece", lines(squares_with(7, bad_number)), false},
        PieceCase{"BrokenBrackets", lines(squares_with(3, "{\"type\":\"Feature\",\"geometry\":null]")), false},
        PieceCase{"TrailingComma",
                  lines(squares_with(7, feature("null")))
                      .replace(lines(squares_with(7, feature("null"))).rfind(']'), 1, ",]"),
                  false},
        PieceCase{"LeadingComma", R"({"type":"FeatureCollection","features":[ ,)" + feature("null") + "]}", false},
        PieceCase{
            "Truncated",
            lines(squares_with(7, feature("null"))).substr(0, lines(squares_with(7, feature("null"))).size() - 60),
            false},
        PieceCase{"TruncatedInTheHead", R"({"type":"FeatureCollection","na)", false}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

// A file spans several chunks of the reader: a property value larger than a chunk, numbers cut by a chunk's end,
// and places counted across chunks.
TEST(GeoJsonFile, ReadsAcrossChunks) {
    const TempDir dir;
    const std::string path = dir.file("large.geojson");
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[\n" +
                       feature(square_polygon, "{\"text\":\"" + std::string(3 * JsonSource::chunk_size, 'a') + "\"}") +
                       ",\n";
    // 19 characters long. Starting 9 before the end of a chunk, it leaves 9 characters in one
    // chunk and 10 in the next; if either part were read as a number of its own, the value would
    // differ.
    const std::string exact = "0.12345678901234567";
    // The first feature fills a little more than three chunks, so the ends of the fourth and fifth
    // are the next ones within reach. The padding is an unsigned difference, so the text built so
    // far must stay short of the boundary by at least the fixed characters ahead of the number.
    for (const std::size_t chunk_end : {4 * JsonSource::chunk_size, 5 * JsonSource::chunk_size}) {
        const std::string before = ",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[";
        const std::string padding(
            chunk_end - 9 - text.size() - before.size() - std::string("{\"properties\":\"\"").size(), ' ');
        // The type comes after the geometry here, so the coordinates are read before it is known
        // that this is a Feature. The number appears again as the last position and closes the
        // ring exactly.
        text += "{\"properties\":\"" + padding + "\"" + before + exact + ",0],[4,0],[4,4],[" + exact +
                ",0]]]},\"type\":\"Feature\"},";
        // Guards the arithmetic of the padding. If the fixed text around it changed without the
        // sum being adapted, the number would no longer straddle the boundary, and the test would
        // go on passing without testing it.
        ASSERT_EQ(text.find(exact, chunk_end - 20), chunk_end - 9);
    }
    const std::string rest = "\n" + feature(square_polygon) + "]}";
    write_file(path, text + rest);
    RecordingSink sink;
    parse_geojson(path, sink);
    double x = 0.0;
    std::from_chars(exact.data(), exact.data() + exact.size(), x);
    // One large feature, the two at the boundaries and the one in rest. The loop below looks at
    // indexes 1 and 2, those with the cut numbers.
    ASSERT_EQ(sink.geometries.size(), 4U);
    for (std::size_t i = 1; i <= 2; ++i) {
        const GEOSGeometry* ring = GEOSGetExteriorRing_r(geos().handle(), sink.geometries[i].get());
        EXPECT_EQ(copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring))[0], x) << i;
    }
    EXPECT_EQ(sink.features().front(), square_wkt);
    EXPECT_EQ(sink.features().back(), square_wkt);

    write_file(path, text + "\n" + feature(typed("Polygon", "[[[0,x]]]")) + "]}");
    try {
        read_geojson(path);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "JSON error in \"" + path + "\" at line 4, column 83: Invalid value.");
    }
}

// However few positions they have, features go on a batch at a time rather than all at the end.
TEST(GeoJsonFile, FeaturesWithoutPolygonsGoOnInBatches) {
    // Null geometries bring no positions at all. If only positions filled a batch, all these
    // features would pile up in memory until the end of the text, so a feature must count towards
    // the limit in itself.
    std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (std::size_t i = 0; i < feature_batch_positions + 1; ++i) text += "{\"type\":\"Feature\",\"geometry\":null},";
    text += feature(square_polygon) + "]}";
    const RecordingSink sink = read_text(text);
    // There is one null feature more than feature_batch_positions, and a square at the end. The
    // first batch therefore has to go out before the end, and what remains makes the second.
    EXPECT_EQ(sink.batches, 2U);
    EXPECT_EQ(sink.geometries.size(), feature_batch_positions + 2);
}

TEST(GeoJsonFile, MissingFileFails) {
    const TempDir dir;
    // Opening the file has to fail with an Error rather than give an empty list, which would look
    // like a file without features.
    EXPECT_THROW(read_geojson(dir.file("absent.geojson")), Error);
}

// What fails while a chunk is read comes out as it is once the parser has returned, not as the parser's view of a
// text that ended there.
TEST(GeoJsonFile, StopRequestWhileReadingEndsInStopped) {
    const TempDir dir;
    write_file(dir.file("lakes.geojson"), collection({feature(square_polygon), feature(square_polygon)}));
    // The smallest piece size makes even this short file go through the reading in pieces when
    // there are several workers, so the loop covers both ways of reading.
    force_geojson_piece_bytes(1);
    for (const unsigned workers : {1U, 4U}) {
        const Workers count(workers);
        RecordingSink sink;
        // Made before the reading starts, so the outcome doesn't depend on timing: the first check
        // for a stop finds the request in place.
        request_stop();
        EXPECT_THROW(parse_geojson(dir.file("lakes.geojson"), sink), Stopped) << workers;
        // The request stays in force until it is withdrawn, so without this the next round and
        // later tests would be stopped as well.
        withdraw_stop_request();
        EXPECT_TRUE(sink.geometries.empty()) << workers;
    }
    force_geojson_piece_bytes(0);
}

// ---- Writing

// The positions of every ring of a Polygon or MultiPolygon in GEOS's normal form, which doesn't depend on where a
// ring starts or which way it runs.
std::vector<Coords> normal_rings(const GEOSGeometry* g) {
    // GEOSNormalize_r changes the geometry in place, so it works on a copy and the caller's
    // geometry keeps its ring order and directions. Those are still needed, as rings_as_written
    // reads them from the same geometry.
    const Geometry copy(GEOSGeom_clone_r(geos().handle(), g));
    GEOSNormalize_r(geos().handle(), copy.get());
    std::vector<Coords> rings;
    for_each_ring(copy.get(), [&](const GEOSGeometry* ring) {
        rings.push_back(copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring)));
    });
    return rings;
}

// Every ring as it stands, with whether it is an exterior.
std::vector<std::pair<Coords, bool>> rings_as_written(const GEOSGeometry* g) {
    // Leaves the order, the starting points and the directions of the rings alone, which
    // normal_rings deliberately levels out. For each member the exterior comes first, then its
    // holes.
    std::vector<std::pair<Coords, bool>> rings;
    GEOSContextHandle_t h = geos().handle();
    const bool multi = GEOSGeomTypeId_r(h, g) == GEOS_MULTIPOLYGON;
    // A plain Polygon is treated as one member, the geometry itself, so both types take the same
    // path through the loop.
    const int members = multi ? GEOSGetNumGeometries_r(h, g) : 1;
    for (int m = 0; m < members; ++m) {
        const GEOSGeometry* polygon = multi ? GEOSGetGeometryN_r(h, g, m) : g;
        rings.emplace_back(copy_coords(GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon))), true);
        for (int i = 0; i < GEOSGetNumInteriorRings_r(h, polygon); ++i) {
            rings.emplace_back(copy_coords(GEOSGeom_getCoordSeq_r(h, GEOSGetInteriorRingN_r(h, polygon, i))), false);
        }
    }
    return rings;
}

// Mixes what the writer has to handle: rings running the wrong way, holes, several parts and both
// kinds of empty geometry. -40.000000000000014 needs all 17 digits to survive being written and
// read, and 1e-7 tests very small values.
PolygonList mixed_polygons() {
    PolygonList polygons;
    // Clockwise, with a counter-clockwise hole: both go the other way.
    polygons.push_back(from_wkt("POLYGON ((0.1 0.2, 0.1 4.3, 4.7 4.3, 4.7 0.2, 0.1 0.2), (1 1, 2 1, 2 2, 1 2, 1 1))"));
    polygons.push_back(from_wkt("POLYGON EMPTY"));
    polygons.push_back(from_wkt(
        "MULTIPOLYGON (((20 0, 30 0, 30 10, 20 10, 20 0), (22 2, 22 4, 24 4, 24 2, 22 2)), ((-40.000000000000014 "
        "-0.000001, -30 0, -30 1e-7, -40.000000000000014 -0.000001)))"));
    polygons.push_back(from_wkt("MULTIPOLYGON EMPTY"));
    return polygons;
}

// Two comparisons share the work. Normal forms show that no position changed, whichever way the
// writer turned the rings, and the signed areas then show that it turned them the right way.
TEST(GeoJsonWrite, ReadsBackAsTheSameGeometriesWithRingsByTheRightHandRule) {
    const TempDir dir;
    const PolygonList polygons = mixed_polygons();
    write_geojson(polygons, dir.file("out.geojson"));
    RecordingSink sink;
    parse_geojson(dir.file("out.geojson"), sink);
    ASSERT_EQ(sink.geometries.size(), polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        // An empty polygon is written as a null geometry, so it comes back as a null entry and
        // still holds its place in the list. Without it, the indexes of the polygons after it
        // would shift.
        if (GEOSisEmpty_r(geos().handle(), polygons[i].get()) == 1) {
            EXPECT_EQ(sink.geometries[i], nullptr) << i;
            continue;
        }
        ASSERT_NE(sink.geometries[i], nullptr) << i;
        EXPECT_EQ(GEOSGeomTypeId_r(geos().handle(), sink.geometries[i].get()),
                  GEOSGeomTypeId_r(geos().handle(), polygons[i].get()));
        EXPECT_EQ(normal_rings(sink.geometries[i].get()), normal_rings(polygons[i].get())) << i;
        // signed_area2 is positive for a counter-clockwise ring, so it has to be positive for
        // exteriors and not for holes.
        for (const auto& [ring, exterior] : rings_as_written(sink.geometries[i].get())) {
            EXPECT_EQ(signed_area2(ring) > 0.0, exterior) << i;
        }
    }
}

// Pins the text byte by byte. The first triangle runs clockwise: its cross products sum to -1, so
// it is written backwards as 0,0 then 1,1 then 0,1. The two of the MultiPolygon are
// counter-clockwise already and keep their order. Whole numbers carry a .0, and very small or
// large ones an exponent.
TEST(GeoJsonWrite, TextIsOneFeatureALine) {
    const TempDir dir;
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON ((0 0, 0 1, 1 1, 0 0))"));
    polygons.push_back(from_wkt("POLYGON EMPTY"));
    polygons.push_back(from_wkt("MULTIPOLYGON (((0 0, 1e-5 0, 1 1.5e16, 0 0)), ((5 5, 6 5, 6 6, 5 5)))"));
    write_geojson(polygons, dir.file("out.geojson"));
    // The writer ends lines as the platform does, so the expected text has to be built with the
    // same ending rather than a fixed \n.
    const std::string end(platform::line_end);
    EXPECT_EQ(read_file(dir.file("out.geojson")),
              "{\"type\":\"FeatureCollection\",\"features\":[" + end +
                  "{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[0.0,"
                  "0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]]}}," +
                  end + "{\"type\":\"Feature\",\"properties\":{},\"geometry\":null}," + end +
                  "{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"MultiPolygon\",\"coordinates\":[[["
                  "[0.0,0.0],[1e-05,0.0],[1.0,1.5e+16],[0.0,0.0]]],[[[5.0,5.0],[6.0,5.0],[6.0,6.0],[5.0,5.0]]]]}}" +
                  end + "]}" + end);

    // With no polygons the brackets stay on one line, without the break that otherwise follows the
    // opening one. The result has to be valid for the reader too.
    write_geojson({}, dir.file("empty.geojson"));
    EXPECT_EQ(read_file(dir.file("empty.geojson")), "{\"type\":\"FeatureCollection\",\"features\":[]}" + end);
    EXPECT_TRUE(read_text(read_file(dir.file("empty.geojson"))).features().empty());
}

// The text of a file of the polygons written twice, a list at a time, each ring through convert: the compact
// polygons where there are any, the geometries otherwise.
std::string written_twice(const std::string& path, const PolygonList& polygons, std::span<const CompactPolygon> compact,
                          const RingConversion& convert) {
    // Both passes go to one writer, so its count of polygons runs on: with four polygons, the
    // first of the second pass is number 4, counted from 0.
    const std::unique_ptr<PolygonWriter> writer = open_geojson_writer(path);
    for (int pass = 0; pass < 2; ++pass) {
        // An empty span means that the geometries are to be written, so this function can't be
        // used to write an empty list of compact polygons.
        if (!compact.empty()) {
            writer->write(compact, convert);
        } else {
            writer->write(polygons, convert);
        }
    }
    // Finishing completes the text and committing puts the file in its place, so the order matters
    // and the file is read only after both.
    writer->finish();
    writer->commit();
    return read_file(path);
}

// A list at a time, as compact polygons or geometries alike: every ring goes through the conversion with the
// number of its polygon in the whole output.
TEST(GeoJsonWrite, ConvertsEveryRingWithItsPolygonsNumber) {
    const TempDir dir;
    const PolygonList polygons = mixed_polygons();
    std::vector<CompactPolygon> compact;
    for (const Geometry& g : polygons) compact.push_back(compact_of(g.get()));
    // Moves x by 100 for each polygon number, so a wrong number shows as a wrong position. Only
    // even indexes are touched, as those are the x values.
    const RingConversion shift = [](Coords& xy, std::size_t polygon) {
        for (std::size_t i = 0; i < xy.size(); i += 2) xy[i] += 100.0 * static_cast<double>(polygon);
    };
    const auto written = [&](bool as_compact) {
        return written_twice(dir.file(as_compact ? "compact.geojson" : "geometries.geojson"), polygons,
                             as_compact ? std::span<const CompactPolygon>(compact) : std::span<const CompactPolygon>(),
                             shift);
    };
    const std::string text = written(false);
    // The two forms are written to files of different names, but the texts have to be equal byte
    // for byte. The checks below then need to look at one of them only.
    EXPECT_EQ(written(true), text);
    const RecordingSink sink = read_text(text);
    ASSERT_EQ(sink.geometries.size(), 2 * polygons.size());
    for (std::size_t i = 0; i < sink.geometries.size(); ++i) {
        // The second pass repeats the list, so output 5 comes from polygon 5 % 4 = 1.
        const Geometry& original = polygons[i % polygons.size()];
        if (!sink.geometries[i]) {
            EXPECT_EQ(GEOSisEmpty_r(geos().handle(), original.get()), 1) << i;
            continue;
        }
        // Applies the shift with i, the number in the whole output, not with the index in the
        // list: the first polygon of the second pass has to have moved by 400 rather than 0.
        const Geometry expected = map_rings(original.get(), [&](Coords& xy) { shift(xy, i); });
        EXPECT_EQ(normal_rings(sink.geometries[i].get()), normal_rings(expected.get())) << i;
    }
}

TEST(GeoJsonWrite, NonFiniteCoordinateFailsAndLeavesNoFile) {
    const TempDir dir;
    const std::string path = dir.file("out.geojson");
    PolygonList polygons;
    polygons.push_back(from_wkt("POLYGON ((0 0, 0 1, 1 1, 0 0))"));
    polygons.push_back(from_wkt("POLYGON ((0 0, 0 1, 1 1, 0 0))"));
    // Sets the y of the first position to infinity, and only for the second polygon, numbered 1
    // here. By then the first one has been handled without trouble, and the message counts from 1,
    // so it has to say polygon 2.
    const RingConversion poles = [](Coords& xy, std::size_t polygon) {
        if (polygon == 1) xy[1] = std::numeric_limits<double>::infinity();
    };
    try {
        write_geojson(polygons, path, poles);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write \"" + path +
                                             "\": polygon 2 has a coordinate that is not a finite number, which "
                                             "GeoJSON can't hold.");
    }
    // Looks at the whole directory, so a temporary file left under another name would be noticed
    // as well.
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// A closed ring of `count` positions around (cx, cy), counter-clockwise unless asked otherwise, its radius wavering
// so that the numbers take all their digits.
Coords wavy_ring(std::size_t count, double cx, double cy, double radius, bool clockwise) {
    // The count includes the closing position and has to be at least 2, since the first position
    // is read back at the end. The values are laid out flat, so the result holds 2 * count
    // doubles.
    Coords xy;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        // Divides the full turn by count - 1, the number of distinct positions. For a count of 9
        // these are 8 steps of 45 degrees, and the ninth position repeats the first.
        const double turn = 2.0 * std::acos(-1.0) * static_cast<double>(k) / static_cast<double>(count - 1);
        const double angle = clockwise ? -turn : turn;
        // The radius stays within 1% of the one asked for, which callers rely on when they place
        // holes close to one another.
        const double r = radius * (1.0 + 0.01 * std::sin(37.0 * angle));
        xy.push_back(cx + r * std::cos(angle));
        xy.push_back(cy + r * std::sin(angle));
    }
    // Copies the first position rather than computing it again at a full turn, where rounding
    // could leave the ring not quite closed.
    xy.push_back(xy[0]);
    xy.push_back(xy[1]);
    return xy;
}

// A compact polygon of members, each its rings.
CompactPolygon compact_polygon(const std::vector<std::vector<Coords>>& members, bool multi) {
    // Both lists of ends are running totals: ring_ends counts positions and member_ends counts
    // rings. One member with two rings of 5 positions gives 20 doubles in xy, ring_ends 5 and 10,
    // and member_ends 2. A ring without positions repeats the previous end, and so still counts as
    // a ring.
    CompactPolygon polygon;
    polygon.multi = multi;
    for (const std::vector<Coords>& rings : members) {
        for (const Coords& ring : rings) {
            polygon.xy.insert(polygon.xy.end(), ring.begin(), ring.end());
            polygon.ring_ends.push_back(static_cast<std::uint32_t>(polygon.xy.size() / 2));
        }
        polygon.member_ends.push_back(static_cast<std::uint32_t>(polygon.ring_ends.size()));
    }
    return polygon;
}

// Five full parts and 123 positions over, so the last part is a short one and errors at the
// boundaries between parts would show.
const std::size_t long_ring = 5 * ring_part_positions + 123;

// Light polygons around heavy ones that go out as their rings: long rings in parts, both ways round, long and short
// holes, an empty member between others, and a polygon heavy only with its many holes.
std::vector<CompactPolygon> heavy_polygons() {
    // The order is fixed, as the failure test addresses polygons by index: 0 and 4 are light, 1
    // has long rings and short holes, 2 has long rings only, and 3 gets its weight from its number
    // of holes.
    std::vector<CompactPolygon> polygons;
    polygons.push_back(compact_polygon({{wavy_ring(40, 0.5, 0.5, 0.3, true)}}, false));
    // Both rings run the wrong way, so the writer has to reverse them across the boundaries
    // between parts. In the loop below the small holes alternate in direction, so some are turned
    // and others kept; their centres from 14.1 to 14.5 lie inside the exterior and clear of the
    // large hole.
    std::vector<Coords> holes_around{wavy_ring(long_ring, 10.0, 10.0, 5.0, true),
                                     wavy_ring(2 * ring_part_positions, 10.0, 10.0, 2.0, false)};
    for (int k = 0; k < 5; ++k) holes_around.push_back(wavy_ring(9, 14.1 + 0.1 * k, 10.0, 0.03, k % 2 == 0));
    // The middle member has an exterior without positions. It should disappear from the output
    // without disturbing the separators between the members around it.
    polygons.push_back(compact_polygon(
        {holes_around, {Coords()}, {wavy_ring(ring_part_positions + ring_part_positions / 2, -20.0, 3.0, 1.0, false)}},
        true));
    // Runs the right way already, so its parts are written in forward order, in contrast to the
    // polygon before it.
    polygons.push_back(compact_polygon({{wavy_ring(long_ring + 7, 50.0, -40.0, 3.0, false),
                                         wavy_ring(3 * ring_part_positions, 50.0, -40.0, 1.0, true)}},
                                       false));
    std::vector<Coords> many_holes{wavy_ring(500, -100.0, 60.0, 20.0, false)};
    // 400 holes of 20 positions add 8000 to the 500 of the exterior. Their centres are 0.05 apart
    // and their radii about 0.02, so neighbours don't touch.
    for (int k = 0; k < 400; ++k) {
        many_holes.push_back(wavy_ring(20, -110.0 + 0.05 * k, 60.0, 0.02, true));
    }
    polygons.push_back(compact_polygon({many_holes}, false));
    polygons.push_back(compact_polygon({{wavy_ring(12, 80.0, 1.0, 0.5, false)}}, true));
    return polygons;
}

// Polygons too heavy for one thread go out a ring or a part of a ring at a time: the file reads back as every
// ring whole, each position in its place and every ring turned by the right-hand rule, whichever polygons are
// handed (geometries or compact ones, a list at a time) and however many threads format them.
TEST(GeoJsonWrite, HeavyPolygonsReadBackAsTheirRingsWhole) {
    const TempDir dir;
    const std::vector<CompactPolygon> compact = heavy_polygons();
    const PolygonList polygons = geometries_of(compact);
    const RingConversion shift = [](Coords& xy, std::size_t polygon) {
        for (std::size_t i = 0; i < xy.size(); i += 2) xy[i] += 1000.0 * static_cast<double>(polygon);
    };
    // Each call writes over the same file, which is why the texts are kept as strings. The forced
    // worker count ends with the call.
    const auto written = [&](bool as_compact, unsigned workers) {
        const Workers forced(workers);
        return written_twice(dir.file("out.geojson"), polygons,
                             as_compact ? std::span<const CompactPolygon>(compact) : std::span<const CompactPolygon>(),
                             shift);
    };
    // Serves as the reference. The two comparisons after it each change one thing, first the form
    // of the polygons and then the number of workers, so a failure points to its cause.
    const std::string text = written(false, 0);
    EXPECT_EQ(written(true, 0), text);
    EXPECT_EQ(written(false, 1), text);

    const RecordingSink sink = read_text(text);
    ASSERT_EQ(sink.geometries.size(), 2 * compact.size());
    for (std::size_t i = 0; i < sink.geometries.size(); ++i) {
        const CompactPolygon& original = compact[i % compact.size()];
        ASSERT_NE(sink.geometries[i], nullptr) << i;
        EXPECT_EQ(GEOSGeomTypeId_r(geos().handle(), sink.geometries[i].get()),
                  original.multi ? GEOS_MULTIPOLYGON : GEOS_POLYGON);
        std::vector<std::pair<Coords, bool>> expected;
        for (std::size_t member = 0; member < original.member_ends.size(); ++member) {
            const std::size_t exterior = first_ring_of(original, member);
            // A member whose exterior has no positions is left out of the file, so no ring is
            // expected for it.
            if (ring_positions(original, exterior).empty()) continue;
            for (std::size_t ring = exterior; ring < original.member_ends[member]; ++ring) {
                const std::span<const double> positions = ring_positions(original, ring);
                Coords xy(positions.begin(), positions.end());
                // The conversion comes before the test of direction, since the direction that
                // counts is that of the ring as it is written.
                shift(xy, i);
                // A ring is turned when its direction doesn't fit its role: a counter-clockwise
                // hole or a clockwise exterior.
                if ((signed_area2(xy) > 0.0) != (ring == exterior)) {
                    Coords reversed;
                    // Walks back a position at a time and keeps x ahead of y: from a, b, c, d it
                    // first takes c, d and then a, b. Reversing the doubles one by one would swap
                    // the coordinates.
                    for (std::size_t k = xy.size(); k > 0; k -= 2)
                        reversed.insert(reversed.end(), {xy[k - 2], xy[k - 1]});
                    xy = reversed;
                }
                expected.emplace_back(xy, ring == exterior);
            }
        }
        // Compares the rings as they stand rather than in normal form, so a part written out of
        // order, twice or not at all is caught, as is a wrong starting position.
        EXPECT_EQ(rings_as_written(sink.geometries[i].get()), expected) << i;
    }
}

// A failure in a ring of a heavy polygon ends the write with the message the ring written whole gives; where
// several polygons fail, the first of them is named.
TEST(GeoJsonWrite, FailureInAHeavyPolygonFailsNamingTheFirstAndLeavesNoFile) {
    const TempDir dir;
    const std::string path = dir.file("out.geojson");
    const auto not_finite = [&](int polygon) {
        return "Cannot write \"" + path + "\": polygon " + std::to_string(polygon) +
               " has a coordinate that is not a finite number, which GeoJSON can't hold.";
    };
    struct Mark {
        std::size_t polygon;
        // The index runs through the polygon's positions, not its doubles; the x lies at twice
        // this index in xy.
        std::size_t position;  // counted over all its rings
    };
    // Skips the exterior and the large hole of polygon 1, then takes the fourth of the 9 positions
    // in its first small hole.
    const std::size_t short_hole = long_ring + 2 * ring_part_positions + 3;
    // The cases differ in where the failure lies and what raises it. Where two polygons are
    // marked, the lower number has to be named, even if several threads are at work and the other
    // failure is met first. The position long_ring - 5 falls among the 123 positions of the short
    // last part.
    const struct {
        const char* name;
        std::vector<Mark> marks;  // positions whose x is marked
        bool conversion_fails;    // where it sees a mark; otherwise a mark becomes infinite
        std::string message;
    } cases[] = {
        {"last part of a long ring", {{1, long_ring - 5}}, false, not_finite(2)},
        {"short hole after long rings", {{1, short_hole}}, false, not_finite(2)},
        {"conversion of a long ring", {{1, long_ring - 5}}, true, "polygon 2 can't be converted"},
        {"light polygon before a long ring", {{1, long_ring - 5}, {0, 3}}, false, not_finite(1)},
        {"long ring before a failing light polygon",
         {{1, long_ring - 5}, {4, 3}},
         true,
         "polygon 2 can't be converted"},
    };
    // Far larger than any coordinate in heavy_polygons, whose values stay within a few hundred, so
    // the exact comparison in the conversion can match marked positions only.
    constexpr double mark = 1e9;
    for (const auto& c : cases) {
        // Built anew for each case, so the marks of one case don't carry over into the next.
        std::vector<CompactPolygon> compact = heavy_polygons();
        for (const Mark& m : c.marks) compact[m.polygon].xy[2 * m.position] = mark;
        const RingConversion convert = [&](Coords& xy, std::size_t polygon) {
            for (std::size_t i = 0; i < xy.size(); i += 2) {
                if (xy[i] != mark) continue;
                // Adds 1 because the conversion is given numbers from 0 while messages count from
                // 1. This Error has to reach the caller with its text unchanged, whereas an
                // infinite coordinate gets the writer's own message.
                if (c.conversion_fails) throw Error("polygon " + std::to_string(polygon + 1) + " can't be converted");
                xy[i] = std::numeric_limits<double>::infinity();
            }
        };
        try {
            write_geojson(geometries_of(compact), path, convert);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.name;
    }
}

// ---- GDAL

bool has_gdal(const TempDir& dir) {
    // Takes an exit status of 0 as proof that the tool can be run. Its output goes into the test's
    // directory, so nothing reaches the console whether or not the tool exists.
    return std::system(("ogrinfo --version > \"" + dir.file("version.txt") + "\" 2>&1").c_str()) == 0;
}

TEST(GeoJsonWrite, OgrinfoReadsEveryFeatureWithRingsByTheRightHandRule) {
    const TempDir dir;
    if (!has_gdal(dir)) GTEST_SKIP() << "ogrinfo is absent";
    PolygonList polygons;
    // The exterior runs clockwise and the hole counter-clockwise, the opposite of the right-hand
    // rule. The WKT searched for below has both reversed, so it matches only if the writer turned
    // them.
    polygons.push_back(from_wkt("POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))"));
    polygons.push_back(from_wkt("POLYGON EMPTY"));
    polygons.push_back(from_wkt(
        "MULTIPOLYGON (((20 0, 20 10, 30 10, 30 0, 20 0)), ((40 0, 50 0, 50 10, 40 10, 40 0), (42 2, 42 4, 44 4, 44 "
        "2, 42 2)))"));
    write_geojson(polygons, dir.file("lakes.geojson"));
    const std::string log = dir.file("ogrinfo.txt");
    // Output and errors go to one log, which is shown if the command fails and is searched for
    // warnings afterwards.
    ASSERT_EQ(std::system(("ogrinfo -al \"" + dir.file("lakes.geojson") + "\" > \"" + log + "\" 2>&1").c_str()), 0)
        << read_file(log);
    const std::string output = read_file(log);
    // The empty polygon counts as a feature as well, so there are 3 rather than 2.
    EXPECT_NE(output.find("Feature Count: 3"), std::string::npos) << output;
    EXPECT_NE(output.find("POLYGON ((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2))"), std::string::npos) << output;
    EXPECT_NE(output.find("MULTIPOLYGON (((20 0,30 0,30 10,20 10,20 0)),((40 0,50 0,50 10,40 10,40 0),(42 2,42 4,44 "
                          "4,44 2,42 2)))"),
              std::string::npos)
        << output;
    // A warning needn't change the exit status, so the log is searched for one as well.
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
}

// What GDAL makes of a Shapefile reads as the Shapefile does: as a FeatureCollection (with a crs member naming
// the system), as GeoJSON Lines and as an RFC 8142 sequence.
TEST(GeoJsonRead, GdalsConversionsOfAShapefileReadAsTheShapefile) {
    const TempDir dir;
    if (!has_gdal(dir)) GTEST_SKIP() << "ogr2ogr is absent";
    struct Conversion {
        const char* shapefile;
        const char* options;
        const char* name;
        // The system the reader should declare. Empty stands for longitude and latitude, for which
        // no declaration is made.
        std::string declared;
    };
    // The format is given by the options rather than the file's extension. The last one is in
    // metres, so the collection needs a crs member to say which system its positions are in.
    const std::vector<Conversion> conversions = {
        {"lakes.shp", "-f GeoJSON", "lakes.geojson", ""},
        {"lakes.shp", "-f GeoJSONSeq", "lakes.geojsonl", ""},
        {"lakes.shp", "-f GeoJSONSeq -lco RS=YES", "lakes.geojsons", ""},
        {"lakes_metres.shp", "-f GeoJSON", "lakes_metres.geojson", "EPSG:3857"},
    };
    for (const Conversion& c : conversions) {
        const std::string shapefile = std::string(TARNQUILL_EXAMPLES) + "/" + c.shapefile;
        const std::string output = dir.file(c.name);
        const std::string log = dir.file("ogr2ogr.txt");
        ASSERT_EQ(std::system(("ogr2ogr " + std::string(c.options) + " \"" + output + "\" \"" + shapefile + "\" > \"" +
                               log + "\" 2>&1")
                                  .c_str()),
                  0)
            << read_file(log);
        RecordingSink sink;
        // The file is read twice: here through the sink, which keeps the declarations, and below
        // through read_geojson, which gives the list to compare with that of read_shp.
        parse_geojson(output, sink);
        const PolygonList expected = read_shp(shapefile);
        const PolygonList read = read_geojson(output);
        ASSERT_EQ(read.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < read.size(); ++i) {
            // Ring starts and directions may differ between the two formats, so normal forms are
            // compared, but their coordinates have to be equal to the last bit of precision that
            // the comparison of doubles sees.
            ASSERT_EQ(normal_rings(read[i].get()), normal_rings(expected[i].get())) << c.name << " " << i;
        }
        if (c.declared.empty()) {
            EXPECT_TRUE(sink.declarations.empty()) << c.name;
        } else {
            ASSERT_EQ(sink.declarations.size(), 1U) << c.name;
            EXPECT_EQ(sink.declarations[0].first, c.declared);
        }
    }
}

}  // namespace
}  // namespace tarnquill::testing

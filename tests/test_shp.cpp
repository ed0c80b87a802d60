/*
 * Checks reading and writing of Shapefiles in three layers. Fixtures written straight through
 * shapelib go to read_shp and come back as WKT. Geometries given to write_shp are read back
 * through shapelib, byte by byte for the table, and with ogrinfo where it is installed. Whole runs
 * then go through FakePort, whose recorded calls and saved files show the outcome. Reading and
 * writing are each held against shapelib, so an error made the same way in both wouldn't pass
 * unseen. The tests share no files: each works in a TempDir of its own.
 */
#include "formats/shp.h"

#include "base/error.h"
#include "base/progress.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "processing/geometry_rules.h"
#include "processing/projection.h"
#include "processing/run.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include "formats/shapelib_layer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::FakePort;
using testing::TempDir;
using testing::Workers;

// 10 degrees of longitude in Web Mercator metres.
constexpr double x_of_10_degrees = 1113194.9079327357;

// A shape as a fixture holds it: its shapelib type and its parts as x,y pairs.
struct FixtureShape {
    // SHPT_NULL makes a record without geometry, whatever the parts hold.
    int type;
    // Parts are written as given: a ring that doesn't repeat its first vertex stays open in the
    // file, which one reading case relies on.
    std::vector<Coords> parts;
};

// Writes a .shp and .shx through shapelib, no .dbf. Z and M get values of their own, so that keeping them would
// show.
void write_fixture(const std::string& path, int file_type, const std::vector<FixtureShape>& shapes) {
    // The handle closes the file when the function returns, and shapelib completes the headers on
    // closing. Callers may therefore read or damage the files as soon as the call is over, but not
    // earlier.
    const ShpHandle shp(SHPCreate(path.c_str(), file_type));
    if (!shp) throw std::runtime_error("test could not create " + path);
    for (const FixtureShape& fixture : shapes) {
        std::vector<double> x, y, z, m;
        std::vector<int> starts;
        for (const Coords& part : fixture.parts) {
            // A start is a vertex index, not an index into the pairs, and is taken before the
            // part's own vertices are added: a square of 5 vertices followed by a hole gives the
            // starts 0 and 5.
            starts.push_back(static_cast<int>(x.size()));
            // Comparing i + 1 with the size keeps an empty part from wrapping below zero, as
            // size() - 1 would.
            for (std::size_t i = 0; i + 1 < part.size(); i += 2) {
                x.push_back(part[i]);
                y.push_back(part[i + 1]);
                z.push_back(7.0);
                m.push_back(9.0);
            }
        }
        // A null shape has no vertices to point at, so it takes the simple constructor. For the
        // others, no part types are passed, which shapelib takes as plain rings, and Z and M are
        // passed whatever the type: shapelib keeps them just for the types that have them.
        const Shape shape(fixture.type == SHPT_NULL
                              ? SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr)
                              : SHPCreateObject(fixture.type, -1, static_cast<int>(starts.size()), starts.data(),
                                                nullptr, static_cast<int>(x.size()), x.data(), y.data(), z.data(),
                                                m.data()));
        // Index -1 appends, so records get the order of the vector.
        if (SHPWriteObject(shp.get(), -1, shape.get()) < 0) throw std::runtime_error("test could not write a shape");
    }
}

// Texts come in list order, so comparing them also checks the order of the features, the first
// vertex of each ring and its direction, which a geometric comparison would let pass.
std::vector<std::string> wkts(const PolygonList& polygons) {
    std::vector<std::string> texts;
    for (const Geometry& g : polygons) texts.push_back(testing::to_wkt(g.get()));
    return texts;
}

// A shape as written: its type and its parts as x,y pairs.
struct WrittenShape {
    int type;
    std::vector<Coords> parts;
    // The western edge of the record's bounding box as shapelib reports it, not worked out from
    // the parts here.
    double xmin;
};

// Holds plain copies, so it stays usable after the shapelib handle is closed and the files are
// replaced.
struct WrittenFile {
    int type;
    std::vector<WrittenShape> shapes;
};

// Reads through shapelib rather than read_shp, so that the raw parts, their order and direction
// are seen before any sorting into outer rings and holes, and null records still count.
WrittenFile read_written(const std::string& path) {
    const ShpHandle shp(SHPOpen(path.c_str(), "rb"));
    if (!shp) throw std::runtime_error("test could not open " + path);
    WrittenFile file{};
    int count = 0;
    SHPGetInfo(shp.get(), &count, &file.type, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        const Shape shape(SHPReadObject(shp.get(), i));
        WrittenShape written{shape->nSHPType, {}, shape->dfXMin};
        for (int p = 0; p < shape->nParts; ++p) {
            // A part ends where the next one starts, the last one at the vertex count: 10 vertices
            // with starts 0 and 5 give the ranges 0 to 4 and 5 to 9.
            const int end = p + 1 < shape->nParts ? shape->panPartStart[p + 1] : shape->nVertices;
            Coords& part = written.parts.emplace_back();
            for (int v = shape->panPartStart[p]; v < end; ++v) {
                part.push_back(shape->padfX[v]);
                part.push_back(shape->padfY[v]);
            }
        }
        file.shapes.push_back(written);
    }
    return file;
}

// Each part as "x y,x y,...".
std::vector<std::string> part_texts(const WrittenShape& shape) {
    std::vector<std::string> texts;
    for (const Coords& part : shape.parts) {
        // The stream's default of six significant digits is exact for the small whole numbers
        // compared this way; Mercator metres would be rounded and are compared as numbers instead.
        std::ostringstream text;
        for (std::size_t i = 0; i + 1 < part.size(); i += 2)
            text << (i > 0 ? "," : "") << part[i] << ' ' << part[i + 1];
        texts.push_back(text.str());
    }
    return texts;
}

// The shoelace sum is twice the signed area, negative for a clockwise ring with y pointing up. The
// closing edge isn't added here, so the ring must repeat its first vertex. For square_cw the four
// edges give 0, -100, -100 and 0, so -200 and true. A ring without area gives 0 and counts as not
// clockwise.
bool runs_clockwise(const Coords& part) {
    double sum = 0;
    for (std::size_t i = 0; i + 3 < part.size(); i += 2) sum += part[i] * part[i + 3] - part[i + 2] * part[i + 1];
    return sum < 0;
}

// Joins a recorded call into one line for failure messages, as in "show_error | title | text".
std::string describe(const FakePort::Call& call) {
    std::string text = call.operation;
    for (const std::string& argument : call.arguments) text += " | " + argument;
    return text;
}

// Rectangles in degrees near longitude 10, latitude 50, about 700 m by 650 m; clockwise, or counter-clockwise
// for holes.
Coords rectangle_cw(double lon, double lat, double width, double height) {
    // Starts at the lower left corner and goes up first, which makes it clockwise. The sides are
    // simply added to the corner, so the tests of projected input pass metres or feet instead of
    // degrees.
    return {lon, lat, lon, lat + height, lon + width, lat + height, lon + width, lat, lon, lat};
}
// The same corners from the same start, but going right first, so a reader that goes by direction
// takes it for a hole when it lies inside a clockwise ring.
Coords rectangle_ccw(double lon, double lat, double width, double height) {
    return {lon, lat, lon + width, lat, lon + width, lat + height, lon, lat + height, lon, lat};
}

// ---- Reading

const Coords square_cw = {0, 0, 0, 10, 10, 10, 10, 0, 0, 0};
const Coords square_ccw = {0, 0, 10, 0, 10, 10, 0, 10, 0, 0};
// Lies wholly inside both squares above.
const Coords hole_ccw = {2, 2, 4, 2, 4, 4, 2, 4, 2, 2};
const Coords far_cw = {20, 0, 20, 10, 30, 10, 30, 0, 20, 0};
// Lies outside square_cw, so although it runs like a hole there is no ring to hold it.
const Coords far_ccw = {20, 0, 30, 0, 30, 10, 20, 10, 20, 0};
// Its two diagonals cross at 5,5, which makes the polygon invalid.
const Coords bow_tie = {0, 0, 10, 10, 10, 0, 0, 10, 0, 0};

// Each case is one file and the exact WKT expected of it, one text for each geometry that should
// come out, so a skipped record shows as a shorter list.
TEST(ShpRead, ShapesBecomeGeometries) {
    struct Case {
        const char* name;
        int file_type;
        std::vector<FixtureShape> shapes;
        std::vector<std::string> expected;
    };
    // In the case with nested rings, the hole from 45 to 55 comes first in the file and lies
    // inside both outer rings, of area 10000 and 400; it must go to the one of 400, while the hole
    // from 10 to 90 fits just the larger. In the case of skipped shapes, five records give two
    // geometries: the null record, the bow tie and the pair of squares that overlap between x 5
    // and 15 drop out, the last because members of a valid multipolygon may not overlap.
    const Case cases[] = {
        {"clockwise ring", SHPT_POLYGON, {{SHPT_POLYGON, {square_cw}}}, {"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"}},
        {"open ring is closed, starting where the file starts",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {{10, 10, 10, 0, 0, 0, 0, 10}}}},
         {"POLYGON ((10 10, 10 0, 0 0, 0 10, 10 10))"}},
        {"counter-clockwise ring is a hole",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {square_cw, hole_ccw}}},
         {"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))"}},
        {"two outer rings",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {square_cw, far_cw}}},
         {"MULTIPOLYGON (((0 0, 0 10, 10 10, 10 0, 0 0)), ((20 0, 20 10, 30 10, 30 0, 20 0)))"}},
        {"each hole goes to the smallest outer ring holding it",
         SHPT_POLYGON,
         {{SHPT_POLYGON,
           {{45, 45, 55, 45, 55, 55, 45, 55, 45, 45},
            {0, 0, 0, 100, 100, 100, 100, 0, 0, 0},
            {10, 10, 90, 10, 90, 90, 10, 90, 10, 10},
            {40, 40, 40, 60, 60, 60, 60, 40, 40, 40}}}},
         {"MULTIPOLYGON (((0 0, 0 100, 100 100, 100 0, 0 0), (10 10, 90 10, 90 90, 10 90, 10 10)), "
          "((40 40, 40 60, 60 60, 60 40, 40 40), (45 45, 55 45, 55 55, 45 55, 45 45)))"}},
        {"hole outside every outer ring is an outer ring",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {square_cw, far_ccw}}},
         {"MULTIPOLYGON (((0 0, 0 10, 10 10, 10 0, 0 0)), ((20 0, 30 0, 30 10, 20 10, 20 0)))"}},
        {"counter-clockwise rings only are outer rings, never rewound",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {square_ccw, far_ccw}}},
         {"MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0)), ((20 0, 30 0, 30 10, 20 10, 20 0)))"}},
        {"null and invalid shapes are skipped, file order kept",
         SHPT_POLYGON,
         {{SHPT_POLYGON, {far_cw}},
          {SHPT_NULL, {}},
          {SHPT_POLYGON, {bow_tie}},
          {SHPT_POLYGON, {square_cw, {5, 0, 5, 10, 15, 10, 15, 0, 5, 0}}},
          {SHPT_POLYGON, {square_cw}}},
         {"POLYGON ((20 0, 20 10, 30 10, 30 0, 20 0))", "POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"}},
        {"Z dropped",
         SHPT_POLYGONZ,
         {{SHPT_POLYGONZ, {square_cw, hole_ccw}}},
         {"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))"}},
        {"M dropped", SHPT_POLYGONM, {{SHPT_POLYGONM, {square_cw}}}, {"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"}},
        {"points", SHPT_POINTZ, {{SHPT_POINTZ, {{1, 2}}}}, {"POINT (1 2)"}},
        {"multipoint", SHPT_MULTIPOINT, {{SHPT_MULTIPOINT, {{1, 2, 3, 4}}}}, {"MULTIPOINT (1 2, 3 4)"}},
        {"lines",
         SHPT_ARC,
         {{SHPT_ARC, {{0, 0, 1, 1}}}, {SHPT_ARC, {{0, 0, 1, 1}, {2, 2, 3, 3}}}},
         {"LINESTRING (0 0, 1 1)", "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))"}},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the .shx of one case from being found by the next.
        TempDir dir;
        write_fixture(dir.file("in.shp"), c.file_type, c.shapes);
        // No .dbf: the reader needs none.
        ASSERT_FALSE(fs::exists(dir.file("in.dbf")));
        EXPECT_EQ(wkts(read_shp(dir.file("in.shp"))), c.expected) << c.name;
    }
}

// Every kind of damage must end in an Error that names the file and the cause, with the same text
// whichever thread meets it.
TEST(ShpRead, DamagedFilesFailWithAMessage) {
    // The fixture: two shapes of an outer ring and a hole (5 + 5 vertices). The first record starts at byte
    // 100; its part count is at 144, its vertex count at 148, its part starts at 152 and 156. Index records
    // (offset, length, big-endian 16-bit words) start at byte 100 of the .shx.
    const auto patch = [](const std::string& path, std::size_t at, std::uint32_t value, bool big_endian) {
        // Overwrites four bytes in place, so the file keeps its length and all other offsets stay
        // right.
        std::string bytes = testing::read_file(path);
        for (int k = 0; k < 4; ++k) {
            // Big-endian puts the top byte first, with shifts 24, 16, 8, 0; little-endian runs the
            // other way. So 10 becomes 00 00 00 0a in the index, and 1000 becomes e8 03 00 00 in
            // the main file's part starts.
            const int shift = big_endian ? 24 - 8 * k : 8 * k;
            bytes[at + static_cast<std::size_t>(k)] = static_cast<char>((value >> shift) & 0xff);
        }
        testing::write_file(path, bytes);
    };
    const auto cut = [](const std::string& path, std::size_t size) { fs::resize_file(path, size); };
    struct Case {
        const char* name;
        std::function<void(const std::string& shp, const std::string& shx)> damage;
        const char* expected;  // a part of the message
    };
    // A record's content is 4 bytes of type, 32 of bounds, 8 of counts, 8 of part starts and 160
    // of vertices: the 212 bytes in the messages. With its 8-byte header it takes 220, so the file
    // has 540 bytes, and cutting 20 hits shape 2 alone. Index values count 16-bit words: length 10
    // means 20 bytes, less than the fixed fields need, and offset 0x7ffffff0 is 2147483632 words,
    // the 4294967264 bytes of the message. Byte 108 of the index is the second record's offset;
    // 0xffffffff reads as part start -1.
    const Case cases[] = {
        {"main file truncated in its last record",
         [&](const std::string& shp, const std::string&) { cut(shp, fs::file_size(shp) - 20); },
         "shape 2 of the Shapefile"},
        {"main file shorter than its header", [&](const std::string& shp, const std::string&) { cut(shp, 60); },
         "unreadable, or corrupt"},
        {"index gives a record length past the file",
         [&](const std::string&, const std::string& shx) { patch(shx, 104, 0x7ffffff0, true); }, "Invalid length"},
        {"index gives a record length too short for the content",
         [&](const std::string&, const std::string& shx) { patch(shx, 104, 10, true); }, "shape 1 of the Shapefile"},
        {"index places a record past the file",
         [&](const std::string&, const std::string& shx) { patch(shx, 108, 0x7ffffff0, true); },
         "the index places it at bytes 4294967264"},
        {"index truncated", [&](const std::string&, const std::string& shx) { cut(shx, 104); },
         "Failed to read all values"},
        {"index missing", [&](const std::string&, const std::string& shx) { fs::remove(shx); }, "Unable to open"},
        {"part start beyond the vertices",
         [&](const std::string& shp, const std::string&) { patch(shp, 156, 1000, false); },
         "its 2 parts don't fit its 10 vertices"},
        {"first part not at the first vertex",
         [&](const std::string& shp, const std::string&) { patch(shp, 152, 2, false); },
         "its 2 parts don't fit its 10 vertices"},
        {"part start negative", [&](const std::string& shp, const std::string&) { patch(shp, 156, 0xffffffff, false); },
         "its 2 parts don't fit its 10 vertices"},
        {"millions of parts in a short record",
         [&](const std::string& shp, const std::string&) { patch(shp, 144, 5'000'000, false); },
         "5000000 parts and 10 vertices don't fit its record of 212 bytes"},
        {"part count beyond any limit",
         [&](const std::string& shp, const std::string&) { patch(shp, 144, 0x7fffffff, false); },
         "it claims 2147483647 parts"},
        {"vertex count beyond the record",
         [&](const std::string& shp, const std::string&) { patch(shp, 148, 1'000'000, false); },
         "1000000 vertices don't fit its record of 212 bytes"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string shp = dir.file("damaged.shp");
        // Two equal shapes let a message show that it names the damaged record and not just the
        // first or the last one.
        write_fixture(shp, SHPT_POLYGON,
                      {{SHPT_POLYGON, {square_cw, hole_ccw}}, {SHPT_POLYGON, {square_cw, hole_ccw}}});
        // write_fixture has closed both files by now, so nothing is written over the damage
        // afterwards.
        c.damage(shp, dir.file("damaged.shx"));
        std::vector<std::string> messages;
        // Records are read where their features are built, on any thread.
        for (unsigned workers : {1u, 3u}) {
            // A named object, so it lasts through the read below and is gone before the next count
            // is set.
            const Workers forced(workers);
            try {
                read_shp(shp);
                ADD_FAILURE() << c.name << ": read without a failure";
            } catch (const Error& e) {
                // Other exception types aren't caught here and fail the test, so a bare shapelib
                // or standard exception won't pass for a proper message.
                messages.push_back(e.what());
            }
        }
        // Both reads must have failed before the two messages can be indexed; a read that
        // succeeded adds nothing to the list.
        ASSERT_EQ(messages.size(), 2u) << c.name;
        EXPECT_EQ(messages[1], messages[0]) << c.name;
        EXPECT_NE(messages[0].find("damaged.shp"), std::string::npos) << c.name << ": " << messages[0];
        EXPECT_NE(messages[0].find(c.expected), std::string::npos) << c.name << ": " << messages[0];
    }
}

// ---- Writing

TEST(ShpWrite, PartsOrientationAndAttributeTable) {
    // Covers what a reader of any make would see in the three files: part order and direction, one
    // table row per record, and the table's bytes.
    TempDir dir;
    // The old set isn't even a valid Shapefile, so anything left of it would break the reading
    // below.
    for (const char* stale : {"lakes.shp", "lakes.shx", "lakes.dbf"}) testing::write_file(dir.file(stale), "stale");
    PolygonList polygons;
    // Exterior counter-clockwise and hole clockwise: both must be turned round.
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))"));
    // Already as the standard has it: kept.
    polygons.push_back(testing::from_wkt(
        "MULTIPOLYGON (((20 0, 20 10, 30 10, 30 0, 20 0)), ((40 0, 40 10, 50 10, 50 0, 40 0), (42 2, 44 2, 44 4, 42 4, "
        "42 2)))"));
    // An empty polygon still takes a record, as a null shape. Without it the later records and the
    // table rows would no longer follow the order of the list.
    polygons.push_back(testing::from_wkt("POLYGON EMPTY"));
    write_shp(polygons, dir.file("lakes.shp"));

    // The full set of names also shows that no temporary file is left and that no .prj appears
    // when no system was given.
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"lakes.dbf", "lakes.shp", "lakes.shx"}));

    const WrittenFile written = read_written(dir.file("lakes.shp"));
    EXPECT_EQ(written.type, SHPT_POLYGON);
    ASSERT_EQ(written.shapes.size(), 3u);
    EXPECT_EQ(written.shapes[0].type, SHPT_POLYGON);
    // Turning a ring round keeps its first vertex: 0 0, 10 0, 10 10, 0 10 becomes 0 0, 0 10, 10
    // 10, 10 0, again closed at 0 0.
    EXPECT_EQ(part_texts(written.shapes[0]),
              (std::vector<std::string>{"0 0,0 10,10 10,10 0,0 0", "2 2,4 2,4 4,2 4,2 2"}));
    // The format has no members, just parts: the two polygons become three parts of one record,
    // the hole right after its own outer ring.
    EXPECT_EQ(part_texts(written.shapes[1]),
              (std::vector<std::string>{"20 0,20 10,30 10,30 0,20 0", "40 0,40 10,50 10,50 0,40 0",
                                        "42 2,44 2,44 4,42 4,42 2"}));
    EXPECT_EQ(written.shapes[2].type, SHPT_NULL);

    const DbfHandle dbf(DBFOpen(dir.file("lakes.dbf").c_str(), "rb"));
    ASSERT_TRUE(dbf);
    ASSERT_EQ(DBFGetFieldCount(dbf.get()), 1);
    char name[XBASE_FLDNAME_LEN_READ + 1] = {};
    // Starting the decimals at -1 makes the 0 expected below something shapelib must have set.
    int width = 0, decimals = -1;
    EXPECT_EQ(DBFGetFieldInfo(dbf.get(), 0, name, &width, &decimals), FTString);
    EXPECT_STREQ(name, "ID");
    EXPECT_EQ(DBFGetNativeFieldType(dbf.get(), 0), 'C');
    EXPECT_EQ(width, 50);
    EXPECT_EQ(decimals, 0);
    ASSERT_EQ(DBFGetRecordCount(dbf.get()), 3);
    // The null shape's row holds the value too, since the table needs as many rows as the main
    // file has records.
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(DBFReadStringAttribute(dbf.get(), i, 0), "1") << i;
    // Header (32 bytes, one 32-byte field descriptor, terminator), three records of a deletion flag and 50
    // characters, and a single end-of-file mark.
    const std::string table = testing::read_file(dir.file("lakes.dbf"));
    // That is 32 + 32 + 1 + 153 + 1 = 219 bytes. An exact size rules out a missing or doubled end
    // mark, which shapelib's reader might not complain about.
    EXPECT_EQ(table.size(), 32u + 32u + 1u + 3u * 51u + 1u);
    EXPECT_EQ(table.back(), '\x1a');
    // The first record starts at byte 65, after the header: a blank for not deleted, then the
    // value at the left of its field, padded with blanks.
    EXPECT_EQ(table.substr(65, 4), std::string(" 1  "));

    // Three records come back as two geometries, because the reader skips the null shape.
    EXPECT_EQ(wkts(read_shp(dir.file("lakes.shp"))),
              (std::vector<std::string>{
                  "POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))",
                  "MULTIPOLYGON (((20 0, 20 10, 30 10, 30 0, 20 0)), ((40 0, 40 10, 50 10, 50 0, 40 0), (42 2, 44 2, "
                  "44 4, 42 4, 42 2)))"}));
}

// Just the last extension may be exchanged for .shx and .dbf; cutting at the first dot would name
// the companions "lakes" and part them from the main file.
TEST(ShpWrite, DotsInTheBaseNameStay) {
    TempDir dir;
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"));
    write_shp(polygons, dir.file("lakes.v1.2.shp"));
    EXPECT_EQ(testing::files_in(dir.path()),
              (std::set<std::string>{"lakes.v1.2.dbf", "lakes.v1.2.shp", "lakes.v1.2.shx"}));
}

// A set is replaced as a whole or not at all, whether the failure comes from a geometry or from
// one of the target names.
TEST(ShpWrite, FailureLeavesExistingFilesAndNoTemporaryOnes) {
    struct Case {
        const char* name;
        const char* second_geometry;
        bool dbf_is_folder;
        const char* expected_text;
    };
    // The bad point comes second, so the failure arrives after a good geometry. In the folder case
    // both geometries are fine and just the .dbf name can't be taken, yet the .shp and .shx must
    // stay old as well.
    const Case cases[] = {
        {"a geometry that isn't a polygon", "POINT (1 2)", false, "Point"},
        {"the attribute table's name taken by a folder", "POLYGON ((20 0, 20 10, 30 10, 30 0, 20 0))", true, "folder"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::write_file(dir.file("lakes.shp"), "old main file");
        testing::write_file(dir.file("lakes.shx"), "old index");
        if (c.dbf_is_folder) {
            fs::create_directory(dir.file("lakes.dbf"));
        } else {
            testing::write_file(dir.file("lakes.dbf"), "old table");
        }
        // Taken after the old files and the folder are in place, so any extra name afterwards is a
        // leftover of the writer.
        const std::set<std::string> before = testing::files_in(dir.path());
        PolygonList polygons;
        polygons.push_back(testing::from_wkt("POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"));
        polygons.push_back(testing::from_wkt(c.second_geometry));
        try {
            write_shp(polygons, dir.file("lakes.shp"));
            ADD_FAILURE() << c.name << ": written without a failure";
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("lakes.shp"), std::string::npos) << c.name << ": " << message;
            EXPECT_NE(message.find(c.expected_text), std::string::npos) << c.name << ": " << message;
        }
        EXPECT_EQ(testing::files_in(dir.path()), before) << c.name;
        // The names alone wouldn't show a file that was overwritten in place, so the contents are
        // compared too.
        EXPECT_EQ(testing::read_file(dir.file("lakes.shp")), "old main file") << c.name;
        EXPECT_EQ(testing::read_file(dir.file("lakes.shx")), "old index") << c.name;
        if (!c.dbf_is_folder) {
            EXPECT_EQ(testing::read_file(dir.file("lakes.dbf")), "old table") << c.name;
        }
    }
}

// A stop asked for while a Shapefile is written is a stop, not a failure of the Shapefile's, and leaves the old
// files.
TEST(ShpWrite, AStopStaysAStop) {
    TempDir dir;
    testing::write_file(dir.file("lakes.shp"), "old main file");
    const std::set<std::string> before = testing::files_in(dir.path());
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"));
    // The request is made before the write starts and outlives the call, so it has to be taken
    // back below or it would reach the tests that follow.
    request_stop();
    try {
        write_shp(polygons, dir.file("lakes.shp"));
        // ADD_FAILURE carries on where FAIL would return from the test and leave the stop request
        // standing.
        ADD_FAILURE() << "written without a stop";
    } catch (const Stopped& stopped) {
        EXPECT_STREQ(stopped.what(), "Stopped on request.");
    } catch (const std::exception& e) {
        // Handlers are tried in order, so a Stopped has already been taken above; whatever arrives
        // here was turned into an ordinary failure on the way. Catching it also makes sure that
        // the withdrawal is reached.
        ADD_FAILURE() << "not a stop: " << e.what();
    }
    withdraw_stop_request();
    EXPECT_EQ(testing::files_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir.file("lakes.shp")), "old main file");
}

// The writers build shapes heaviest first on the workers; the light point before the heavy line still decides.
TEST(ShpWrite, TheEarliestUnwritableGeometryIsNamedWhateverTheThreadCount) {
    // 4000 vertices against the point's one, so work sorted by weight reaches the line well before
    // the point.
    std::string line = "LINESTRING (0 0";
    for (int i = 1; i < 4000; ++i) line += ", " + std::to_string(i) + " " + std::to_string(i % 7);
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))"));
    // Second of three, and geometries are counted from 1 in the message. The line behind it is
    // just as unwritable, so the message tells which of the two failures won.
    polygons.push_back(testing::from_wkt("POINT (1 2)"));
    polygons.push_back(testing::from_wkt(line + ")"));
    TempDir dir;
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        // With two workers the order in which the failures occur can differ from run to run, so a
        // single pass would prove little.
        for (int repetition = 0; repetition < 40; ++repetition) {
            try {
                write_shp(polygons, dir.file("lakes.shp"));
                FAIL() << "written without a failure";
            } catch (const Error& e) {
                ASSERT_NE(std::string(e.what()).find("geometry 2: a Point"), std::string::npos)
                    << workers << " workers: " << e.what();
            }
        }
    }
}

// An outside reader checks what shapelib alone might forgive. Without ogrinfo on the machine the
// test is skipped, not failed.
TEST(ShpWrite, OgrinfoReadsItWithoutWarnings) {
    TempDir dir;
    const std::string log = dir.file("ogrinfo.txt");
    if (std::system(("ogrinfo --version > \"" + log + "\" 2>&1").c_str()) != 0) GTEST_SKIP() << "ogrinfo is absent";
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))"));
    polygons.push_back(testing::from_wkt(
        "MULTIPOLYGON (((20 0, 20 10, 30 10, 30 0, 20 0)), ((40 0, 40 10, 50 10, 50 0, 40 0), (42 2, 44 2, 44 4, 42 4, "
        "42 2)))"));
    fs::create_directory(dir.file("out"));
    write_shp(polygons, dir.file("out/lakes.shp"));
    // Standard error goes into the log as well, since that is where warnings appear and the checks
    // at the end look for them. The quotes keep paths with blanks in one piece.
    ASSERT_EQ(std::system(("ogrinfo -al \"" + dir.file("out/lakes.shp") + "\" > \"" + log + "\" 2>&1").c_str()), 0)
        << testing::read_file(log);
    const std::string output = testing::read_file(log);
    EXPECT_NE(output.find("Geometry: Polygon"), std::string::npos) << output;
    EXPECT_NE(output.find("Feature Count: 2"), std::string::npos) << output;
    EXPECT_NE(output.find("ID: String (50.0)"), std::string::npos) << output;
    // GDAL sorts the parts into members by their orientation, as other readers do.
    EXPECT_NE(output.find("POLYGON ((0 0,0 10,10 10,10 0,0 0),(2 2,4 2,4 4,2 4,2 2))"), std::string::npos) << output;
    EXPECT_NE(output.find("MULTIPOLYGON (((20 0,20 10,30 10,30 0,20 0)),((40 0,40 10,50 10,50 0,40 0),(42 2,44 2,44 "
                          "4,42 4,42 2)))"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
}

// ---- Whole runs

struct RunFiles {
    std::string simplified;
    std::string buffered;
    // What the Output Check said, if anything.
    std::string check;
};

// Runs the pipeline on the input with both save prompts answered; the run must succeed.
RunFiles run_to(const TempDir& dir, const std::string& input, const std::string& format, const std::string& ext) {
    // The save prompts are answered in the order of the list, the simplified file first. With the
    // port's default options, formats written in degrees get outlines without islands.
    FakePort port;
    port.path = input;
    port.format = format;
    RunFiles files{dir.file("out_simplified" + ext), dir.file("out_buffered" + ext), {}};
    port.save_answers = {files.simplified, files.buffered};
    const RunResult result = run_simplification(port, port.request());
    EXPECT_EQ(result.outcome, RunResult::Outcome::saved) << describe(port.last());
    // Just the last call is looked at: a run whose Output Check was followed by another message
    // leaves check empty. The operation is tested first, so the arguments of other calls aren't
    // indexed.
    if (port.last().operation == "show_warning" && port.last().arguments[0] == "Output Check")
        files.check = port.last().arguments[1];
    return files;
}

// No save answers are set, because the run is expected to end before it asks. The result is
// dropped; the last call tells how the user learned of the failure.
FakePort::Call run_failing(const std::string& input) {
    FakePort port;
    port.path = input;
    port.format = "Shapefile (.shp)";
    run_simplification(port, port.request());
    return port.last();
}

TEST(ShpRun, NullShapesOnlyFindNoPolygon) {
    TempDir dir;
    // The file itself is well formed and its two records are legal, so reading succeeds with an
    // empty list and it is the run that must object.
    write_fixture(dir.file("empty.shp"), SHPT_POLYGON, {{SHPT_NULL, {}}, {SHPT_NULL, {}}});
    EXPECT_EQ(
        run_failing(dir.file("empty.shp")),
        (FakePort::Call{"show_error",
                        {"Execution Error", "An error occurred:\nNo valid polygon features found in this file."}}));
}

TEST(ShpRun, PointShapefileEndsInExecutionError) {
    TempDir dir;
    write_fixture(dir.file("wells.shp"), SHPT_POINT, {{SHPT_POINT, {{10.0, 50.0}}}});
    const FakePort::Call last = run_failing(dir.file("wells.shp"));
    EXPECT_EQ(last.operation, "show_error");
    // The number of arguments is settled before one is indexed. The title is checked but the text
    // is left open.
    ASSERT_EQ(last.arguments.size(), 2u);
    EXPECT_EQ(last.arguments[0], "Execution Error");
}

TEST(ShpRun, TwoOuterRingsStayOneShape) {
    struct Case {
        const char* name;
        // One degree of longitude is about 111319 Mercator metres, so 0.00002 gives 2.2 m and
        // 0.001 gives 111 m. Both rings grow by 5 m, which closes gaps of up to 10 m: the first
        // pair merges, the second doesn't.
        double gap_degrees;
        std::size_t buffered_parts;
    };
    // At latitude 50 a thousandth of a degree of longitude is about 111 Mercator metres; the buffer is 5 m.
    const Case cases[] = {
        {"rings 2 m apart merge when buffered", 0.00002, 1},
        {"rings 111 m apart stay apart", 0.001, 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const double width = 0.01;
        // Both rings are parts of one record, and there is no .prj, yet the output below must be
        // in metres.
        write_fixture(dir.file("lakes.shp"), SHPT_POLYGON,
                      {{SHPT_POLYGON,
                        {rectangle_cw(10.0, 50.0, width, 0.006),
                         rectangle_cw(10.0 + width + c.gap_degrees, 50.0, width, 0.006)}}});
        const RunFiles out = run_to(dir, dir.file("lakes.shp"), "Shapefile (.shp)", ".shp");

        const WrittenFile simplified = read_written(out.simplified);
        ASSERT_EQ(simplified.shapes.size(), 1u) << c.name;
        // Simplifying alone doesn't join the rings, not even those 2 m apart, and the Shapefile
        // keeps both without any option being set.
        EXPECT_EQ(simplified.shapes[0].parts.size(), 2u) << c.name;
        EXPECT_NEAR(simplified.shapes[0].xmin, x_of_10_degrees, 0.01) << c.name;
        const WrittenFile buffered = read_written(out.buffered);
        ASSERT_EQ(buffered.shapes.size(), 1u) << c.name;
        EXPECT_EQ(buffered.shapes[0].parts.size(), c.buffered_parts) << c.name;
        // Buffering builds new rings, so their direction has to be put right once more when they
        // are written.
        for (const Coords& part : buffered.shapes[0].parts) EXPECT_TRUE(runs_clockwise(part)) << c.name;
    }
}

// A lake with an island, in degrees, as a Shapefile.
std::string lake_with_island_shp(const TempDir& dir) {
    // The island spans 10.004 to 10.006 and 50.002 to 50.004, well inside the lake, and runs
    // counter-clockwise, so it is read as a hole.
    const std::string path = dir.file("lake.shp");
    write_fixture(
        path, SHPT_POLYGON,
        {{SHPT_POLYGON, {rectangle_cw(10.0, 50.0, 0.01, 0.006), rectangle_ccw(10.004, 50.002, 0.002, 0.002)}}});
    return path;
}

// Shapefile to a format written in degrees: the lake comes back where it was, its outline only.
void expect_shp_converts_to(const std::string& format, const std::string& ext,
                            PolygonList (*read)(const std::string&)) {
    TempDir dir;
    const RunFiles out = run_to(dir, lake_with_island_shp(dir), format, ext);
    const PolygonList simplified = read(out.simplified);
    ASSERT_EQ(simplified.size(), 1u);
    // The coordinates went from degrees to metres and back; 1e-9 of a degree is about a tenth of a
    // millimetre, which leaves room for rounding but not for a slightly different projection.
    const Bounds b = bounds_of(simplified[0].get());
    EXPECT_NEAR(b.minx, 10.0, 1e-9);
    EXPECT_NEAR(b.miny, 50.0, 1e-9);
    EXPECT_NEAR(b.maxx, 10.01, 1e-9);
    EXPECT_NEAR(b.maxy, 50.006, 1e-9);
    // Four corners and the repeated first one: the island is gone and simplifying took no corner
    // away.
    EXPECT_EQ(fn_vertex_count(simplified[0].get()), 5);
    const PolygonList buffered = read(out.buffered);
    ASSERT_EQ(buffered.size(), 1u);
    EXPECT_LT(bounds_of(buffered[0].get()).minx, 10.0);
    // The whole text is compared, so both outputs must be counted and the bullet must come through
    // unchanged.
    EXPECT_EQ(out.check,
              "Not everything of the input is in the outputs as they are:\n\n\u2022 Holes (islands) and further "
              "parts of multi-polygons are not written: Simplified File: 1 hole; Buffered File: 1 hole. Tick "
              "\"Keep islands and all parts\" and process again to write them.");
}

// A format read in degrees to Shapefile: metres, outer ring clockwise.
void expect_converts_to_shp(const TempDir& dir, const std::string& input) {
    const RunFiles out = run_to(dir, input, "Shapefile (.shp)", ".shp");
    const WrittenFile simplified = read_written(out.simplified);
    ASSERT_EQ(simplified.shapes.size(), 1u);
    // Checked with ASSERT because the next lines index the part.
    ASSERT_EQ(simplified.shapes[0].parts.size(), 1u);
    EXPECT_TRUE(runs_clockwise(simplified.shapes[0].parts[0]));
    EXPECT_NEAR(simplified.shapes[0].xmin, x_of_10_degrees, 0.01);
    EXPECT_EQ(read_shp(out.buffered).size(), 1u);
}

TEST(ShpRun, ShapefileToXml) { expect_shp_converts_to("XML (.xml)", ".xml", &read_xml); }

TEST(ShpRun, ShapefileToKml) { expect_shp_converts_to("KML (.kml)", ".kml", &read_kml); }

TEST(ShpRun, XmlToShapefile) {
    TempDir dir;
    // Counter-clockwise, as FSData files often have it.
    testing::write_file(dir.file("lake.xml"),
                        "<?xml version=\"1.0\"?>\n<FSData version=\"9.0\">\n<Polygon>\n"
                        "<Vertex lat=\"50.0\" lon=\"10.0\"/>\n<Vertex lat=\"50.0\" lon=\"10.01\"/>\n"
                        "<Vertex lat=\"50.006\" lon=\"10.01\"/>\n<Vertex lat=\"50.006\" lon=\"10.0\"/>\n"
                        "</Polygon>\n</FSData>\n");
    expect_converts_to_shp(dir, dir.file("lake.xml"));
}

TEST(ShpRun, KmlToShapefile) {
    TempDir dir;
    // Here the ring is closed, longitude comes first and each position carries an altitude, which
    // the Shapefile drops. It too runs counter-clockwise.
    testing::write_file(dir.file("lake.kml"),
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><Placemark><Polygon>"
                        "<outerBoundaryIs><LinearRing><coordinates>10.0,50.0,0 10.01,50.0,0 10.01,50.006,0 "
                        "10.0,50.006,0 10.0,50.0,0</coordinates></LinearRing></outerBoundaryIs>"
                        "</Polygon></Placemark></Document></kml>\n");
    expect_converts_to_shp(dir, dir.file("lake.kml"));
}

// ---- Projected Shapefiles with a .prj

// The ESRI WKT a GIS writes into the .prj of a file in that system.
std::string esri_wkt(const char* crs) {
    // Declared first and so destroyed last: the PROJ object made in a context must go before the
    // context does.
    const std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> context(proj_context_create());
    const std::unique_ptr<PJ, ProjDeleter> system(proj_create(context.get(), crs));
    const char* wkt = system ? proj_as_wkt(context.get(), system.get(), PJ_WKT1_ESRI, nullptr) : nullptr;
    // The text belongs to the PROJ object, so it is copied into the returned string before that
    // object is destroyed. A system PROJ can't resolve gives an empty string.
    return wkt != nullptr ? wkt : "";
}

// PROJ's own conversion of x,y pairs in the system to longitude and latitude.
Coords proj_lon_lat(const char* crs, Coords xy) {
    const std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> context(proj_context_create());
    const std::unique_ptr<PJ, ProjDeleter> raw(proj_create_crs_to_crs(context.get(), crs, "EPSG:4326", nullptr));
    // EPSG:4326 has latitude first by definition; the normalized copy gives longitude first, as
    // the files here do. It is a new object, so both are freed.
    const std::unique_ptr<PJ, ProjDeleter> lon_first(proj_normalize_for_visualization(context.get(), raw.get()));
    // Works on the caller's values in place, which is fine because the ring was passed as a copy.
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
        const PJ_COORD c = proj_trans(lon_first.get(), PJ_FWD, proj_coord(xy[i], xy[i + 1], 0, 0));
        xy[i] = c.xy.x;
        xy[i + 1] = c.xy.y;
    }
    return xy;
}

// A one-polygon Shapefile in its own units, with the .prj given (none when empty).
std::string projected_shp(const TempDir& dir, const std::string& name, const Coords& ring, const std::string& prj) {
    const std::string path = dir.file(name + ".shp");
    write_fixture(path, SHPT_POLYGON, {{SHPT_POLYGON, {ring}}});
    // The .prj is found by its base name, so it must share that of the .shp.
    if (!prj.empty()) testing::write_file(dir.file(name + ".prj"), prj);
    return path;
}

// A lake near Berlin in UTM 33N metres, and blocks of Manhattan in New York Long Island state plane feet.
TEST(ShpRun, ProjectedInputsWithAPrjLandWhereTheyAre) {
    const struct {
        const char* crs;
        Coords ring;
        double lon, lat;  // roughly
    } cases[] = {
        {"EPSG:32633", rectangle_cw(390000, 5820000, 1200, 700), 13.4, 52.5},
        {"EPSG:2263", rectangle_cw(987000, 212000, 3000, 2000), -73.97, 40.76},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crs);
        TempDir dir;
        const std::string input = projected_shp(dir, "lake", c.ring, esri_wkt(c.crs));
        // The expected ring is made from what read_shp returns, not from the fixture, so its first
        // vertex, direction and closing match the written one. Just the position is PROJ's.
        const Coords expected = proj_lon_lat(c.crs, outline_ring(read_shp(input)[0].get()));
        // Guards the expectation itself: swapped axes or a wrong system would miss the rough
        // position by far more than 0.1 degrees.
        ASSERT_NEAR(expected[0], c.lon, 0.1);
        ASSERT_NEAR(expected[1], c.lat, 0.1);
        for (const auto& [label, ext, read] :
             {std::tuple{"KML (.kml)", ".kml", &read_kml}, std::tuple{"XML (.xml)", ".xml", &read_xml}}) {
            const RunFiles out = run_to(dir, input, label, ext);
            const Coords written = outline_ring(read(out.simplified)[0].get());
            ASSERT_EQ(written.size(), expected.size()) << label;
            // 1e-7 of a degree is about a centimetre.
            for (std::size_t i = 0; i < written.size(); ++i) EXPECT_NEAR(written[i], expected[i], 1e-7) << label << i;
            const Bounds grown = bounds_of(read(out.buffered)[0].get());
            EXPECT_LT(grown.minx, expected[0]) << label;
            // 0.001 of a degree is some 70 to 85 m at these latitudes: room for the buffer and for
            // the slight tilt of the grid against the meridian, but not for a ring misplaced by a
            // wrong system.
            EXPECT_GT(grown.minx, expected[0] - 0.001) << label;
        }
        // The Shapefile output keeps the input's own coordinates, and the input's .prj as it was.
        const RunFiles shp = run_to(dir, input, "Shapefile (.shp)", ".shp");
        // Compared without a tolerance: coordinates sent through another system and back would
        // differ in their last digits.
        EXPECT_EQ(outline_ring(read_shp(shp.simplified)[0].get()), outline_ring(read_shp(input)[0].get()));
        EXPECT_EQ(testing::read_file(dir.file("out_simplified.prj")), esri_wkt(c.crs));
        EXPECT_EQ(testing::read_file(dir.file("out_buffered.prj")), esri_wkt(c.crs));
    }
}

// Metres taken for Web Mercator whatever the .prj says, unless it names another projected system.
TEST(ShpRun, WebMercatorMissingOrUnreadablePrjWritesTheSameBytes) {
    // The corner is 10 degrees east and about 50 north in Web Mercator. Values in the millions
    // can't be degrees, which is why even the .prj for longitude and latitude must change nothing.
    const Coords ring = rectangle_cw(1113194.9, 6446275.8, 900, 600);
    // The first entry writes no .prj and sets the bytes that the others are compared with.
    const std::string prjs[] = {
        "",
        testing::read_file(std::string(TARNQUILL_EXAMPLES) + "/lakes_metres.prj"),
        esri_wkt("EPSG:3857"),
        "this is no coordinate system",
        testing::read_file(std::string(TARNQUILL_EXAMPLES) + "/lakes.prj"),  // longitude and latitude
    };
    for (const auto& [label, ext] : {std::pair{"KML (.kml)", ".kml"}, std::pair{"XML (.xml)", ".xml"}}) {
        std::vector<std::string> outputs;
        for (const std::string& prj : prjs) {
            TempDir dir;
            const RunFiles out = run_to(dir, projected_shp(dir, "lake", ring, prj), label, ext);
            outputs.push_back(
                testing::mask_uuids(testing::read_file(out.simplified) + testing::read_file(out.buffered)));
        }
        // Comparing inside EXPECT_TRUE keeps two whole files out of the failure message; the index
        // tells which .prj made the difference.
        for (std::size_t k = 1; k < outputs.size(); ++k)
            EXPECT_TRUE(outputs[k] == outputs[0]) << label << " .prj " << k;
    }
}

// A Shapefile output says what its coordinates are: Web Mercator, which GDAL reads as EPSG:3857 with the extent of
// the metres written; a target it replaces loses every file that described the old contents.
TEST(ShpRun, TheOutputCarriesItsSystemAndReplacesWhatDescribedTheOldSet) {
    TempDir dir;
    for (const char* stale :
         {"out_simplified.prj", "out_simplified.cpg", "out_simplified.qix", "out_simplified.sbn", "out_simplified.sbx",
          "out_simplified.shp.xml", "out_simplified.shp", "out_simplified.shx", "out_simplified.dbf"}) {
        testing::write_file(dir.file(stale), "old");
    }
    const RunFiles out = run_to(dir, lake_with_island_shp(dir), "Shapefile (.shp)", ".shp");
    for (const char* gone : {"out_simplified.cpg", "out_simplified.qix", "out_simplified.sbn", "out_simplified.sbx",
                             "out_simplified.shp.xml"}) {
        // An index or code page made for the old records would mislead other programs about the
        // new ones, so these files must go rather than stay beside the new set.
        EXPECT_FALSE(fs::exists(dir.file(gone))) << gone;
    }
    const std::string prj = testing::read_file(dir.file("out_simplified.prj"));
    // The input had no .prj to copy, so this text comes from the system the run worked in.
    EXPECT_EQ(prj, esri_wkt("EPSG:3857"));
    EXPECT_EQ(testing::read_file(dir.file("out_buffered.prj")), prj);

    const std::string log = dir.file("ogrinfo.txt");
    // The checks above have already run by now; without ogrinfo just the outside opinion is
    // skipped.
    if (std::system(("ogrinfo --version > \"" + log + "\" 2>&1").c_str()) != 0) GTEST_SKIP() << "ogrinfo is absent";
    ASSERT_EQ(std::system(("ogrinfo -so -al \"" + out.simplified + "\" > \"" + log + "\" 2>&1").c_str()), 0);
    const std::string info = testing::read_file(log);
    EXPECT_NE(info.find("ID[\"EPSG\",3857]"), std::string::npos) << info;
    // The lake lies from 10 degrees east, a little over 1.1 million metres.
    EXPECT_NE(info.find("Extent: (1113194."), std::string::npos) << info;
}

}  // namespace
}  // namespace tarnquill

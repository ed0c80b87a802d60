// Damaged and hostile Shapefiles beyond the damage of single records: indexes pointing elsewhere, headers that
// lie, an attribute table that is garbage, positions no geometry can hold.

#include "base/error.h"
#include "fake_port.h"
#include "formats/shp.h"
#include "processing/run.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include "formats/shapelib_layer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::blowup_seconds;
using testing::FakePort;
using testing::processor_seconds;
using testing::processor_seconds_since;
using testing::TempDir;

using Part = std::vector<double>;  // x,y pairs

// Writes a polygon .shp and .shx through shapelib, one shape per entry, each a list of parts.
void write_polygons(const std::string& path, const std::vector<std::vector<Part>>& shapes) {
    const ShpHandle shp(SHPCreate(path.c_str(), SHPT_POLYGON));
    ASSERT_TRUE(shp);
    for (const std::vector<Part>& parts : shapes) {
        std::vector<double> x, y;
        std::vector<int> starts;
        for (const Part& part : parts) {
            starts.push_back(static_cast<int>(x.size()));
            for (std::size_t i = 0; i + 1 < part.size(); i += 2) {
                x.push_back(part[i]);
                y.push_back(part[i + 1]);
            }
        }
        const Shape shape(SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                          static_cast<int>(x.size()), x.data(), y.data(), nullptr, nullptr));
        ASSERT_GE(SHPWriteObject(shp.get(), -1, shape.get()), 0);
    }
}

const Part square_cw = {0, 0, 0, 10, 10, 10, 10, 0, 0, 0};
const Part hole_ccw = {2, 2, 4, 2, 4, 4, 2, 4, 2, 2};
const Part far_cw = {20, 0, 20, 10, 30, 10, 30, 0, 20, 0};

void patch_big_endian(const std::string& path, std::size_t at, std::uint32_t value) {
    std::string bytes = testing::read_file(path);
    for (int k = 0; k < 4; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (24 - 8 * k));
    testing::write_file(path, bytes);
}

std::string failure_of(const std::string& shp) {
    try {
        read_shp(shp);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no failure)";
}

// Two shapes of an outer ring and a hole. Index records (offset, length, in big-endian 16-bit words) start at
// byte 100 of the .shx; the header gives the index's own length in words at byte 24, which is all that gives
// the record count.
TEST(HostileShp, IndexesAndHeadersThatLie) {
    struct Case {
        const char* name;
        std::function<void(const std::string& shx)> damage;
        const char* expected;  // a part of the message; empty when both shapes are read
    };
    const Case cases[] = {
        {"index places a record in the main file's header",
         [](const std::string& shx) { patch_big_endian(shx, 100, 10); }, "damaged: the index places it at bytes 20 to"},
        {"index places a record before the file", [](const std::string& shx) { patch_big_endian(shx, 100, 0); },
         "damaged: the index places it at bytes 0 to"},
        {"index header claims three records, holds two",
         [](const std::string& shx) { patch_big_endian(shx, 24, 50 + 4 * 3); }, "damaged.shp"},
        {"index header length negative", [](const std::string& shx) { patch_big_endian(shx, 24, 0xfffffff0u); },
         "damaged.shp"},
        // shapelib sizes a count this large by the file instead, so no buffer for 200 million records is made.
        {"index header claims two hundred million records",
         [](const std::string& shx) { patch_big_endian(shx, 24, 50 + 4 * 200'000'000u); }, ""},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const std::string shp = dir.file("damaged.shp");
        write_polygons(shp, {{square_cw, hole_ccw}, {square_cw, hole_ccw}});
        c.damage(dir.file("damaged.shx"));
        const double start = processor_seconds();
        if (std::string(c.expected).empty()) {
            EXPECT_EQ(read_shp(shp).size(), 2u) << c.name;
        } else {
            const std::string message = failure_of(shp);
            EXPECT_NE(message.find("damaged.shp"), std::string::npos) << c.name << ": " << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        }
        EXPECT_LT(processor_seconds_since(start), blowup_seconds) << c.name;
    }
}

TEST(HostileShp, FewerRecordsInTheIndexHeaderReadsThoseOnly) {
    const TempDir dir;
    const std::string shp = dir.file("lakes.shp");
    write_polygons(shp, {{square_cw}, {far_cw}});
    patch_big_endian(dir.file("lakes.shx"), 24, 50 + 4);
    EXPECT_EQ(read_shp(shp).size(), 1u);
}

// The reader never opens the attribute table, so no damage there stops a run.
TEST(HostileShp, DamagedAttributeTableIsNotRead) {
    const TempDir dir;
    FakePort ui;
    ui.path = dir.file("lakes.shp");
    write_polygons(ui.path, {{{10, 50, 10, 50.01, 10.01, 50.01, 10.01, 50, 10, 50}}});
    testing::write_file(dir.file("lakes.dbf"), std::string("\x03\xff\xff\xff\x7f\x7f\x7f\x7f\xff\xff", 10));
    ui.format = "Shapefile (.shp)";
    ui.save_answers = {dir.file("a.shp"), dir.file("b.shp")};
    run_simplification(ui, ui.request());
    EXPECT_EQ(ui.last().operation, "show_info") << ui.last().arguments.back();
}

// Found by fuzzing: GEOS's containment test throws (and leaks) on a ring through NaN; a hole of denormal
// coordinates collapsed onto its shell's corner. Shapes with a position of NaN, infinity or near the largest
// double are invalid, so they are dropped like any invalid shape; the rest of the file is read.
TEST(HostileShp, PositionsNoGeometryCanHoldMakeTheShapeInvalid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<Part>> shapes = {
        {square_cw, {2, 2, 4, 2, nan, 4, 2, 4, 2, 2}},
        {square_cw, {2, 2, 4, 2, 4, inf, 2, 4, 2, 2}},
        {{0, 0, 0, -inf, 10, 10, 10, 0, 0, 0}},
        {{-1e308, -1e308, 1e308, 1e308, 1e308, -1e308, -1e308, -1e308}},
        {square_cw,
         {2.7516420536594796e-135, 3.16e-322, 0, 2.1543230706e-313, 0, 8.78638882e-315, 5.433709742093134e-309,
          6.324e-321, 2.7516420536594796e-135, 3.16e-322}},
        {far_cw},
    };
    const TempDir dir;
    const std::string shp = dir.file("lakes.shp");
    write_polygons(shp, shapes);
    const PolygonList polygons = read_shp(shp);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(testing::to_wkt(polygons[0].get()), "POLYGON ((20 0, 20 10, 30 10, 30 0, 20 0))");
}

// Byte text of little- and big-endian numbers, for records written by hand.
std::string little_endian(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
    return bytes;
}
std::string big_endian(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<char>(value >> (24 - 8 * k));
    return bytes;
}
std::string little_endian(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return little_endian(static_cast<std::uint32_t>(bits)) + little_endian(static_cast<std::uint32_t>(bits >> 32));
}
std::string positions(const Part& xy) {
    std::string bytes;
    for (double v : xy) bytes += little_endian(v);
    return bytes;
}
// A line or polygon record's content: type, bounding box, counts, part starts, positions.
std::string parts_record(int type, const std::vector<Part>& parts) {
    std::string starts, xy;
    std::uint32_t vertices = 0;
    for (const Part& part : parts) {
        starts += little_endian(vertices);
        vertices += static_cast<std::uint32_t>(part.size() / 2);
        xy += positions(part);
    }
    return little_endian(static_cast<std::uint32_t>(type)) + std::string(32, '\0') +
           little_endian(static_cast<std::uint32_t>(parts.size())) + little_endian(vertices) + starts + xy;
}

// Writes a .shp and .shx of the records' contents as they are; index_extra bytes are added to the size the
// index gives the last record.
void write_records(const std::string& shp, int file_type, const std::vector<std::string>& contents,
                   std::uint32_t index_extra = 0) {
    const auto header = [&](std::size_t bytes) {
        return big_endian(9994) + std::string(20, '\0') + big_endian(static_cast<std::uint32_t>(bytes / 2)) +
               little_endian(std::uint32_t{1000}) + little_endian(static_cast<std::uint32_t>(file_type)) +
               std::string(64, '\0');
    };
    std::string records, index;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::uint32_t words = static_cast<std::uint32_t>(contents[i].size() / 2);
        index += big_endian(static_cast<std::uint32_t>((100 + records.size()) / 2)) +
                 big_endian(words + (i + 1 == contents.size() ? index_extra / 2 : 0));
        records += big_endian(static_cast<std::uint32_t>(i + 1)) + big_endian(words) + contents[i];
    }
    testing::write_file(shp, header(100 + records.size()) + records);
    testing::write_file(shp.substr(0, shp.size() - 4) + ".shx", header(100 + index.size()) + index);
}

// Records decoded by hand: each that says more than it holds fails with what is wrong, naming the shape.
TEST(HostileShp, RecordsThatSayMoreThanTheyHold) {
    const std::string polygon = parts_record(SHPT_POLYGON, {far_cw});
    struct Case {
        const char* name;
        int file_type;
        std::string content;
        const char* expected;  // a part of the message; empty when the file reads, the record giving nothing
    };
    const Case cases[] = {
        {"no room for a type", SHPT_POLYGON, "\x05\x00", "too short for a shape type"},
        {"a point without y", SHPT_POINT, little_endian(std::uint32_t{SHPT_POINT}) + little_endian(1.0),
         "too short for a point"},
        {"a point without its z", SHPT_POINTZ, little_endian(std::uint32_t{SHPT_POINTZ}) + positions({1, 2}),
         "too short for a point"},
        {"more points than the record holds", SHPT_MULTIPOINT,
         little_endian(std::uint32_t{SHPT_MULTIPOINT}) + std::string(32, '\0') + little_endian(std::uint32_t{1000}) +
             positions({1, 2, 3, 4}),
         "1000 vertices don't fit its record of 72 bytes"},
        {"a polygon without its z values", SHPT_POLYGONZ, parts_record(SHPT_POLYGONZ, {far_cw}),
         "1 parts and 5 vertices don't fit its record of 128 bytes"},
        {"no room for the counts", SHPT_POLYGON, polygon.substr(0, 40), "too short for its part and vertex counts"},
        {"a multipatch", SHPT_MULTIPATCH,
         parts_record(SHPT_MULTIPATCH, {far_cw}).insert(48, little_endian(std::uint32_t{5})) +
             std::string(16 + 8 * 5, '\0'),
         "shapes of type MultiPatch can't be read"},
        {"a type of no meaning", SHPT_POLYGON, little_endian(std::uint32_t{99}) + std::string(40, '\0'), ""},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const std::string shp = dir.file("lakes.shp");
        write_records(shp, c.file_type, {polygon, c.content, polygon});
        if (std::string(c.expected).empty()) {
            EXPECT_EQ(read_shp(shp).size(), 2u) << c.name;
            continue;
        }
        const std::string message = failure_of(shp);
        EXPECT_NE(message.find("Cannot read shape 2 of the Shapefile"), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

// Like shapelib, the reader takes an index whose last size counts the record header too, where the record's own
// header agrees with what the file holds.
TEST(HostileShp, AnIndexCountingTheRecordHeader) {
    const std::string polygon = parts_record(SHPT_POLYGON, {far_cw});
    const TempDir dir;
    const std::string shp = dir.file("lakes.shp");
    write_records(shp, SHPT_POLYGON, {polygon, polygon}, 8);
    EXPECT_EQ(read_shp(shp).size(), 2u);
    // The main file then ends short of the record its own header announces.
    std::string bytes = testing::read_file(shp);
    bytes.resize(bytes.size() - 2);
    testing::write_file(shp, bytes);
    EXPECT_NE(failure_of(shp).find("shape 2 of the Shapefile"), std::string::npos) << failure_of(shp);
}

// Records are read and decoded where the features are built, heaviest first on several threads, batch after
// batch: the earliest damaged one is named whatever the thread count.
TEST(HostileShp, TheEarliestDamagedRecordIsNamedWhateverTheThreadCount) {
    Part ring;
    for (int i = 0; i < 1000; ++i) {
        const double angle = -2 * 3.141592653589793 * i / 1000;
        ring.insert(ring.end(), {std::cos(angle), std::sin(angle)});
    }
    ring.insert(ring.end(), {ring[0], ring[1]});
    const std::string record = parts_record(SHPT_POLYGON, {ring});
    std::vector<std::string> records(300, record);
    // Shape 51's vertex count beyond its record, in the first batch; shape 201's part start beyond its
    // vertices, in a later one, and heavier: a record twice as long.
    records[50].replace(40, 4, little_endian(std::uint32_t{1'000'000}));
    records[200] = parts_record(SHPT_POLYGON, {ring, ring});
    records[200].replace(48, 4, little_endian(std::uint32_t{5000}));
    const TempDir dir;
    const std::string shp = dir.file("lakes.shp");
    write_records(shp, SHPT_POLYGON, records);
    for (unsigned workers : {1u, 2u, 4u}) {
        const testing::Workers forced(workers);
        const std::string message = failure_of(shp);
        EXPECT_NE(message.find("Cannot read shape 51 of"), std::string::npos) << workers << ": " << message;
    }
}

}  // namespace
}  // namespace tarnquill

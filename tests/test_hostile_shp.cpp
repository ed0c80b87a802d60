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

}  // namespace
}  // namespace tarnquill

// GeoPackages: the geometry blobs, the reader (on files GDAL writes and on ones made here through SQLite), the
// writer, and the description of the coordinate system it writes.

#include "formats/gpkg.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/progress.h"
#include "formats/gpkg_blob.h"
#include "formats/sqlite_database.h"
#include "processing/polygon_stream.h"
#include "processing/projection.h"
#include "processing/written_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::TempDir;
using Bytes = std::vector<unsigned char>;

// WKB as a test writes it, in either byte order.
struct Wkb {
    bool little = true;
    Bytes bytes;

    Wkb& head(std::uint32_t type) {
        bytes.push_back(little ? 1 : 0);
        return u32(type);
    }
    Wkb& u32(std::uint32_t value) {
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(value >> (little ? 8 * k : 24 - 8 * k)));
        return *this;
    }
    Wkb& f64(double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<unsigned char>(bits >> (little ? 8 * k : 56 - 8 * k)));
        return *this;
    }
    // Rings of x,y pairs; each position gets `extra` more values (Z, M) of its own.
    Wkb& rings(const std::vector<Coords>& rings, int extra = 0) {
        u32(static_cast<std::uint32_t>(rings.size()));
        for (const Coords& ring : rings) {
            u32(static_cast<std::uint32_t>(ring.size() / 2));
            for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
                f64(ring[i]).f64(ring[i + 1]);
                for (int e = 0; e < extra; ++e) f64(1000.0 + e);
            }
        }
        return *this;
    }
    Wkb& polygon(const std::vector<Coords>& polygon_rings, std::uint32_t type = 3, int extra = 0) {
        return head(type).rings(polygon_rings, extra);
    }
};

const Coords square = {0, 0, 10, 0, 10, 10, 0, 10, 0, 0};
const Coords hole = {2, 2, 2, 4, 4, 4, 4, 2, 2, 2};
const Coords far_square = {20, 0, 30, 0, 30, 10, 20, 10, 20, 0};

Bytes polygon_wkb(const std::vector<Coords>& rings) { return Wkb().polygon(rings).bytes; }

// A blob: the GeoPackage header with the envelope code's bytes (of zeros), then the WKB.
Bytes blob_of(const Bytes& wkb, unsigned envelope_code = 0, bool empty = false) {
    static constexpr std::size_t envelope_sizes[] = {0, 32, 48, 48, 64};
    const std::size_t header = 8 + (envelope_code < 5 ? envelope_sizes[envelope_code] : 0);
    Bytes blob(header + wkb.size());
    const unsigned char head[] = {
        'G', 'P', 0, static_cast<unsigned char>(0x01 | envelope_code << 1 | (empty ? 0x10 : 0)), 0x11, 0x0f, 0, 0};
    std::copy(std::begin(head), std::end(head), blob.begin());
    std::copy(wkb.begin(), wkb.end(), blob.begin() + static_cast<std::ptrdiff_t>(header));
    return blob;
}

std::string wkt_of(const GpkgGeometry& decoded) {
    return decoded.polygons ? testing::to_wkt(decoded.polygons.get()) : "none";
}

TEST(GpkgBlob, ReadsPolygonsInEveryDimensionAndByteOrder) {
    const std::string polygon = "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))";
    const struct {
        const char* what;
        std::uint32_t type;
        int extra;
    } kinds[] = {
        {"2-D", 3, 0},
        {"ISO Z", 1003, 1},
        {"ISO M", 2003, 1},
        {"ISO ZM", 3003, 2},
        {"extended Z", 0x80000003u, 1},
        {"extended M", 0x40000003u, 1},
        {"extended ZM", 0xc0000003u, 2},
    };
    for (const auto& kind : kinds) {
        for (const bool little : {true, false}) {
            for (unsigned envelope = 0; envelope < 5; ++envelope) {
                SCOPED_TRACE(std::string(kind.what) + (little ? " little" : " big") + "-endian, envelope code " +
                             std::to_string(envelope));
                Wkb wkb{little, {}};
                wkb.polygon({square, hole}, kind.type, kind.extra);
                const GpkgGeometry decoded = decode_gpkg_blob(blob_of(wkb.bytes, envelope));
                EXPECT_EQ(decoded.content, GpkgContent::polygons);
                EXPECT_EQ(wkt_of(decoded), polygon);
                EXPECT_EQ(GEOSHasZ_r(geos().handle(), decoded.polygons.get()), 0);
            }
        }
    }
    // An SRID in extended WKB, and a MultiPolygon with Z.
    Wkb with_srid;
    with_srid.head(0x20000003u).u32(3857).rings({square});
    EXPECT_EQ(wkt_of(decode_gpkg_blob(blob_of(with_srid.bytes))), "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))");
    Wkb multi;
    multi.head(1006).u32(2).polygon({square}, 1003, 1).polygon({far_square}, 1003, 1);
    EXPECT_EQ(wkt_of(decode_gpkg_blob(blob_of(multi.bytes))),
              "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0)), ((20 0, 30 0, 30 10, 20 10, 20 0)))");
}

// What a geometry holds decides what a feature gives: a collection's polygons, at any depth, make one
// MultiPolygon; anything without a polygon gives none, and says why.
TEST(GpkgBlob, GivesThePolygonsAGeometryHoldsAndSaysWhyThereAreNone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Wkb mixed;
    mixed.head(7).u32(5);
    mixed.head(1).f64(5).f64(5);
    mixed.polygon({square, hole});
    mixed.head(2).u32(2).f64(0).f64(0).f64(1).f64(1);
    mixed.head(6).u32(1).polygon({far_square});
    mixed.head(7).u32(1).polygon({{40, 0, 50, 0, 50, 10, 40, 0}});
    Wkb lines_and_points;
    lines_and_points.head(7).u32(2).head(1).f64(5).f64(5).head(5).u32(1).head(2).u32(2).f64(0).f64(0).f64(1).f64(1);
    Wkb empty_point;
    empty_point.head(1).f64(nan).f64(nan);
    Wkb empty_members;
    empty_members.head(7).u32(2).head(1).f64(nan).f64(nan).polygon({});
    Wkb empty_exterior;
    empty_exterior.polygon({{}, hole});
    Wkb curve;
    curve.head(10).u32(1).head(8).u32(3).f64(0).f64(0).f64(1).f64(1).f64(0).f64(0);
    Wkb triangle;
    triangle.head(17).rings({{0, 0, 1, 0, 0, 1, 0, 0}});
    const struct {
        const char* what;
        Bytes blob;
        GpkgContent content;
        std::string wkt;
    } cases[] = {
        {"a collection", blob_of(mixed.bytes), GpkgContent::polygons,
         "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2)), ((20 0, 30 0, 30 10, 20 10, 20 "
         "0)), "
         "((40 0, 50 0, 50 10, 40 0)))"},
        {"an unclosed ring", blob_of(polygon_wkb({{0, 0, 10, 0, 10, 10}})), GpkgContent::polygons,
         "POLYGON ((0 0, 10 0, 10 10, 0 0))"},
        {"a hole without positions", blob_of(polygon_wkb({square, {}})), GpkgContent::polygons,
         "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))"},
        {"points and lines", blob_of(lines_and_points.bytes), GpkgContent::no_polygon, "none"},
        {"a curve polygon", blob_of(curve.bytes), GpkgContent::no_polygon, "none"},
        {"a triangle", blob_of(triangle.bytes), GpkgContent::no_polygon, "none"},
        {"the empty flag", blob_of({}, 0, true), GpkgContent::empty, "none"},
        {"an empty point", blob_of(empty_point.bytes), GpkgContent::empty, "none"},
        {"empty members", blob_of(empty_members.bytes), GpkgContent::empty, "none"},
        {"a polygon without rings", blob_of(polygon_wkb({})), GpkgContent::empty, "none"},
        {"an empty exterior", blob_of(empty_exterior.bytes), GpkgContent::empty, "none"},
        {"NaN", blob_of(polygon_wkb({{0, 0, nan, 0, 10, 10, 0, 0}})), GpkgContent::unreadable_coordinates, "none"},
        {"infinity in a hole", blob_of(polygon_wkb({square, {2, 2, 2, 4, HUGE_VAL, 4, 2, 2}})),
         GpkgContent::unreadable_coordinates, "none"},
        {"beyond the workable range", blob_of(polygon_wkb({{0, 0, 1e301, 0, 10, 10, 0, 0}})),
         GpkgContent::unreadable_coordinates, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const GpkgGeometry decoded = decode_gpkg_blob(c.blob);
        EXPECT_EQ(decoded.content, c.content);
        EXPECT_EQ(wkt_of(decoded), c.wkt);
    }
}

TEST(GpkgBlob, ADamagedBlobFailsSayingWhatIsWrong) {
    const Bytes good = blob_of(polygon_wkb({square}), 1);
    const auto changed = [&](std::size_t at, unsigned char value) {
        Bytes blob = good;
        blob[at] = value;
        return blob;
    };
    Bytes cut = good;
    cut.resize(cut.size() - 3);
    Bytes lying = blob_of(polygon_wkb({}));
    lying[3] = 0x01 | 4 << 1;
    Bytes trailing = good;
    trailing.push_back(0);
    Wkb too_many_rings;
    too_many_rings.head(3).u32(0x7fffffff);
    Wkb too_many_members;
    too_many_members.head(7).u32(0xffffffff);
    Wkb deep;
    for (int depth = 0; depth < 40; ++depth) deep.head(7).u32(1);
    deep.polygon({square});
    Wkb abstract_type;
    abstract_type.head(13).u32(0);
    const struct {
        const char* what;
        Bytes blob;
        std::string message;
    } cases[] = {
        {"shorter than a header", {'G', 'P', 0}, "has 3 bytes, fewer than a GeoPackage blob's header"},
        {"another magic", changed(0, 'X'), "not with \"GP\""},
        {"another version", changed(2, 1), "of version 1"},
        {"the extended kind", changed(3, 0x21), "extended kind"},
        {"a reserved envelope code", changed(3, 0x01 | 5 << 1), "envelope code 5, which is reserved"},
        {"an envelope longer than the blob", lying, "has 17 bytes, fewer than the 72 bytes of its header and envelope"},
        {"no WKB", blob_of({}), "its WKB ends early"},
        {"a cut-off ring", cut, "its WKB ends early"},
        {"a count beyond its bytes", blob_of(too_many_rings.bytes), "2147483647 rings take at least"},
        {"members beyond its bytes", blob_of(too_many_members.bytes), "4294967295 members take at least"},
        {"bytes after the WKB", trailing, "1 bytes follow the WKB"},
        {"a byte order mark of 2", changed(40, 2), "byte order mark 2"},
        {"an abstract type", blob_of(abstract_type.bytes), "geometry type 13"},
        {"a type beyond ZM", blob_of(Wkb().polygon({square}, 4003).bytes), "geometry type 4003"},
        {"collections nested too deep", blob_of(deep.bytes), "more than 32 deep"},
        {"a ring of 3 positions", blob_of(polygon_wkb({{0, 0, 1, 0, 0, 0}})), "A ring has 3 positions once closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            decode_gpkg_blob(c.blob);
            ADD_FAILURE() << "read without a failure";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_GE(gpkg_blob_weight(c.blob), 1u);
    }
}

TEST(GpkgBlob, WrittenBlobsReadBackAsMultiPolygonsWithTheirEnvelope) {
    const struct {
        const char* wkt;
        std::string read;
    } cases[] = {
        {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))",
         "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2)))"},
        {"MULTIPOLYGON (((0 0, 10 0, 10 10, 0 0)), EMPTY, ((-5 -7, 20 0, 20 30, -5 -7)))",
         "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 0)), ((-5 -7, 20 0, 20 30, -5 -7)))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wkt);
        const Geometry g = testing::from_wkt(c.wkt);
        Bytes blob = {9, 9};
        const std::optional<GpkgEnvelope> box = append_gpkg_blob(blob, 3857, compact_of(g.get()));
        ASSERT_TRUE(box);
        ASSERT_EQ(blob[0], 9);
        blob.erase(blob.begin(), blob.begin() + 2);
        EXPECT_EQ(std::vector<unsigned char>(blob.begin(), blob.begin() + 8),
                  (Bytes{'G', 'P', 0, 0x03, 0x11, 0x0f, 0, 0}))
            << "little-endian with the xy envelope, in EPSG:3857";
        EXPECT_EQ(wkt_of(decode_gpkg_blob(blob)), c.read);
        double minx, miny, maxx, maxy;
        GEOSGeom_getExtent_r(geos().handle(), g.get(), &minx, &miny, &maxx, &maxy);
        EXPECT_EQ((std::vector{box->minx, box->maxx, box->miny, box->maxy}), (std::vector{minx, maxx, miny, maxy}));
        double stored[4];
        std::memcpy(stored, blob.data() + 8, sizeof stored);
        EXPECT_EQ((std::vector(stored, stored + 4)), (std::vector{minx, maxx, miny, maxy}));
    }
    Bytes nothing;
    EXPECT_FALSE(append_gpkg_blob(nothing, 3857, compact_of(testing::from_wkt("POLYGON EMPTY").get())));
    EXPECT_TRUE(nothing.empty());
}

// What a reader hands a sink: every feature built in order ("none" where it describes no geometry), and what it
// declares, with whether that came before every batch.
struct Recording final : FeatureSink {
    std::vector<std::string> features;
    std::vector<std::string> declared;
    bool declared_late = false;

    void add(FeatureBatch batch) override {
        for (std::size_t k = 0; k < batch.weights.size(); ++k) {
            const Geometry g = batch.build(k).geometry;
            features.push_back(g ? testing::to_wkt(g.get()) : "none");
        }
    }
    void declare_coordinate_system(std::string definition) override {
        declared_late = declared_late || !features.empty();
        declared.push_back(std::move(definition));
    }
};

Recording recorded(const std::string& path, const std::vector<std::string>& layers = {}) {
    Recording recording;
    parse_gpkg(path, recording, layers);
    EXPECT_FALSE(recording.declared_late);
    return recording;
}

// A local grid outside the EPSG register, as its WKT.
const std::string local_grid_wkt =
    R"(PROJCS["Local grid",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
    R"(PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15.5],PARAMETER["scale_factor",0.9996],)"
    R"(PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1]])";

using Feature = std::pair<std::int64_t, std::optional<Bytes>>;

// A GeoPackage made here through SQLite, without GDAL: the tables the reader needs, and feature tables of the
// blobs given.
class HandMade {
public:
    explicit HandMade(const std::string& path)
        : db_(open_database(file_uri(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI)) {
        execute(db_.get(), R"(PRAGMA synchronous = OFF; BEGIN;
CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER NOT NULL PRIMARY KEY,
  organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL, description TEXT);
CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL, identifier TEXT,
  description TEXT DEFAULT '', last_change DATETIME, min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE,
  srs_id INTEGER);
CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL, column_name TEXT NOT NULL,
  geometry_type_name TEXT NOT NULL, srs_id INTEGER NOT NULL, z TINYINT NOT NULL, m TINYINT NOT NULL);
INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined Cartesian SRS', -1, 'NONE', -1, 'undefined', NULL),
  ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined', NULL), ('WGS 84', 4326, 'EPSG', 4326, 'GEOGCS', NULL),
  ('WGS 84 / Pseudo-Mercator', 3857, 'EPSG', 3857, 'PROJCS', NULL),
  ('WGS 84 / UTM zone 33N', 32633, 'epsg', 32633, 'PROJCS', NULL);)");
        const Statement local = prepare(
            db_.get(), "INSERT INTO gpkg_spatial_ref_sys VALUES ('Local grid', 100000, 'NONE', 100000, ?, NULL)");
        bind(db_.get(), local.get(), 1, std::string_view(local_grid_wkt));
        step(db_.get(), local.get());
        execute(db_.get(), "COMMIT");
    }

    // A feature table with its geometry column "geom" of the type, and its features' keys and blobs (none for
    // NULL), in that order.
    void table(const std::string& name, const std::string& type, std::int64_t srs_id,
               const std::vector<Feature>& features, const std::string& key = "fid") {
        sqlite3* db = db_.get();
        execute(db, "BEGIN");
        execute(db, "CREATE TABLE " + quoted_identifier(name) + " (" + quoted_identifier(key) +
                        " INTEGER PRIMARY KEY, geom " + type + ")");
        for (const char* sql : {"INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id) VALUES (?1, "
                                "'features', ?1, ?3)",
                                "INSERT INTO gpkg_geometry_columns VALUES (?1, 'geom', ?2, ?3, 0, 0)"}) {
            const Statement row = prepare(db, sql);
            bind(db, row.get(), 1, std::string_view(name));
            bind(db, row.get(), 2, std::string_view(type));
            bind(db, row.get(), 3, srs_id);
            step(db, row.get());
        }
        const Statement insert = prepare(db, "INSERT INTO " + quoted_identifier(name) + " VALUES (?, ?)");
        for (const auto& [fid, blob] : features) {
            bind(db, insert.get(), 1, fid);
            if (blob) {
                bind(db, insert.get(), 2, std::span<const unsigned char>(*blob));
            } else {
                sqlite3_bind_null(insert.get(), 2);
            }
            step(db, insert.get());
            sqlite3_reset(insert.get());
        }
        execute(db, "COMMIT");
    }
    sqlite3* db() const { return db_.get(); }

private:
    Database db_;
};

// A square of side 10 at (x, 0), as a feature's blob.
Bytes square_at(double x) { return blob_of(polygon_wkb({{x, 0, x + 10, 0, x + 10, 10, x, 10, x, 0}})); }
std::string square_wkt(int x) {
    return "POLYGON ((" + std::to_string(x) + " 0, " + std::to_string(x + 10) + " 0, " + std::to_string(x + 10) +
           " 10, " + std::to_string(x) + " 10, " + std::to_string(x) + " 0))";
}

TEST(GpkgRead, TablesComeInTheirListedOrderFeaturesInTheirKeysOrder) {
    const TempDir dir;
    const std::string path = dir.file("lakes.gpkg");
    {
        HandMade made(path);
        // Inserted out of order, under a key of another name.
        made.table("second", "MULTIPOLYGON", 3857, {{30, square_at(30)}, {10, square_at(10)}, {20, square_at(20)}},
                   "lake_id");
        made.table("points", "POINT", 3857, {{1, blob_of(Wkb().head(1).f64(1).f64(1).bytes)}});
        made.table("first", "POLYGON", 3857, {{1, square_at(0)}});
    }
    const Recording all = recorded(path);
    EXPECT_EQ(all.features, (std::vector{square_wkt(10), square_wkt(20), square_wkt(30), square_wkt(0)}));
    EXPECT_EQ(all.declared, (std::vector<std::string>{"EPSG:3857"}));
    // Named tables, in the order named, each once, whatever the letter case.
    EXPECT_EQ(recorded(path, {"FIRST", "second", "first"}).features,
              (std::vector{square_wkt(0), square_wkt(10), square_wkt(20), square_wkt(30)}));
    const std::string prefix = "Cannot read the GeoPackage \"" + path + "\": ";
    EXPECT_EQ(
        failure_of([&] { recorded(path, {"rivers"}); }),
        prefix + "it has no feature table \"rivers\"; its feature tables are \"second\", \"points\" and \"first\".");
    EXPECT_EQ(failure_of([&] { recorded(path, {"points"}); }),
              prefix + "its table \"points\" holds geometries of the type POINT, not polygons.");
}

TEST(GpkgRead, TablesInDifferentSystemsArePickedByName) {
    const TempDir dir;
    const std::string path = dir.file("mixed.gpkg");
    {
        HandMade made(path);
        made.table("web", "POLYGON", 3857, {{1, square_at(0)}});
        made.table("utm", "POLYGON", 32633, {{1, square_at(10)}});
        made.table("grid", "POLYGON", 100000, {{1, square_at(20)}});
        made.table("degrees", "POLYGON", 4326, {{1, square_at(30)}});
        made.table("unknown", "POLYGON", -1, {{1, square_at(40)}});
    }
    EXPECT_EQ(failure_of([&] { recorded(path); }),
              "Cannot read the GeoPackage \"" + path +
                  "\": its tables are in different coordinate systems: \"web\" in EPSG:3857, \"utm\" in epsg:32633, "
                  "\"grid\" in Local grid, \"degrees\" in EPSG:4326, \"unknown\" in Undefined Cartesian SRS. Pick "
                  "the tables to read with --layer NAME.");
    const struct {
        const char* layer;
        std::vector<std::string> declared;
    } picks[] = {
        {"web", {"EPSG:3857"}}, {"utm", {"EPSG:32633"}}, {"grid", {local_grid_wkt}}, {"degrees", {}}, {"unknown", {}},
    };
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.layer);
        const Recording one = recorded(path, {pick.layer});
        EXPECT_EQ(one.declared, pick.declared);
        EXPECT_EQ(one.features.size(), 1u);
    }
    EXPECT_NE(failure_of([&] {
                  recorded(path, {"degrees", "unknown"});
              }).find("different coordinate systems"),
              std::string::npos);
}

// A feature without a polygon keeps its place, so that later features keep their numbers.
TEST(GpkgRead, FeaturesWithoutPolygonsKeepTheirPlaces) {
    const TempDir dir;
    const std::string path = dir.file("generic.gpkg");
    Wkb line;
    line.head(2).u32(2).f64(0).f64(0).f64(1).f64(1);
    Wkb collection;
    collection.head(7).u32(2).head(1).f64(1).f64(1).polygon({far_square});
    {
        HandMade made(path);
        made.table("things", "GEOMETRY", 3857,
                   {{1, blob_of(line.bytes)},
                    {2, square_at(0)},
                    {3, std::nullopt},
                    {4, blob_of(collection.bytes)},
                    {5, blob_of({}, 0, true)},
                    {6, blob_of(polygon_wkb({{0, 0, std::nan(""), 0, 1, 1, 0, 0}}))}});
    }
    EXPECT_EQ(recorded(path).features,
              (std::vector<std::string>{"none", square_wkt(0), "none",
                                        "MULTIPOLYGON (((20 0, 30 0, 30 10, 20 10, 20 0)))", "none", "none"}));
}

TEST(GpkgRead, AFeatureThatCantBeReadFailsNamingItsTableAndKey) {
    const TempDir dir;
    const std::string path = dir.file("bad.gpkg");
    {
        HandMade made(path);
        made.table("lakes", "POLYGON", 3857, {{7, square_at(0)}, {42, Bytes{'G', 'X', 0, 1, 0, 0, 0, 0}}});
        made.table("text", "POLYGON", 3857, {});
        execute(made.db(), "INSERT INTO text VALUES (3, 'POLYGON ((0 0, 1 0, 1 1, 0 0))')");
        made.table("keyless", "POLYGON", 3857, {});
        execute(made.db(), "DROP TABLE keyless; CREATE TABLE keyless (name TEXT PRIMARY KEY, geom POLYGON)");
    }
    EXPECT_EQ(failure_of([&] { recorded(path, {"lakes"}); }),
              "Cannot read feature 42 of the table \"lakes\" in the GeoPackage \"" + path +
                  "\": its geometry blob begins with the bytes 71 and 88, not with \"GP\" as a GeoPackage blob does.");
    EXPECT_EQ(failure_of([&] { recorded(path, {"text"}); }),
              "Cannot read feature 3 of the table \"text\" in the GeoPackage \"" + path +
                  "\": its geometry is a value of the type TEXT, not a blob.");
    EXPECT_EQ(failure_of([&] { recorded(path, {"keyless"}); }),
              "Cannot read the GeoPackage \"" + path +
                  "\": its table \"keyless\" has no integer primary key to order its features by.");
}

// Enough features for several batches, built on several threads as the run builds them; the progress of reading
// counts the file's bytes.
TEST(GpkgRead, ManyFeaturesGoInBatchesInOrder) {
    const testing::Workers workers(3);
    const TempDir dir;
    const std::string path = dir.file("many.gpkg");
    constexpr int count = 4000;
    {
        HandMade made(path);
        std::vector<Feature> features;
        for (int k = 0; k < count; ++k) {
            // 60 positions each, 240,000 in all.
            Coords ring;
            for (int i = 0; i < 59; ++i) {
                const double a = 2 * 3.141592653589793 * i / 59;
                ring.insert(ring.end(), {100.0 * k + std::cos(a), std::sin(a)});
            }
            ring.insert(ring.end(), {ring[0], ring[1]});
            features.emplace_back(k + 1, blob_of(polygon_wkb({ring})));
        }
        made.table("circles", "POLYGON", 3857, features);
    }
    struct Counting final : ProgressWatcher {
        std::uint64_t total = 0, done = 0;
        void stage_started(std::string_view, std::uint64_t stage_total) override { total = stage_total; }
        void advanced(std::uint64_t stage_done, std::uint64_t) override { done = stage_done; }
    } progress;
    PolygonList polygons;
    {
        const WatchingProgress watching(progress);
        progress_stage("Reading", fs::file_size(path));
        polygons = read_gpkg(path);
    }
    ASSERT_EQ(polygons.size(), static_cast<std::size_t>(count));
    for (int k = 0; k < count; k += 997) {
        double minx = 0, miny, maxx, maxy;
        GEOSGeom_getExtent_r(geos().handle(), polygons[k].get(), &minx, &miny, &maxx, &maxy);
        EXPECT_NEAR(minx, 100.0 * k - 1, 0.01) << k;
    }
    EXPECT_EQ(progress.done, progress.total);
}

std::string own_words(const std::string& path, const std::string& content) {
    testing::write_file(path, content);
    return failure_of([&] { recorded(path); });
}

TEST(GpkgRead, WhatIsNoReadableGeoPackageFailsSayingWhy) {
    const TempDir dir;
    const auto prefix = [&](const std::string& name) {
        return "Cannot read the GeoPackage \"" + dir.file(name) + "\": ";
    };
    EXPECT_EQ(own_words(dir.file("text.gpkg"), "lake,geometry\n1,POLYGON ((0 0, 1 0, 1 1, 0 0))\n"),
              prefix("text.gpkg") +
                  "it is not an SQLite database, as a GeoPackage is (SQLite says: file is not a database).");
    EXPECT_EQ(failure_of([&] { recorded(dir.file("missing.gpkg")); }),
              prefix("missing.gpkg") + "SQLite says: unable to open database file.");
    {
        const Database other = open_database(file_uri(dir.file("other.gpkg")),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
        execute(other.get(), "CREATE TABLE lakes (id INTEGER PRIMARY KEY, geom BLOB)");
    }
    EXPECT_EQ(failure_of([&] { recorded(dir.file("other.gpkg")); }),
              prefix("other.gpkg") +
                  "it is an SQLite database but not a GeoPackage: it has no gpkg_contents and gpkg_geometry_columns "
                  "tables.");
    // Every page after the first overwritten.
    const std::string damaged = dir.file("damaged.gpkg");
    { HandMade(damaged).table("lakes", "POLYGON", 3857, {{1, square_at(0)}}); }
    std::string bytes = testing::read_file(damaged);
    std::fill(bytes.begin() + 4096, bytes.end(), '\xa5');
    testing::write_file(damaged, bytes);
    EXPECT_TRUE(failure_of([&] {
                    recorded(damaged);
                }).starts_with(prefix("damaged.gpkg") + "it is damaged (SQLite says: database disk image is malformed"))
        << failure_of([&] { recorded(damaged); });
}

TEST(GpkgRead, AFileAnotherProgramWritesFailsAsLocked) {
    const TempDir dir;
    const std::string path = dir.file("busy.gpkg");
    HandMade made(path);
    made.table("lakes", "POLYGON", 3857, {{1, square_at(0)}});
    execute(made.db(), "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE");
    EXPECT_EQ(failure_of([&] { recorded(path); }),
              "Cannot read the GeoPackage \"" + path +
                  "\": another program is writing it. Try again once that program has finished (SQLite says: "
                  "database is locked).");
}

// Each file of a folder: its bytes and when it last changed.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = {testing::read_file(entry.path().string()),
                                                   fs::last_write_time(entry.path())};
    }
    return files;
}

// Copies, under `copy`, of a GeoPackage and its journal taken halfway through a write into it: a hot journal,
// which SQLite would roll back into the copy.
void copy_with_hot_journal(const std::string& source, const std::string& copy) {
    const Database db = open_database(file_uri(source), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
    execute(db.get(),
            "PRAGMA synchronous = OFF; CREATE TABLE filler (x BLOB); INSERT INTO filler VALUES (zeroblob(200000))");
    // A cache too small for the change sends pages to the file, after their old content to the journal.
    execute(db.get(), "PRAGMA cache_size = 2; BEGIN; UPDATE filler SET x = randomblob(200000)");
    fs::copy_file(source, copy);
    fs::copy_file(source + "-journal", copy + "-journal");
    execute(db.get(), "ROLLBACK");
}

// Copies of a GeoPackage in write-ahead-log mode and of its log while a program has changes in the log.
void copy_with_log(const std::string& source, const std::string& copy) {
    const Database db = open_database(file_uri(source), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
    execute(db.get(), "PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL; DELETE FROM lakes");
    fs::copy_file(source, copy);
    fs::copy_file(source + "-wal", copy + "-wal");
}

TEST(GpkgRead, NeverChangesTheFileNorWritesBesideIt) {
    const TempDir dir;
    const auto make = [&](const std::string& name) {
        const std::string path = dir.file(name);
        HandMade(path).table("lakes", "POLYGON", 3857, {{1, square_at(0)}});
        return path;
    };
    fs::create_directory(dir.path() / "read");
    const std::string hot = dir.file("read/hot.gpkg");
    copy_with_hot_journal(make("source.gpkg"), hot);
    const std::string logged = dir.file("read/logged.gpkg");
    copy_with_log(make("logging.gpkg"), logged);
    const std::string plain = dir.file("read/plain.gpkg");
    fs::copy_file(make("plain.gpkg"), plain);
    // In write-ahead-log mode, its log empty and gone: all of it is in the file.
    const std::string wal_mode = dir.file("read/wal_mode.gpkg");
    {
        const std::string source = make("wal_mode.gpkg");
        execute(open_database(file_uri(source), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI).get(),
                "PRAGMA journal_mode = WAL");
        fs::copy_file(source, wal_mode);
    }
    const auto before = snapshot(dir.path() / "read");
    EXPECT_EQ(recorded(plain).features, (std::vector{square_wkt(0)}));
    EXPECT_EQ(recorded(wal_mode).features, (std::vector{square_wkt(0)}));
    EXPECT_EQ(failure_of([&] { recorded(hot); }),
              "Cannot read the GeoPackage \"" + hot +
                  "\": a journal beside it holds changes that a program left unfinished, which SQLite would roll back "
                  "into the file. Open it once in QGIS or in the program that wrote it and close it again, then try "
                  "again (SQLite says: attempt to write a readonly database).");
    EXPECT_EQ(failure_of([&] { recorded(logged); }),
              "Cannot read the GeoPackage \"" + logged + "\": a write-ahead log \"" + logged +
                  "-wal\" lies beside it, with changes that are not in the file yet: a program is writing it, or "
                  "stopped before it had finished. Close that program, or open the file once in QGIS and close it "
                  "again, then read it again.");
    EXPECT_EQ(snapshot(dir.path() / "read"), before);
}

// Runs a command of GDAL's or Python's, its output into a file of the folder; whether it succeeded.
bool run(const TempDir& dir, const std::string& command, std::string* output = nullptr) {
    const std::string log = dir.file("command.txt");
    const bool succeeded = std::system((command + " > \"" + log + "\" 2>&1").c_str()) == 0;
    if (output != nullptr) *output = testing::read_file(log);
    return succeeded;
}

bool has_ogr2ogr(const TempDir& dir) { return run(dir, "ogr2ogr --version"); }

// A GeoPackage that GDAL writes of the CSV rows given (id and WKT), with the options given.
std::string gdal_gpkg(const TempDir& dir, const std::string& name, const std::vector<std::string>& wkts,
                      const std::string& options) {
    std::string csv = "id,WKT\n";
    for (std::size_t i = 0; i < wkts.size(); ++i) csv += std::to_string(i + 1) + ",\"" + wkts[i] + "\"\n";
    testing::write_file(dir.file(name + ".csv"), csv);
    const std::string path = dir.file(name + ".gpkg");
    std::string output;
    EXPECT_TRUE(run(dir, "ogr2ogr -f GPKG \"" + path + "\" \"" + dir.file(name + ".csv") + "\" " + options, &output))
        << output;
    return path;
}

TEST(GpkgRead, ReadsWhatGdalWrites) {
    const TempDir dir;
    if (!has_ogr2ogr(dir)) GTEST_SKIP() << "ogr2ogr is absent";
    const std::string polygon = "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))";
    const std::string multi = "MULTIPOLYGON (((20 0, 30 0, 30 10, 20 0)), ((40 0, 50 0, 50 10, 40 0)))";
    const struct {
        const char* name;
        std::vector<std::string> wkts;
        std::string options;
        std::vector<std::string> features;
        std::vector<std::string> declared;
    } cases[] = {
        {"plain", {polygon, multi}, "-a_srs EPSG:3857", {polygon, multi}, {"EPSG:3857"}},
        {"multi",
         {polygon, multi},
         "-a_srs EPSG:32633 -nlt PROMOTE_TO_MULTI",
         {"MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2)))", multi},
         {"EPSG:32633"}},
        {"z",
         {"POLYGON Z ((0 0 5, 10 0 5, 10 10 5, 0 0 5))"},
         "-a_srs EPSG:4326 -nlt POLYGON25D",
         {"POLYGON ((0 0, 10 0, 10 10, 0 0))"},
         {}},
        {"m",
         {"POLYGON M ((0 0 5, 10 0 5, 10 10 5, 0 0 5))"},
         "-a_srs EPSG:4326 -nlt POLYGONM",
         {"POLYGON ((0 0, 10 0, 10 10, 0 0))"},
         {}},
        {"zm",
         {"POLYGON ZM ((0 0 5 6, 10 0 5 6, 10 10 5 6, 0 0 5 6))"},
         "-a_srs EPSG:4326 -nlt POLYGONZM",
         {"POLYGON ((0 0, 10 0, 10 10, 0 0))"},
         {}},
        {"generic",
         {"POINT (1 1)", polygon, "LINESTRING (0 0, 1 1)",
          "GEOMETRYCOLLECTION (POINT (1 1), POLYGON ((20 0, 30 0, 30 10, 20 0)))", "POLYGON EMPTY"},
         "-a_srs EPSG:3857",
         {"none", polygon, "none", "MULTIPOLYGON (((20 0, 30 0, 30 10, 20 0)))", "none"},
         {"EPSG:3857"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording read = recorded(gdal_gpkg(dir, c.name, c.wkts, c.options));
        EXPECT_EQ(read.features, c.features);
        EXPECT_EQ(read.declared, c.declared);
    }
    // A system outside the EPSG register is declared as the WKT GDAL wrote, which PROJ reads.
    const Recording local = recorded(gdal_gpkg(dir, "local", {polygon},
                                               "-a_srs \"+proj=tmerc +lon_0=15.5 +k=0.9996 +x_0=500000 "
                                               "+datum=WGS84 +units=m\""));
    ASSERT_EQ(local.declared.size(), 1u);
    EXPECT_TRUE(local.declared[0].starts_with("PROJCS[")) << local.declared[0];
    EXPECT_EQ(system_of_projected_input(local.declared[0]).kind, CoordinateSystem::Kind::projected);
}

const std::vector<std::string> written_wkts = {
    "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2))",
    "MULTIPOLYGON (((20 0, 30 0, 30 10, 20 0)), ((-40 -5, 50 0, 50 10, -40 -5)))",
    "POLYGON EMPTY",
};

PolygonList written_polygons() {
    PolygonList polygons;
    for (const std::string& wkt : written_wkts) polygons.push_back(testing::from_wkt(wkt));
    return polygons;
}

std::vector<std::string> query(sqlite3* db, const std::string& sql) {
    const Statement statement = prepare(db, sql);
    std::vector<std::string> rows;
    while (step(db, statement.get())) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
            if (c > 0) row += '|';
            row += column_text(statement.get(), c);
        }
        rows.push_back(row);
    }
    return rows;
}

Database opened(const std::string& path) {
    return open_database(file_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

// A list at a time, as geometries or compact polygons, the file is the same GeoPackage.
TEST(GpkgWrite, WritesEveryRingAsAMultiPolygonWithItsIndexAndMetadata) {
    const TempDir dir;
    const WrittenSystem system = describe_system(CoordinateSystem{});
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "geometries");
        const std::string path = dir.file(compact ? "compact/lakes.gpkg" : "lakes.gpkg");
        fs::create_directories(fs::path(path).parent_path());
        const PolygonList polygons = written_polygons();
        const std::unique_ptr<PolygonWriter> writer = open_gpkg_writer(path);
        writer->describe(system);
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            PolygonList one;
            one.push_back(Geometry(GEOSGeom_clone_r(geos().handle(), polygons[i].get())));
            if (compact) {
                const CompactPolygon held = compact_of(one[0].get());
                writer->write(std::span(&held, 1), {});
            } else {
                writer->write(one, {});
            }
        }
        writer->finish();
        EXPECT_FALSE(fs::exists(path));
        writer->commit();
        EXPECT_EQ(testing::files_in(fs::path(path).parent_path()).count("lakes.gpkg-journal"), 0u);
        const Recording read = recorded(path);
        EXPECT_EQ(read.features,
                  (std::vector<std::string>{"MULTIPOLYGON (((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 4 2, 2 2)))",
                                            written_wkts[1], "none"}));
        EXPECT_EQ(read.declared, (std::vector<std::string>{"EPSG:3857"}));
        const Database db = opened(path);
        EXPECT_EQ(query(db.get(), "PRAGMA application_id"), (std::vector<std::string>{"1196444487"}));
        EXPECT_EQ(query(db.get(), "PRAGMA user_version"), (std::vector<std::string>{"10300"}));
        EXPECT_EQ(query(db.get(), "PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
        EXPECT_EQ(query(db.get(), "SELECT srs_id, organization, organization_coordsys_id FROM gpkg_spatial_ref_sys"),
                  (std::vector<std::string>{"-1|NONE|-1", "0|NONE|0", "3857|EPSG|3857", "4326|EPSG|4326"}));
        EXPECT_EQ(query(db.get(),
                        "SELECT table_name, data_type, identifier, min_x, min_y, max_x, max_y, srs_id "
                        "FROM gpkg_contents"),
                  (std::vector<std::string>{"lakes|features|lakes|-40.0|-5.0|50.0|10.0|3857"}));
        EXPECT_EQ(query(db.get(), "SELECT * FROM gpkg_geometry_columns"),
                  (std::vector<std::string>{"lakes|geom|MULTIPOLYGON|3857|0|0"}));
        EXPECT_EQ(query(db.get(), "SELECT table_name, column_name, extension_name, scope FROM gpkg_extensions"),
                  (std::vector<std::string>{"lakes|geom|gpkg_rtree_index|write-only"}));
        EXPECT_EQ(query(db.get(), "SELECT fid, length(geom) FROM lakes"),
                  (std::vector<std::string>{"1|226", "2|203", "3|"}));
        EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"),
                  (std::vector<std::string>{"6"}));
        EXPECT_EQ(query(db.get(), "SELECT rtreecheck('rtree_lakes_geom')"), (std::vector<std::string>{"ok"}));
        EXPECT_EQ(query(db.get(), "SELECT id FROM rtree_lakes_geom WHERE maxx >= 15 AND minx <= 25 ORDER BY id"),
                  (std::vector<std::string>{"2"}));
    }
    EXPECT_EQ(testing::read_file(dir.file("lakes.gpkg")).size(),
              testing::read_file(dir.file("compact/lakes.gpkg")).size());
}

// Boxes enough for an index three levels deep, each found by a query of its own, and none elsewhere.
TEST(GpkgWrite, TheIndexFindsEveryFeatureByItsBox) {
    const TempDir dir;
    const std::string path = dir.file("grid.gpkg");
    PolygonList polygons;
    constexpr int side = 60;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            const double x = 1e5 * column + 0.3, y = -1e5 * row - 0.3;
            polygons.push_back(testing::from_wkt("POLYGON ((" + std::to_string(x) + " " + std::to_string(y) + ", " +
                                                 std::to_string(x + 9e4) + " " + std::to_string(y) + ", " +
                                                 std::to_string(x) + " " + std::to_string(y + 9e4) + ", " +
                                                 std::to_string(x) + " " + std::to_string(y) + "))"));
        }
    }
    write_gpkg(polygons, path, describe_system(CoordinateSystem{}));
    const Database db = opened(path);
    EXPECT_EQ(query(db.get(), "SELECT rtreecheck('rtree_grid_geom')"), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(query(db.get(), "SELECT substr(hex(data), 1, 4) FROM rtree_grid_geom_node WHERE nodeno = 1"),
              (std::vector<std::string>{"0002"}));
    const Statement find = prepare(db.get(),
                                   "SELECT group_concat(id) FROM rtree_grid_geom WHERE minx <= ?1 AND maxx >= ?1 "
                                   "AND miny <= ?2 AND maxy >= ?2");
    for (int k = 0; k < side * side; k += 7) {
        // The box's corners, which the index holds in floats rounded outward, a point inside, one between boxes.
        double minx, miny, maxx, maxy;
        GEOSGeom_getExtent_r(geos().handle(), polygons[k].get(), &minx, &miny, &maxx, &maxy);
        const std::string feature = std::to_string(k + 1);
        const struct {
            double x, y;
            std::string found;
        } points[] = {{minx, miny, feature},
                      {maxx, maxy, feature},
                      {minx + 4e4, miny + 4e4, feature},
                      {maxx + 5e3, miny + 4e4, ""}};
        for (const auto& point : points) {
            bind(db.get(), find.get(), 1, point.x);
            bind(db.get(), find.get(), 2, point.y);
            ASSERT_TRUE(step(db.get(), find.get()));
            EXPECT_EQ(column_text(find.get(), 0), point.found) << k;
            sqlite3_reset(find.get());
        }
    }
}

TEST(GpkgWrite, GdalFindsAValidGeoPackage) {
    const TempDir dir;
    const std::string path = dir.file("lakes.gpkg");
    write_gpkg(written_polygons(), path, describe_system(CoordinateSystem{}));
    std::string output;
    bool validated = false;
    // Debian's own Python holds GDAL's modules; another one first on the path may not.
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        if (!run(dir, std::string(python) + " -c \"import osgeo_utils.samples.validate_gpkg\"")) continue;
        validated = true;
        EXPECT_TRUE(
            run(dir, std::string(python) + " -m osgeo_utils.samples.validate_gpkg --extra \"" + path + "\"", &output))
            << output;
        EXPECT_EQ(output, "");
        break;
    }
    if (!run(dir, "ogrinfo --version")) GTEST_SKIP() << "ogrinfo is absent";
    ASSERT_TRUE(run(dir, "ogrinfo -al -so \"" + path + "\"", &output)) << output;
    EXPECT_NE(output.find("Geometry: Multi Polygon"), std::string::npos) << output;
    EXPECT_NE(output.find("Feature Count: 3"), std::string::npos) << output;
    EXPECT_NE(output.find("Extent: (-40.000000, -5.000000) - (50.000000, 10.000000)"), std::string::npos) << output;
    EXPECT_NE(output.find("Pseudo-Mercator"), std::string::npos) << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    // ogrinfo takes the features of a box from the index.
    ASSERT_TRUE(run(dir, "ogrinfo -q -spat 15 0 25 5 \"" + path + "\" lakes", &output)) << output;
    EXPECT_NE(output.find("OGRFeature(lakes):2"), std::string::npos) << output;
    EXPECT_EQ(output.find("OGRFeature(lakes):1"), std::string::npos) << output;
    if (!validated) GTEST_SKIP() << "GDAL's validate_gpkg.py is absent";
}

TEST(GpkgWrite, TheTableIsNamedAfterTheFileWhateverItsName) {
    const TempDir dir;
    const struct {
        const char* file;
        const char* table;
    } names[] = {
    // Windows names hold no double quote.
#ifndef _WIN32
        {"x\"; DROP TABLE gpkg_contents; --.gpkg", "x\"; DROP TABLE gpkg_contents; --"},
#endif
        {"x'); DROP TABLE gpkg_contents; --.gpkg", "x'); DROP TABLE gpkg_contents; --"},
        {"gpkg_contents.gpkg", "layer_gpkg_contents"},
        {"SQLite_master.gpkg", "layer_SQLite_master"},
        {"Rtree_lakes_geom.gpkg", "layer_Rtree_lakes_geom"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.file);
        const std::string path = dir.file(name.file);
        EXPECT_EQ(gpkg_table_name(path), name.table);
        write_gpkg(written_polygons(), path, describe_system(CoordinateSystem{}));
        EXPECT_EQ(recorded(path).features.size(), 3u);
        EXPECT_EQ(query(opened(path).get(), "SELECT table_name FROM gpkg_contents"),
                  (std::vector<std::string>{name.table}));
    }
    EXPECT_EQ(gpkg_table_name("lakes/.gpkg"), ".gpkg");
}

// A file that replaces another takes its place without the old file's journal, log and log index, which SQLite
// would otherwise roll back or replay into it.
TEST(GpkgWrite, ReplacingAFileRemovesItsStaleJournalAndLog) {
    const TempDir dir;
    const WrittenSystem system = describe_system(CoordinateSystem{});
    fs::create_directory(dir.path() / "old");
    const std::string old_file = dir.file("old/lakes.gpkg");
    PolygonList old_polygons;
    old_polygons.push_back(testing::from_wkt("POLYGON ((100 100, 110 100, 110 110, 100 100))"));
    write_gpkg(old_polygons, old_file, system);
    const std::string target = dir.file("lakes.gpkg");
    copy_with_hot_journal(old_file, target);
    testing::write_file(target + "-wal", "a log of another time");
    testing::write_file(target + "-shm", "its index");
    write_gpkg(written_polygons(), target, system);
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"lakes.gpkg", "old"}));
    EXPECT_EQ(recorded(target).features.size(), 3u);
    EXPECT_EQ(query(opened(target).get(), "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
    // A file without companions is replaced as any other.
    write_gpkg(old_polygons, target, system);
    EXPECT_EQ(recorded(target).features.size(), 1u);
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"lakes.gpkg", "old"}));
}

TEST(GpkgWrite, AGeometryOtherThanAPolygonFailsNamingIt) {
    const TempDir dir;
    PolygonList polygons = written_polygons();
    polygons.insert(polygons.begin() + 1, testing::from_wkt("LINESTRING (0 0, 1 1)"));
    EXPECT_EQ(failure_of([&] { write_gpkg(polygons, dir.file("lakes.gpkg"), describe_system(CoordinateSystem{})); }),
              "Cannot write the GeoPackage \"" + dir.file("lakes.gpkg") +
                  "\": geometry 2: a LineString can't be written as a MultiPolygon.");
    EXPECT_TRUE(testing::files_in(dir.path()).empty());
}

// The system a writer describes: by its EPSG code where the register holds it, also for an ESRI .prj that names
// none, and otherwise by its WKT alone, which the reader declares again as it was written.
TEST(WrittenSystem, DescribesASystemByItsCodeWhereItHasOne) {
    const std::string esri_utm =
        R"(PROJCS["WGS_1984_UTM_Zone_33N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,)"
        R"(298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],)"
        R"(PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],)"
        R"(PARAMETER["Central_Meridian",15.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],)"
        R"(UNIT["Meter",1.0]])";
    const std::string epsg_utm = "EPSG:32633", no_definition;
    const struct {
        CoordinateSystem::Kind kind;
        const std::string& definition;
        std::optional<int> epsg;
        std::string name, ogc_start, esri_start, declared;
    } cases[] = {
        {CoordinateSystem::Kind::web_mercator, no_definition, 3857, "WGS 84 / Pseudo-Mercator",
         "PROJCS[\"WGS 84 / Pseudo-Mercator\"", "PROJCS[\"WGS_1984_Web_Mercator_Auxiliary_Sphere\"", "EPSG:3857"},
        {CoordinateSystem::Kind::projected, epsg_utm, 32633, "WGS 84 / UTM zone 33N",
         "PROJCS[\"WGS 84 / UTM zone 33N\"", "PROJCS[\"WGS_1984_UTM_Zone_33N\"", "EPSG:32633"},
        {CoordinateSystem::Kind::projected, esri_utm, 32633, "WGS 84 / UTM zone 33N",
         "PROJCS[\"WGS 84 / UTM zone 33N\"", "PROJCS[\"WGS_1984_UTM_Zone_33N\"", "EPSG:32633"},
        {CoordinateSystem::Kind::projected, local_grid_wkt, std::nullopt, "Local grid", "PROJCS[\"Local grid\"",
         "PROJCS[\"Local_grid\"", "same"},
        {CoordinateSystem::Kind::lon_lat, no_definition, 4326, "WGS 84", "GEOGCS[\"WGS 84\"", "GEOGCS[\"GCS_WGS_1984\"",
         ""},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinateSystem system;
        system.kind = c.kind;
        system.definition = c.definition;
        const WrittenSystem written = describe_system(system);
        EXPECT_EQ(written.epsg, c.epsg);
        EXPECT_EQ(written.name, c.name);
        EXPECT_TRUE(written.ogc_wkt.starts_with(c.ogc_start)) << written.ogc_wkt;
        EXPECT_TRUE(written.esri_wkt.starts_with(c.esri_start)) << written.esri_wkt;
        const std::string path = dir.file("lakes.gpkg");
        write_gpkg(written_polygons(), path, written);
        const std::vector<std::string> declared = recorded(path).declared;
        EXPECT_EQ(declared, c.declared.empty()     ? std::vector<std::string>{}
                            : c.declared == "same" ? std::vector{written.ogc_wkt}
                                                   : std::vector{c.declared});
    }
}

}  // namespace
}  // namespace tarnquill

// GeoPackages: the geometry blobs, the reader (on files GDAL writes and on ones made here through SQLite), the
// writer, and the description of the coordinate system it writes.

#include "formats/gpkg.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/progress.h"
#include "formats/gpkg_blob.h"
#include "formats/sqlite_database.h"
#include "processing/polygon_stream.h"
#include "processing/written_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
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
    Bytes blob = {'G',  'P',  0, static_cast<unsigned char>(0x01 | envelope_code << 1 | (empty ? 0x10 : 0)),
                  0x11, 0x0f, 0, 0};
    blob.resize(blob.size() + (envelope_code < 5 ? envelope_sizes[envelope_code] : 0));
    blob.insert(blob.end(), wkb.begin(), wkb.end());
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
        {"POLYGON EMPTY", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wkt);
        Bytes blob = {9, 9};
        const std::optional<GpkgEnvelope> box =
            append_gpkg_blob(blob, 3857, compact_of(testing::from_wkt(c.wkt).get()));
        ASSERT_EQ(blob[0], 9);
        blob.erase(blob.begin(), blob.begin() + 2);
        EXPECT_EQ(blob[3], box ? 0x03 : 0x11) << "little-endian, with the xy envelope or the empty flag";
        EXPECT_EQ(std::vector<unsigned char>(blob.begin() + 4, blob.begin() + 8), (Bytes{0x11, 0x0f, 0, 0}));
        EXPECT_EQ(wkt_of(decode_gpkg_blob(blob)), c.read);
        if (box) {
            const Geometry g = testing::from_wkt(c.wkt);
            double minx, miny, maxx, maxy;
            GEOSGeom_getExtent_r(geos().handle(), g.get(), &minx, &miny, &maxx, &maxy);
            EXPECT_EQ((std::vector{box->minx, box->maxx, box->miny, box->maxy}), (std::vector{minx, maxx, miny, maxy}));
            double stored[4];
            std::memcpy(stored, blob.data() + 8, sizeof stored);
            EXPECT_EQ((std::vector(stored, stored + 4)), (std::vector{minx, maxx, miny, maxy}));
        }
    }
}

}  // namespace
}  // namespace tarnquill

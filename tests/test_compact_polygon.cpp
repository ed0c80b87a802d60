// A buffered set waits to be written as compact polygons: each comes back as the geometry it was.

#include "base/compact_polygon.h"

#include "base/error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnquill {
namespace {

using testing::from_wkt;
using testing::to_wkt;

TEST(CompactPolygon, GivesBackTheGeometryItWas) {
    const char* cases[] = {
        "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))",
        "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 2 2), (6 6, 6 8, 8 8, 6 6))",
        "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)))",
        "MULTIPOLYGON (((0 0, 10 0, 10 10, 0 0), (6 2, 8 2, 8 4, 6 2)), ((20 20, 21 20, 21 21, 20 20)))",
        "POLYGON EMPTY",
        "MULTIPOLYGON EMPTY",
        "POLYGON ((0.1 -1e-300, 123456789.12345679 0, 5 5, 0.1 -1e-300))",
    };
    for (const char* wkt : cases) {
        SCOPED_TRACE(wkt);
        const Geometry original = from_wkt(wkt);
        const Geometry back = geometry_of(compact_of(original.get()));
        EXPECT_EQ(GEOSGeomTypeId_r(geos().handle(), back.get()), GEOSGeomTypeId_r(geos().handle(), original.get()));
        EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), back.get(), original.get(), 0.0), 1) << to_wkt(back.get(), 17);
        EXPECT_EQ(to_wkt(back.get(), 17), to_wkt(original.get(), 17));
        // A large set waits in this form: its positions take no spare room.
        const CompactPolygon compact = compact_of(original.get());
        EXPECT_EQ(compact.xy.capacity(), compact.xy.size());
    }
}

TEST(CompactPolygon, OtherKindsFail) {
    for (const char* wkt : {"POINT (1 2)", "LINESTRING (0 0, 1 1)", "GEOMETRYCOLLECTION (POINT (1 2))"}) {
        EXPECT_THROW(compact_of(from_wkt(wkt).get()), Error) << wkt;
    }
}

}  // namespace
}  // namespace tarnquill

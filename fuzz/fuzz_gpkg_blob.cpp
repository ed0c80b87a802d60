// The GeoPackage blob decoder on any bytes: its header check and WKB walk, then GEOS's WKB reader. What it gives
// is a 2-D Polygon or MultiPolygon exactly when it says it holds polygons, and that geometry written as a blob
// and decoded again comes back position for position, as a MultiPolygon.

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/geometry.h"
#include "formats/gpkg_blob.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace tarnquill;

void expect(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::use_one_thread();
    const std::span<const unsigned char> blob(data, size);
    expect(gpkg_blob_weight(blob) >= 1);
    try {
        const GpkgGeometry decoded = decode_gpkg_blob(blob);
        expect((decoded.content == GpkgContent::polygons) == (decoded.polygons != nullptr));
        if (!decoded.polygons) return 0;
        GEOSContextHandle_t h = geos().handle();
        const int type = GEOSGeomTypeId_r(h, decoded.polygons.get());
        expect(type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON);
        expect(GEOSHasZ_r(h, decoded.polygons.get()) == 0);
        const CompactPolygon compact = compact_of(decoded.polygons.get());
        std::vector<unsigned char> written;
        expect(append_gpkg_blob(written, 0, compact).has_value());
        const GpkgGeometry again = decode_gpkg_blob(written);
        expect(again.content == GpkgContent::polygons);
        const CompactPolygon read_back = compact_of(again.polygons.get());
        expect(read_back.xy == compact.xy && read_back.ring_ends == compact.ring_ends &&
               read_back.member_ends == compact.member_ends);
    } catch (const Error&) {
    }
    return 0;
}

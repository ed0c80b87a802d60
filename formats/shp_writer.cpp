#include "formats/shp.h"

#include "base/error.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/outlines.h"
#include "formats/shapelib_layer.h"
#include "formats/shp_rings.h"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

namespace tarnquill {
namespace {

// The parts of one polygon shape as shapelib takes them.
struct ShapeParts {
    std::vector<double> x, y;
    std::vector<int> starts;
};

// Appends a ring as the next part, reversed when it doesn't run the way asked.
void append_ring(ShapeParts& parts, const GEOSGeometry* ring, bool clockwise) {
    const Coords xy = copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring));
    const std::size_t n = xy.size() / 2;
    if (n == 0) return;
    if (parts.x.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - n) {
        throw Error("it has more vertices than one shape can hold.");
    }
    parts.starts.push_back(static_cast<int>(parts.x.size()));
    const bool reverse = (signed_area2(xy) < 0.0) != clockwise;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = reverse ? n - 1 - k : k;
        parts.x.push_back(xy[2 * i]);
        parts.y.push_back(xy[2 * i + 1]);
    }
}

// Outer rings clockwise, holes counter-clockwise, as the Shapefile standard has them.
void append_polygon(ShapeParts& parts, const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    append_ring(parts, GEOSGetExteriorRing_r(h, polygon), true);
    const int holes = GEOSGetNumInteriorRings_r(h, polygon);
    for (int i = 0; i < holes; ++i) append_ring(parts, GEOSGetInteriorRingN_r(h, polygon, i), false);
}

ShapeParts shape_parts(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    ShapeParts parts;
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: append_polygon(parts, g); break;
        case GEOS_MULTIPOLYGON:
            for (int i = 0, n = GEOSGetNumGeometries_r(h, g); i < n; ++i) {
                append_polygon(parts, GEOSGetGeometryN_r(h, g, i));
            }
            break;
        default: throw Error("a " + geometry_kind(g) + " can't be written as a polygon shape.");
    }
    return parts;
}

// One polygon shape; a null shape for an empty geometry, so that shapes and records stay paired.
Shape polygon_object(const GEOSGeometry* g) {
    ShapeParts parts = shape_parts(g);
    SHPObject* raw =
        parts.starts.empty()
            ? SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr)
            : SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(parts.starts.size()), parts.starts.data(), nullptr,
                              static_cast<int>(parts.x.size()), parts.x.data(), parts.y.data(), nullptr, nullptr);
    if (raw == nullptr) throw Error("shapelib could not build the shape.");
    return Shape(raw);
}

void write_shape(SHPInfo& shp, DBFInfo& dbf, int index, SHPObject& shape) {
    if (DBFWriteStringAttribute(&dbf, index, 0, "1") == 0) throw Error(shapelib_message("its record failed."));
    if (SHPWriteObject(&shp, -1, &shape) < 0) throw Error(shapelib_message("its shape failed."));
}

// Writes the three files under the base name and closes them; any failure shapelib or the system reported on
// the way fails the call.
void write_files(const PolygonList& polygons, const std::string& base) {
    SAHooks hooks = fresh_hooks();
    // shapelib replaces the extension it is given, so the base name gets one to lose.
    ShpHandle shp(SHPCreateLL((base + ".shp").c_str(), SHPT_POLYGON, &hooks));
    if (!shp) throw Error(shapelib_message("the main file could not be created."));
    DbfHandle dbf(DBFCreateLL((base + ".dbf").c_str(), "LDID/87", &hooks));
    if (!dbf) throw Error(shapelib_message("the attribute table could not be created."));
    if (DBFAddField(dbf.get(), "ID", FTString, 50, 0) < 0) throw Error(shapelib_message("adding the ID field failed."));
    // shapelib ends the table with its end-of-file mark after every record it writes, then seeks back over it
    // for the next one. The mark goes in once, with the last record as the table closes.
    DBFSetWriteEndOfFileChar(dbf.get(), 0);
    if (polygons.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error("there are more geometries than a Shapefile can hold.");
    }
    const auto failure = [](std::size_t i, const Error& e) {
        return Error("geometry " + std::to_string(i + 1) + ": " + e.what());
    };
    in_ordered_batches<Shape>(
        output_weights(polygons), output_batch_weight,
        [&](std::size_t i, Shape& shape) {
            try {
                shape = polygon_object(polygons[i].get());
            } catch (const Error& e) {
                throw failure(i, e);
            }
        },
        [&](std::size_t i, Shape& shape) {
            try {
                write_shape(*shp, *dbf, static_cast<int>(i), *shape);
            } catch (const Error& e) {
                throw failure(i, e);
            }
            shape.reset();
            progress_advance(1);
        });
    shp.reset();
    DBFSetWriteEndOfFileChar(dbf.get(), 1);
    dbf.reset();
    if (shapelib_failed()) throw Error(shapelib_message(""));
}

// The main file first: the transaction moves old files aside in this order and the new ones into place in the
// reverse, so that the old set stops being a Shapefile at once and the new one is one only once complete.
constexpr std::array<std::string_view, 3> extensions = {".shp", ".shx", ".dbf"};

// A path's name without the extension.
std::string without_extension(const std::string& path) {
    return path.substr(0, path.size() - extension_of(path).size());
}

}  // namespace

void write_shp(const PolygonList& polygons, const std::string& path) {
    const std::string base = without_extension(path);
    OutputTransaction transaction("Cannot write the Shapefile \"" + path + "\": ");
    std::array<StagedFile*, 3> files{};
    for (std::size_t k = 0; k < extensions.size(); ++k) {
        files[k] = &transaction.add(platform::path_from_utf8(base + std::string(extensions[k])));
    }
    try {
        const ShapelibOpensStaged opens(files);
        write_files(polygons, without_extension(platform::path_to_utf8(files[0]->temporary())));
    } catch (const Error& e) {
        throw Error("Cannot write the Shapefile \"" + path + "\": " + e.what());
    }
    transaction.commit();
}

}  // namespace tarnquill

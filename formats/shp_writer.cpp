#include "formats/shp.h"

#include "base/error.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/outlines.h"
#include "formats/polygon_writer.h"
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

// The main file first: the transaction moves old files aside in this order and the new ones into place in the
// reverse, so that the old set stops being a Shapefile at once and the new one is one only once complete.
constexpr std::array<std::string_view, 3> extensions = {".shp", ".shx", ".dbf"};
// Files other programs keep beside a Shapefile that describe its content: its coordinate system, code page,
// spatial indexes and metadata. The old set's go with it, as they would describe the new one wrongly.
constexpr std::array<std::string_view, 5> describing_extensions = {".prj", ".cpg", ".qix", ".sbn", ".sbx"};

// A path's name without the extension.
std::string without_extension(const std::string& path) {
    return path.substr(0, path.size() - extension_of(path).size());
}

// The three files under the base name, made by shapelib at the first write, closed by finish; any failure
// shapelib or the system reported on the way fails the call that met it. What shapelib reports goes to the
// writer's own report, so that two writers on one thread keep their failures apart.
class ShpWriter final : public PolygonWriter {
public:
    explicit ShpWriter(const std::string& path)
        : path_(path), base_(without_extension(path)), transaction_("Cannot write the Shapefile \"" + path + "\": ") {
        StagingNeeds main;
        for (std::string_view extension : describing_extensions)
            main.companions.push_back(platform::path_from_utf8(base_ + std::string(extension)));
        main.companions.push_back(platform::path_from_utf8(base_ + ".shp.xml"));
        files_[0] = &transaction_.add(platform::path_from_utf8(base_ + std::string(extensions[0])), main);
        for (std::size_t k = 1; k < extensions.size(); ++k) {
            files_[k] = &transaction_.add(platform::path_from_utf8(base_ + std::string(extensions[k])));
        }
    }

    // The .prj: the coordinate system as ESRI's WKT, on one line.
    void describe(const WrittenSystem& system) override {
        as_the_set([&] {
            if (system.esri_wkt.empty()) return;
            StagedFile& prj = transaction_.add(platform::path_from_utf8(base_ + ".prj"));
            if (std::fwrite(system.esri_wkt.data(), 1, system.esri_wkt.size(), prj.stream()) != system.esri_wkt.size())
                prj.fail_to_write();
            prj.wrote(system.esri_wkt.size());
        });
    }

    void write(const PolygonList& polygons, const RingConversion&) override {
        as_the_set([&] {
            if (!shp_) create();
            write_shapes(polygons);
        });
    }
    void finish() override {
        as_the_set([&] {
            if (!shp_) create();
            shp_.reset();
            DBFSetWriteEndOfFileChar(dbf_.get(), 1);
            dbf_.reset();
            if (shapelib_failed()) throw Error(shapelib_message(""));
        });
    }
    void commit() override { transaction_.commit(); }

private:
    template <class Work>
    void as_the_set(const Work& work) {
        const ShapelibReportsTo reports(report_);
        try {
            work();
        } catch (const Stopped&) {
            // A stop is no failure of the Shapefile's.
            throw;
        } catch (const Error& e) {
            throw Error("Cannot write the Shapefile \"" + path_ + "\": " + e.what());
        }
    }

    void create() {
        const ShapelibOpensStaged opens(files_);
        const std::string base = without_extension(platform::path_to_utf8(files_[0]->temporary()));
        hooks_ = fresh_hooks();
        // shapelib replaces the extension it is given, so the base name gets one to lose.
        shp_.reset(SHPCreateLL((base + ".shp").c_str(), SHPT_POLYGON, &hooks_));
        if (!shp_) throw Error(shapelib_message("the main file could not be created."));
        dbf_.reset(DBFCreateLL((base + ".dbf").c_str(), "LDID/87", &hooks_));
        if (!dbf_) throw Error(shapelib_message("the attribute table could not be created."));
        if (DBFAddField(dbf_.get(), "ID", FTString, 50, 0) < 0) {
            throw Error(shapelib_message("adding the ID field failed."));
        }
        // shapelib ends the table with its end-of-file mark after every record it writes, then seeks back over
        // it for the next one. The mark goes in once, with the last record as the table closes.
        DBFSetWriteEndOfFileChar(dbf_.get(), 0);
    }

    void write_shapes(const PolygonList& polygons) {
        if (polygons.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - written_) {
            throw Error("there are more geometries than a Shapefile can hold.");
        }
        const auto failure = [&](std::size_t i, const Error& e) {
            return Error("geometry " + std::to_string(written_ + i + 1) + ": " + e.what());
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
                    write_shape(*shp_, *dbf_, static_cast<int>(written_ + i), *shape);
                } catch (const Error& e) {
                    throw failure(i, e);
                }
                shape.reset();
                progress_advance(1);
            });
        written_ += polygons.size();
    }

    std::string path_;
    std::string base_;
    OutputTransaction transaction_;
    std::array<StagedFile*, 3> files_{};
    ShapelibReport report_;
    SAHooks hooks_{};
    ShpHandle shp_;
    DbfHandle dbf_;
    std::size_t written_ = 0;
};

}  // namespace

// A Shapefile holds every ring whatever is asked.
std::unique_ptr<PolygonWriter> open_shp_writer(const std::string& path, const WriterSettings&) {
    return std::make_unique<ShpWriter>(path);
}

void write_shp(const PolygonList& polygons, const std::string& path) {
    ShpWriter writer(path);
    write_whole(writer, polygons, {});
}

}  // namespace tarnquill

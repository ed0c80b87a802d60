#include "formats/gpkg.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/gpkg_blob.h"
#include "formats/outlines.h"
#include "formats/sqlite_database.h"
#include "formats/sqlite_rtree.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarnquill {
namespace {

constexpr std::int64_t geopackage_application_id = 0x47504B47;  // "GPKG"
constexpr std::int64_t geopackage_version = 10300;
constexpr std::string_view geometry_column = "geom";
constexpr std::string_view key_column = "fid";
// The id of a system outside the EPSG register, from where GDAL numbers its own.
constexpr std::int64_t own_srs_id = 100000;
constexpr std::int64_t undefined_cartesian_srs_id = -1;
constexpr int wgs84 = 4326;

// EPSG:4326, which every GeoPackage describes, in the words GDAL gives it.
constexpr std::string_view wgs84_wkt =
    R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],)"
    R"(AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,)"
    R"(AUTHORITY["EPSG","9122"]],AXIS["Latitude",NORTH],AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]])";

// The tables a GeoPackage 1.3 of features holds, as its standard defines them, with the rows of its undefined
// systems.
constexpr std::string_view metadata_tables = R"(
CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER NOT NULL PRIMARY KEY,
  organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL,
  description TEXT);
CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,
  identifier TEXT UNIQUE, description TEXT DEFAULT '',
  last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,
  CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));
CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL, column_name TEXT NOT NULL,
  geometry_type_name TEXT NOT NULL, srs_id INTEGER NOT NULL, z TINYINT NOT NULL, m TINYINT NOT NULL,
  CONSTRAINT pk_geom_cols PRIMARY KEY (table_name, column_name),
  CONSTRAINT uk_gc_table_name UNIQUE (table_name),
  CONSTRAINT fk_gc_tn FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),
  CONSTRAINT fk_gc_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));
CREATE TABLE gpkg_extensions (table_name TEXT, column_name TEXT, extension_name TEXT NOT NULL,
  definition TEXT NOT NULL, scope TEXT NOT NULL,
  CONSTRAINT ge_tce UNIQUE (table_name, column_name, extension_name));
INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined Cartesian SRS', -1, 'NONE', -1, 'undefined',
  'undefined Cartesian coordinate reference system');
INSERT INTO gpkg_spatial_ref_sys VALUES ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined',
  'undefined geographic coordinate reference system');
)";

// A feature's blob and envelope, made on a worker thread; its buffer is kept from batch to batch.
struct EncodedFeature {
    std::vector<unsigned char> blob;
    std::optional<GpkgEnvelope> box;
};

// The R-tree extension's triggers, which keep the index in step with later edits (in GDAL, QGIS and other
// programs that give SQLite the ST_ functions they call). They are made once the features are in, as SQLite
// here has no such functions to call as the features go in.
std::string rtree_triggers(const std::string& table, const std::string& rtree) {
    const std::string t = quoted_identifier(table);
    const std::string c = quoted_identifier(geometry_column);
    const std::string i = quoted_identifier(key_column);
    const std::string index = quoted_identifier(rtree);
    const auto trigger = [&](std::string_view suffix) {
        return "CREATE TRIGGER " + quoted_identifier(rtree + "_" + std::string(suffix)) + " AFTER ";
    };
    const std::string box = "(NEW." + i + ", ST_MinX(NEW." + c + "), ST_MaxX(NEW." + c + "), ST_MinY(NEW." + c +
                            "), ST_MaxY(NEW." + c + "))";
    const std::string present = "(NEW." + c + " NOTNULL AND NOT ST_IsEmpty(NEW." + c + "))";
    const std::string absent = "(NEW." + c + " ISNULL OR ST_IsEmpty(NEW." + c + "))";
    return trigger("insert") + "INSERT ON " + t + " WHEN " + present + " BEGIN INSERT OR REPLACE INTO " + index +
           " VALUES " + box + "; END;\n" + trigger("update1") + "UPDATE OF " + c + " ON " + t + " WHEN OLD." + i +
           " = NEW." + i + " AND " + present + " BEGIN INSERT OR REPLACE INTO " + index + " VALUES " + box +
           "; END;\n" + trigger("update2") + "UPDATE OF " + c + " ON " + t + " WHEN OLD." + i + " = NEW." + i +
           " AND " + absent + " BEGIN DELETE FROM " + index + " WHERE id = OLD." + i + "; END;\n" + trigger("update3") +
           "UPDATE ON " + t + " WHEN OLD." + i + " != NEW." + i + " AND " + present + " BEGIN DELETE FROM " + index +
           " WHERE id = OLD." + i + "; INSERT OR REPLACE INTO " + index + " VALUES " + box + "; END;\n" +
           trigger("update4") + "UPDATE ON " + t + " WHEN OLD." + i + " != NEW." + i + " AND " + absent +
           " BEGIN DELETE FROM " + index + " WHERE id IN (OLD." + i + ", NEW." + i + "); END;\n" + trigger("delete") +
           "DELETE ON " + t + " WHEN OLD." + c + " NOT NULL BEGIN DELETE FROM " + index + " WHERE id = OLD." + i +
           "; END;\n";
}

// The GeoPackage, made at the first write in a file staged under its temporary name, which SQLite opens by that
// name. It is one transaction without a journal: the file is new, and the output transaction's flush and
// rename make it durable.
// The files SQLite keeps beside a database while it changes it, which it would replay onto a new file of the name.
std::vector<std::filesystem::path> sqlite_companions(const std::string& path) {
    std::vector<std::filesystem::path> companions;
    for (const char* ending : {"-journal", "-wal", "-shm"})
        companions.push_back(platform::path_from_utf8(path + ending));
    return companions;
}

class GpkgWriter final : public PolygonWriter {
public:
    explicit GpkgWriter(const std::string& path)
        : path_(path),
          table_(gpkg_table_name(path)),
          file_(transaction_.add(platform::path_from_utf8(path),
                                 {.named = true, .companions = sqlite_companions(path)})) {}

    void describe(const WrittenSystem& system) override { system_ = system; }
    void write(const PolygonList& polygons, const RingConversion&) override {
        as_the_file([&] {
            write_encoded(output_weights(polygons), [&](std::size_t i, std::vector<unsigned char>& blob) {
                const GEOSGeometry* g = polygons[i].get();
                const int type = GEOSGeomTypeId_r(geos().handle(), g);
                if (type != GEOS_POLYGON && type != GEOS_MULTIPOLYGON) {
                    throw Error("a " + geometry_kind(g) + " can't be written as a MultiPolygon.");
                }
                return append_gpkg_blob(blob, srs_id_, compact_of(g));
            });
        });
    }
    void write(std::span<const CompactPolygon> polygons, const RingConversion&) override {
        as_the_file([&] {
            write_encoded(position_weights(polygons), [&](std::size_t i, std::vector<unsigned char>& blob) {
                return append_gpkg_blob(blob, srs_id_, polygons[i]);
            });
        });
    }
    void finish() override {
        as_the_file([&] {
            if (!db_) start();
            features_.reset();
            rtree_.write(db_.get(), rtree_table());
            execute(db_.get(), rtree_triggers(table_, rtree_table()));
            if (extent_) {
                const Statement update = prepare(db_.get(),
                                                 "UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, "
                                                 "max_y = ? WHERE table_name = ?");
                bind(db_.get(), update.get(), 1, extent_->minx);
                bind(db_.get(), update.get(), 2, extent_->miny);
                bind(db_.get(), update.get(), 3, extent_->maxx);
                bind(db_.get(), update.get(), 4, extent_->maxy);
                bind(db_.get(), update.get(), 5, std::string_view(table_));
                step(db_.get(), update.get());
            }
            execute(db_.get(), "COMMIT");
            // Closed before the file takes the target's name.
            db_.reset();
            note_growth();
        });
    }
    void commit() override { transaction_.commit(); }

private:
    template <class Work>
    void as_the_file(const Work& work) {
        try {
            work();
        } catch (const Stopped&) {
            throw;
        } catch (const Error& e) {
            throw Error("Cannot write the GeoPackage \"" + path_ + "\": " + e.what());
        }
    }

    void start() {
        db_ = open_database(file_uri(platform::path_to_utf8(file_.temporary())),
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        sqlite3* db = db_.get();
        // Pages of 16 KB wrote the nordic_shore set a sixth faster than SQLite's 4 KB, with fewer pages to
        // keep and write and fewer blobs running over into pages of their own.
        execute(db,
                "PRAGMA page_size = 16384; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                "PRAGMA application_id = " +
                    std::to_string(geopackage_application_id) +
                    "; PRAGMA user_version = " + std::to_string(geopackage_version) + "; BEGIN");
        execute(db, std::string(metadata_tables));
        add_system(wgs84, "WGS 84 geodetic", "EPSG", wgs84, wgs84_wkt);
        if (system_.epsg) {
            srs_id_ = *system_.epsg;
            if (srs_id_ != wgs84) add_system(srs_id_, system_.name, "EPSG", srs_id_, system_.ogc_wkt);
        } else if (!system_.ogc_wkt.empty()) {
            srs_id_ = own_srs_id;
            add_system(srs_id_, system_.name, "NONE", srs_id_, system_.ogc_wkt);
        } else {
            srs_id_ = undefined_cartesian_srs_id;
        }
        execute(db, "CREATE TABLE " + quoted_identifier(table_) + " (" + quoted_identifier(key_column) +
                        " INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, " + quoted_identifier(geometry_column) +
                        " MULTIPOLYGON); CREATE VIRTUAL TABLE " + quoted_identifier(rtree_table()) +
                        " USING rtree(id, minx, maxx, miny, maxy)");
        insert_row("INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id) VALUES (?, 'features', ?, ?)",
                   [&](sqlite3_stmt* row) {
                       bind(db, row, 1, std::string_view(table_));
                       bind(db, row, 2, std::string_view(table_));
                       bind(db, row, 3, std::int64_t{srs_id_});
                   });
        insert_row("INSERT INTO gpkg_geometry_columns VALUES (?, ?, 'MULTIPOLYGON', ?, 0, 0)", [&](sqlite3_stmt* row) {
            bind(db, row, 1, std::string_view(table_));
            bind(db, row, 2, geometry_column);
            bind(db, row, 3, std::int64_t{srs_id_});
        });
        insert_row(
            "INSERT INTO gpkg_extensions VALUES (?, ?, 'gpkg_rtree_index', "
            "'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')",
            [&](sqlite3_stmt* row) {
                bind(db, row, 1, std::string_view(table_));
                bind(db, row, 2, geometry_column);
            });
        features_.emplace(db, table_, 2);
    }

    std::string rtree_table() const { return "rtree_" + table_ + "_" + std::string(geometry_column); }

    template <class Bind>
    void insert_row(const std::string& sql, const Bind& bind_values) {
        const Statement row = prepare(db_.get(), sql);
        bind_values(row.get());
        step(db_.get(), row.get());
    }

    void add_system(std::int64_t srs_id, std::string_view name, std::string_view organization, std::int64_t code,
                    std::string_view definition) {
        insert_row("INSERT INTO gpkg_spatial_ref_sys VALUES (?, ?, ?, ?, ?, NULL)", [&](sqlite3_stmt* row) {
            sqlite3* db = db_.get();
            bind(db, row, 1, name.empty() ? std::string_view("Unnamed") : name);
            bind(db, row, 2, srs_id);
            bind(db, row, 3, organization);
            bind(db, row, 4, code);
            bind(db, row, 5, definition);
        });
    }

    // Encodes the features on the worker threads, a batch at a time, and inserts them in order here.
    template <class Encode>
    void write_encoded(const std::vector<std::size_t>& weights, const Encode& encode) {
        if (!db_) start();
        // Numbered on the worker threads while this thread counts the features it inserts.
        const auto failure = [first = written_](std::size_t i, const Error& e) {
            return Error("geometry " + std::to_string(first + i + 1) + ": " + e.what());
        };
        in_ordered_batches<EncodedFeature>(
            weights, output_batch_weight,
            [&](std::size_t i, EncodedFeature& feature) {
                feature.blob.clear();
                try {
                    feature.box = encode(i, feature.blob);
                } catch (const Error& e) {
                    throw failure(i, e);
                }
            },
            [&](std::size_t, const EncodedFeature& feature) {
                insert(feature);
                progress_advance(1);
            });
        insert_waiting();
        note_growth();
    }

    void insert(const EncodedFeature& feature) {
        const auto fid = static_cast<std::int64_t>(++written_);
        waiting_.bytes.insert(waiting_.bytes.end(), feature.blob.begin(), feature.blob.end());
        waiting_.ends.push_back(waiting_.bytes.size());
        waiting_.without_geometry.push_back(!feature.box);
        if (waiting_.ends.size() == RowInserter::rows_per_statement) insert_waiting();
        if (!feature.box) return;
        const GpkgEnvelope& box = *feature.box;
        rtree_.add(fid, box.minx, box.maxx, box.miny, box.maxy);
        if (!extent_) {
            extent_ = box;
        } else {
            extent_->minx = std::min(extent_->minx, box.minx);
            extent_->maxx = std::max(extent_->maxx, box.maxx);
            extent_->miny = std::min(extent_->miny, box.miny);
            extent_->maxy = std::max(extent_->maxy, box.maxy);
        }
    }

    void insert_waiting() {
        const std::size_t count = waiting_.ends.size();
        const auto first = static_cast<std::int64_t>(written_ - count + 1);
        features_->insert(count, [&](sqlite3_stmt* statement, int parameter, std::size_t k) {
            const std::size_t begin = k == 0 ? 0 : waiting_.ends[k - 1];
            bind(db_.get(), statement, parameter, first + static_cast<std::int64_t>(k));
            if (waiting_.without_geometry[k]) {
                bind_null(db_.get(), statement, parameter + 1);
            } else {
                bind(db_.get(), statement, parameter + 1,
                     std::span<const unsigned char>(waiting_.bytes).subspan(begin, waiting_.ends[k] - begin));
            }
        });
        waiting_.bytes.clear();
        waiting_.ends.clear();
        waiting_.without_geometry.clear();
    }

    // SQLite's writes count as the staged file's, so that a file that replaces another goes to the disk as it is
    // written (StagedFile::wrote).
    void note_growth() {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(file_.temporary(), ec);
        if (!ec && size > counted_) {
            file_.wrote(size - counted_);
            counted_ = size;
        }
    }

    std::string path_;
    WrittenSystem system_;
    std::string table_;
    OutputTransaction transaction_;
    StagedFile& file_;
    // After the file, so that SQLite has closed it before it goes.
    Database db_;
    std::optional<RowInserter> features_;
    // The blobs of features numbered up to written_, waiting to be inserted a statement's worth at a time. A
    // geometry without positions goes in as none: the blob of an empty one, with the empty flag, is refused by
    // GDAL 3.6's validate_gpkg.py, which reads that flag from the wrong bit (also in the blobs GDAL writes).
    struct Waiting {
        std::vector<unsigned char> bytes;
        std::vector<std::size_t> ends;
        std::vector<bool> without_geometry;
    } waiting_;
    // Filled in bulk once every feature is in.
    RtreeBulkLoad rtree_;
    std::int32_t srs_id_ = undefined_cartesian_srs_id;
    std::optional<GpkgEnvelope> extent_;
    std::size_t written_ = 0;
    std::uintmax_t counted_ = 0;
};

}  // namespace

std::string gpkg_table_name(const std::string& path) {
    const std::string name(base_name(path));
    if (name.empty()) return "polygons";
    for (std::string_view kept : {"gpkg_", "sqlite_", "rtree_"}) {
        if (ascii_lowercase(name).starts_with(kept)) return "layer_" + name;
    }
    return name;
}

// A GeoPackage holds every ring whatever is asked.
std::unique_ptr<PolygonWriter> open_gpkg_writer(const std::string& path, const WriterSettings&) {
    return std::make_unique<GpkgWriter>(path);
}

void write_gpkg(const PolygonList& polygons, const std::string& path, const WrittenSystem& system) {
    GpkgWriter writer(path);
    writer.describe(system);
    write_whole(writer, polygons, {});
}

}  // namespace tarnquill

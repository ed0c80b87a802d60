/*
 * Reads the polygon features of a GeoPackage through SQLite and hands them to a FeatureSink in
 * batches. A Reading opens the file, begins a transaction, picks the tables, checks that they
 * share a coordinate system and finds their keys, so that a failure in any of this comes before
 * the sink is given anything. It then declares the system, where there is one to declare, and goes
 * through each table in key order. Stretches of rows are copied into a Blobs, which the batch's
 * build function shares and decodes without touching the database.
 */
#include "formats/gpkg.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/gpkg_blob.h"
#include "formats/sqlite_database.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;

// How long a read waits for another program's write to end before it fails as locked.
constexpr int lock_wait_milliseconds = 1000;

// SQLite compares identifiers ignoring the case of ASCII letters alone.
bool same_name(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// For messages alone: it escapes nothing, so names that go into SQL here pass through
// quoted_identifier instead.
std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// "a", "b" and "c".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first, and depends on whether that name is
        // the last: two names give "a" and "b", without a comma.
        if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
        list += in_quotes(names[i]);
    }
    return list;
}

// Whether the file is an SQLite database in write-ahead-log mode: bytes 18 and 19 of its header are 2.
bool in_wal_mode(const std::string& path) {
    const File file(platform::open_file_utf8(path, "rb"));
    std::array<unsigned char, 20> head{};
    // A file that can't be opened or is shorter than 20 bytes counts as not in this mode, which
    // leaves it to SQLite to judge when it opens the file.
    if (!file || std::fread(head.data(), 1, head.size(), file.get()) != head.size()) return false;
    // The 16 bytes compared are the 15 characters and the terminating zero, which is part of
    // SQLite's signature.
    return std::memcmp(head.data(), "SQLite format 3", 16) == 0 && head[18] == 2 && head[19] == 2;
}

// Opens the file so that nothing is ever written, neither to it nor beside it. Changes pending beside it are
// refused, not rolled back or replayed: SQLite itself finds a hot journal (SQLITE_READONLY_ROLLBACK); a
// write-ahead log with content is found here. A database in that mode whose log is empty is all in the file,
// and is opened as immutable: SQLite would otherwise make the log and its index beside it.
Database open_read_only(const std::string& path) {
    std::error_code ec;
    const std::string log = path + "-wal";
    // With no log there, file_size sets ec and returns the largest value of its type, so the first
    // test holds and only !ec lets the file through. The call has to stay on the left, as it sets
    // ec.
    if (fs::file_size(platform::path_from_utf8(log), ec) > 0 && !ec) {
        throw Error("a write-ahead log " + in_quotes(log) +
                    " lies beside it, with changes that are not in the file yet: a program is writing it, or "
                    "stopped before it had finished. Close that program, or open the file once in QGIS and close "
                    "it again, then read it again.");
    }
    std::string uri = file_uri(path) + "?mode=ro";
    // Immutable also makes SQLite do without locks and without checking for changes, so it is
    // added only in this mode and only after the test above has found no content in the log. Other
    // databases keep the locking that mode=ro leaves on.
    if (in_wal_mode(path)) uri += "&immutable=1";
    Database db = open_database(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db.get(), lock_wait_milliseconds);
    return db;
}

void check_geopackage(sqlite3* db) {
    const Statement tables = prepare(db,
                                     "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND "
                                     "lower(name) IN ('gpkg_contents', 'gpkg_geometry_columns')");
    // Both names have to be there, as tables or views in any case of letters; one of them alone
    // gives a count of 1 and is refused.
    if (!step(db, tables.get()) || sqlite3_column_int(tables.get(), 0) != 2) {
        throw Error(
            "it is an SQLite database but not a GeoPackage: it has no gpkg_contents and "
            "gpkg_geometry_columns tables.");
    }
}

struct FeatureTable {
    std::string name;
    std::string geometry_column;
    std::string geometry_type;  // in capitals
    std::int64_t srs_id = 0;
};

// GEOMETRY and GEOMETRYCOLLECTION columns may hold polygons among other things, so they pass here,
// and features without any are sorted out one by one when their blobs are decoded. The comparison
// is exact, and relies on the query in feature_tables to put the type in capitals.
bool holds_polygons(const FeatureTable& table) {
    for (const char* type : {"POLYGON", "MULTIPOLYGON", "GEOMETRY", "GEOMETRYCOLLECTION"}) {
        if (table.geometry_type == type) return true;
    }
    return false;
}

// Every feature table with its geometry column, in gpkg_contents' order.
std::vector<FeatureTable> feature_tables(sqlite3* db) {
    const Statement rows = prepare(db,
                                   "SELECT c.table_name, g.column_name, upper(g.geometry_type_name), g.srs_id "
                                   "FROM gpkg_contents c JOIN gpkg_geometry_columns g "
                                   "ON lower(g.table_name) = lower(c.table_name) "
                                   "WHERE lower(c.data_type) = 'features' ORDER BY c.rowid");
    std::vector<FeatureTable> tables;
    while (step(db, rows.get())) {
        tables.push_back({column_text(rows.get(), 0), column_text(rows.get(), 1), column_text(rows.get(), 2),
                          sqlite3_column_int64(rows.get(), 3)});
    }
    return tables;
}

std::vector<std::string> names_of(const std::vector<FeatureTable>& tables) {
    std::vector<std::string> names;
    for (const FeatureTable& table : tables) names.push_back(table.name);
    return names;
}

// The tables of polygons, or the ones named, each once.
std::vector<FeatureTable> chosen_tables(const std::vector<FeatureTable>& tables,
                                        const std::vector<std::string>& layers) {
    std::vector<FeatureTable> chosen;
    if (layers.empty()) {
        // May leave nothing chosen, which is no error: the run then declares no system and adds no
        // features.
        std::copy_if(tables.begin(), tables.end(), std::back_inserter(chosen), holds_polygons);
        return chosen;
    }
    for (const std::string& layer : layers) {
        // Used twice: to find the layer among the file's tables, and below to see whether it has
        // been chosen already. Asking for "Roads" and "roads" thus reads the table once, at the
        // place of the first request.
        const auto named = [&](const FeatureTable& table) { return same_name(table.name, layer); };
        const auto table = std::find_if(tables.begin(), tables.end(), named);
        if (table == tables.end()) {
            throw Error("it has no feature table " + in_quotes(layer) +
                        (tables.empty() ? ", nor any other."
                                        : "; its feature tables are " + quoted_list(names_of(tables)) + "."));
        }
        if (!holds_polygons(*table)) {
            throw Error("its table " + in_quotes(table->name) + " holds geometries of the type " +
                        table->geometry_type + ", not polygons.");
        }
        if (std::none_of(chosen.begin(), chosen.end(), named)) chosen.push_back(*table);
    }
    return chosen;
}

// A table's coordinate system: as the program declares it, how messages name it, and what tells it apart.
struct TableSystem {
    std::string declared;  // empty for longitude and latitude and the undefined systems
    std::string label;
    // Compared by common_system. It is filled even where declared is empty, so that tables in the
    // systems -1 and 0 still count as different.
    std::string key;
};

TableSystem system_of(sqlite3* db, const FeatureTable& table) {
    const Statement row = prepare(db,
                                  "SELECT srs_name, organization, organization_coordsys_id, definition "
                                  "FROM gpkg_spatial_ref_sys WHERE srs_id = ?");
    bind(db, row.get(), 1, table.srs_id);
    const std::string id = std::to_string(table.srs_id);
    // The row is required before the id is looked at, so even a table in -1, 0 or 4326 fails if
    // its system isn't described.
    if (!step(db, row.get())) {
        throw Error("its table " + in_quotes(table.name) + " is in the coordinate system " + id +
                    ", which gpkg_spatial_ref_sys doesn't describe.");
    }
    const std::string name = column_text(row.get(), 0);
    const std::string organization = column_text(row.get(), 1);
    const std::string code = std::to_string(sqlite3_column_int64(row.get(), 2));
    const std::string definition = column_text(row.get(), 3);
    const bool epsg = same_name(organization, "EPSG");
    // -1 and 0 are GeoPackage's undefined Cartesian and geographic systems.
    const bool undeclared = table.srs_id == -1 || table.srs_id == 0 || table.srs_id == 4326 ||
                            (epsg && code == "4326") ||
                            (!epsg && (definition.empty() || same_name(definition, "undefined")));
    TableSystem system;
    // A system in the EPSG register is declared by its code, another by its definition.
    // Organization "EPSG" with code 3857 gives "EPSG:3857"; organization "NONE" with a WKT
    // definition gives that WKT.
    system.declared = undeclared ? "" : epsg ? "EPSG:" + code : definition;
    system.label = !organization.empty() && !same_name(organization, "NONE") ? organization + ":" + code
                   : !name.empty()                                           ? name
                                                                             : "srs_id " + id;
    // Built from what the system is rather than from its srs_id where possible: two ids with the
    // same EPSG code, or with the same definition, count as one system. EPSG:4326 has an empty
    // declared but the key "EPSG:4326"; the undefined system -1 falls back to "srs_id -1".
    system.key = epsg ? "EPSG:" + code : system.declared.empty() ? "srs_id " + id : system.declared;
    return system;
}

// The one coordinate system of the tables; tables in several fail.
TableSystem common_system(sqlite3* db, const std::vector<FeatureTable>& tables) {
    std::vector<TableSystem> systems;
    for (const FeatureTable& table : tables) systems.push_back(system_of(db, table));
    // Takes front() only when called for an element, so an empty list of systems is no problem.
    const auto differs = [&](const TableSystem& s) { return s.key != systems.front().key; };
    if (std::any_of(systems.begin(), systems.end(), differs)) {
        std::string list;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            list += (i > 0 ? ", " : "") + in_quotes(tables[i].name) + " in " + systems[i].label;
        }
        throw Error("its tables are in different coordinate systems: " + list +
                    ". Pick the tables to read with --layer NAME.");
    }
    return systems.empty() ? TableSystem() : systems.front();
}

// The integer primary key that orders a table's features, whatever its name.
std::string integer_key(sqlite3* db, const FeatureTable& table) {
    const Statement columns = prepare(db, "SELECT name, upper(type), pk FROM pragma_table_info(?)");
    bind(db, columns.get(), 1, std::string_view(table.name));
    std::string key;
    int key_columns = 0, all_columns = 0;
    while (step(db, columns.get())) {
        ++all_columns;
        // The pk column is 0 outside the primary key, else the column's place in it, counted from
        // 1.
        if (sqlite3_column_int(columns.get(), 2) == 0) continue;
        ++key_columns;
        // Only a type of exactly INTEGER will do, in any case of letters; INT, for one, doesn't
        // make a column SQLite's row id.
        if (column_text(columns.get(), 1) == "INTEGER") key = column_text(columns.get(), 0);
    }
    if (all_columns == 0)
        throw Error("gpkg_contents lists the table " + in_quotes(table.name) + ", which it doesn't hold.");
    // A key of several columns fails even if one of them is an INTEGER, as that column alone
    // needn't be unique. A view fails too, since it has no primary key.
    if (key_columns != 1 || key.empty()) {
        throw Error("its table " + in_quotes(table.name) + " has no integer primary key to order its features by.");
    }
    return key;
}

std::int64_t feature_count(sqlite3* db, const FeatureTable& table) {
    const Statement count = prepare(db, "SELECT count(*) FROM " + quoted_identifier(table.name));
    // A count without grouping gives exactly one row, even for an empty table, so the result of
    // step needs no test.
    step(db, count.get());
    return sqlite3_column_int64(count.get(), 0);
}

// The geometry blobs of a stretch of a table's features, read on the reader's thread and decoded where the sink
// builds them.
struct Blobs {
    // The blobs end to end. Spans from blob() point into this buffer, so it must not grow while
    // one is in use; after read_stretch has filled it, it is only read.
    std::vector<unsigned char> bytes;
    // Where each blob ends in bytes, in step with keys and null. Blobs of 10, 0 and 25 bytes give
    // 10, 10 and 35, so blob(1) is empty and blob(2) covers bytes 10 to 34.
    std::vector<std::size_t> ends;
    std::vector<std::int64_t> keys;
    std::vector<bool> null;  // a feature without a geometry

    std::span<const unsigned char> blob(std::size_t k) const {
        const std::size_t begin = k == 0 ? 0 : ends[k - 1];
        return std::span(bytes).subspan(begin, ends[k] - begin);
    }
};

// Makes a complete message, with the file's name in it, so it is thrown outside in_file, which
// would put a second "Cannot read" before it.
Error feature_failure(const std::string& path, const std::string& table, std::int64_t key, const Error& e) {
    return Error("Cannot read feature " + std::to_string(key) + " of the table " + in_quotes(table) +
                 " in the GeoPackage " + in_quotes(path) + ": " + e.what());
}

// One read of a file, its tables one after the other.
class Reading {
public:
    Reading(const std::string& path, FeatureSink& sink) : path_(path), sink_(sink) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(platform::path_from_utf8(path), ec);
        // On an error file_size returns a huge value, which would wreck the progress; 0 merely
        // keeps it still.
        file_size_ = ec ? 0 : size;
    }

    void run(const std::vector<std::string>& layers) {
        struct TableRead {
            FeatureTable table;
            std::string key;
        };
        std::vector<TableRead> reads;
        // Everything that can be refused about the tables is checked here, for all of them, before
        // the sink hears of the first.
        in_file([&] {
            db_ = open_read_only(path_);
            // One snapshot for every statement.
            execute(db_.get(), "BEGIN");
            check_geopackage(db_.get());
            const std::vector<FeatureTable> tables = chosen_tables(feature_tables(db_.get()), layers);
            declared_ = common_system(db_.get(), tables).declared;
            for (const FeatureTable& table : tables) {
                reads.push_back({table, integer_key(db_.get(), table)});
                // Counted in the same transaction as the rows are read in, so the total matches
                // the features that follow, whatever other programs write meanwhile.
                total_ += static_cast<std::uint64_t>(feature_count(db_.get(), table));
            }
        });
        // Outside in_file, like read_table's call of add, so that an Error of the sink's own isn't
        // reported as a failure to read the GeoPackage.
        if (!declared_.empty()) sink_.declare_coordinate_system(declared_);
        for (const TableRead& read : reads) read_table(read.table, read.key);
        in_file([&] {
            execute(db_.get(), "COMMIT");
            db_.reset();
        });
        // Brings the progress to the file's full size, also where there were no features to move
        // it.
        advance_to(total_);
    }

private:
    template <class Work>
    void in_file(const Work& work) {
        // Only an Error gets the file's name; other exceptions, such as std::bad_alloc, pass
        // unchanged.
        try {
            work();
        } catch (const Error& e) {
            throw Error("Cannot read the GeoPackage " + in_quotes(path_) + ": " + e.what());
        }
    }

    void read_table(const FeatureTable& table, const std::string& key) {
        Statement rows;
        in_file([&] {
            rows = prepare(db_.get(), "SELECT " + quoted_identifier(key) + ", " +
                                          quoted_identifier(table.geometry_column) + " FROM " +
                                          quoted_identifier(table.name) + " ORDER BY " + quoted_identifier(key));
        });
        // One statement runs through all the stretches, each going on at the row after the last.
        // It must not be stepped again once it is done, as SQLite would start it over and the
        // features would come twice; a false from read_stretch therefore ends the loop after its
        // batch.
        for (bool more = true; more;) {
            auto blobs = std::make_shared<Blobs>();
            FeatureBatch batch;
            more = read_stretch(rows.get(), table, *blobs, batch.weights);
            // Happens for a table without features, and when the stretch before was filled by the
            // table's very last row.
            if (blobs->keys.empty()) break;
            done_ += blobs->keys.size();
            // Features are numbered by their keys, as the user finds them.
            for (const std::int64_t key : blobs->keys) batch.numbers.push_back(static_cast<std::uint64_t>(key));
            // Holds the blobs by shared pointer and the names by copy, so the batch doesn't depend
            // on this Reading, the table or the next stretch. It must not use db_: the connection
            // is opened with SQLITE_OPEN_NOMUTEX, which leaves it to the program to keep threads
            // apart.
            batch.build = [blobs, path = path_, name = table.name](std::size_t k) -> BuiltFeature {
                if (blobs->null[k]) return {nullptr, Loss::no_polygon};
                try {
                    GpkgGeometry geometry = decode_gpkg_blob(blobs->blob(k));
                    // Only unusable coordinates are told apart as a loss of their own; an empty
                    // geometry, one without polygons and a NULL all count as no_polygon. A damaged
                    // blob is no loss but an Error, which gets the feature's key below.
                    switch (geometry.content) {
                        case GpkgContent::polygons: return {std::move(geometry.polygons), Loss::none};
                        case GpkgContent::unreadable_coordinates: return {nullptr, Loss::unreadable_coordinates};
                        case GpkgContent::empty:
                        case GpkgContent::no_polygon: break;
                    }
                    return {nullptr, Loss::no_polygon};
                } catch (const Error& e) {
                    throw feature_failure(path, name, blobs->keys[k], e);
                }
            };
            sink_.add(std::move(batch));
            advance_to(done_);
        }
    }

    // Reads the blobs of about a batch's positions; false once the table is done.
    bool read_stretch(sqlite3_stmt* rows, const FeatureTable& table, Blobs& blobs, std::vector<std::size_t>& weights) {
        // A position takes 16 bytes of WKB.
        constexpr std::size_t batch_bytes = 16 * feature_batch_positions;
        // Checked before each row, so a stretch runs over by at most its last blob, and a blob of
        // any size fits in one. A NULL geometry adds no bytes and doesn't bring the end nearer.
        while (blobs.bytes.size() < batch_bytes) {
            bool row = false;
            in_file([&] { row = step(db_.get(), rows); });
            if (!row) return false;
            const std::int64_t key = sqlite3_column_int64(rows, 0);
            // Asked before the value is fetched as a blob, since SQLite may convert a value then
            // and the type is no longer defined afterwards.
            const int type = sqlite3_column_type(rows, 1);
            if (type != SQLITE_BLOB && type != SQLITE_NULL) {
                throw feature_failure(path_, table.name, key,
                                      Error("its geometry is a value of the type " +
                                            std::string(type == SQLITE_TEXT ? "TEXT" : "number") + ", not a blob."));
            }
            // The pointer lasts only until the next step, hence the copy into bytes. It is null
            // for a NULL and for a blob of no bytes, both of size 0; null with a size above 0
            // means that SQLite ran out of memory.
            const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(rows, 1));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(rows, 1));
            if (data == nullptr && size > 0) throw std::bad_alloc();
            blobs.bytes.insert(blobs.bytes.end(), data, data + size);
            blobs.ends.push_back(blobs.bytes.size());
            blobs.keys.push_back(key);
            // Kept apart because a blob of no bytes has the same empty span as a NULL, yet goes to
            // the decoder, which fails on a header that ends early.
            blobs.null.push_back(type == SQLITE_NULL);
            // Weighs the blob just added, so its end and key must be in by now.
            weights.push_back(type == SQLITE_NULL ? 1 : gpkg_blob_weight(blobs.blob(blobs.keys.size() - 1)));
        }
        return true;
    }

    // Progress counts the file's bytes, in the share of the features read.
    void advance_to(std::uint64_t done) {
        const std::uint64_t target =
            total_ == 0 ? file_size_ : static_cast<std::uint64_t>(static_cast<long double>(file_size_) * done / total_);
        if (target > advanced_) progress_advance(target - advanced_);
        advanced_ = std::max(advanced_, target);
    }

    std::string path_;
    FeatureSink& sink_;
    Database db_;
    std::string declared_;
    std::uint64_t file_size_ = 0;
    // Features in all the chosen tables together, as is done_, so the progress runs on from one
    // table to the next.
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    // Bytes of progress reported so far; it never goes down.
    std::uint64_t advanced_ = 0;
};

}  // namespace

// No layers means every table that may hold polygons. Each call needs a Reading of its own, as its
// counts start at 0 and are never reset.
void parse_gpkg(const std::string& path, FeatureSink& sink, const std::vector<std::string>& layers) {
    Reading(path, sink).run(layers);
}

}  // namespace tarnquill

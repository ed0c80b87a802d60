/*
 * Wraps the SQLite C interface so that a failure surfaces as an exception and handles are owned by
 * objects. A path goes through file_uri and open_database to become a connection; prepare compiles
 * statements on it, the bind overloads fill their parameters and step runs them. Error codes from
 * these calls end in fail_sqlite, which turns them into a message for the user. RowInserter builds
 * on prepare to keep multi-row INSERT statements for reuse.
 */
#include "formats/sqlite_database.h"

#include "base/error.h"

#include <cstring>
#include <limits>
#include <new>

namespace tarnquill {

// Escapes each byte outside the unreserved set, so that ?, # or % in a file name can't be read as
// URI syntax. Slashes are escaped too: "a b/c" becomes "file:a%20b%2Fc".
std::string file_uri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        // A UTF-8 byte above 0x7f may be negative as a char, and the shift below would then index
        // outside hex.
        const auto byte = static_cast<unsigned char>(c);
        // strchr also finds the terminating zero, so a zero byte is ruled out before asking it.
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            (c != '\0' && std::strchr("-._~", c) != nullptr)) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0f];
        }
    }
    return uri;
}

Database open_database(const std::string& uri, int flags) {
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails; owning it before the checks
    // closes it on every throw.
    Database db(raw);
    // Without memory SQLite makes no handle at all.
    if (!db) throw std::bad_alloc();
    // Later calls then return extended codes, which meaning_of needs to tell the two read-only
    // cases apart.
    sqlite3_extended_result_codes(db.get(), 1);
    if (result != SQLITE_OK) fail_sqlite(db.get(), result);
    return db;
}

namespace {

// What a failure means to the user, where SQLite's words don't say it.
const char* meaning_of(int result) {
    switch (result) {
        case SQLITE_READONLY_ROLLBACK:
            return "a journal beside it holds changes that a program left unfinished, which SQLite would roll back "
                   "into the file. Open it once in QGIS or in the program that wrote it and close it again, then "
                   "try again";
        case SQLITE_READONLY_RECOVERY:
            return "the write-ahead log beside it needs recovering, which changes the file. Open it once in QGIS "
                   "or in the program that wrote it and close it again, then try again";
        default: break;
    }
    // The low byte is the primary code, so variants share its wording: SQLITE_BUSY_SNAPSHOT, 517,
    // masks to 5, SQLITE_BUSY. The exact codes above must be matched before this, as both would
    // mask to SQLITE_READONLY.
    switch (result & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "another program is writing it. Try again once that program has finished";
        case SQLITE_NOTADB: return "it is not an SQLite database, as a GeoPackage is";
        case SQLITE_CORRUPT: return "it is damaged";
        default: return nullptr;
    }
}

}  // namespace

// Never returns; step relies on that by having no return after its call.
void fail_sqlite(sqlite3* db, int result) {
    if ((result & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
    std::string said = sqlite3_errstr(result);
    // The connection's own message may say more of the call, where it is about this failure.
    if (db != nullptr && sqlite3_extended_errcode(db) == result && said != sqlite3_errmsg(db)) {
        said += ": " + std::string(sqlite3_errmsg(db));
    }
    const char* meaning = meaning_of(result);
    throw Error(meaning != nullptr ? std::string(meaning) + " (SQLite says: " + said + ")."
                                   : "SQLite says: " + said + ".");
}

void execute(sqlite3* db, const std::string& sql) {
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) fail_sqlite(db, result);
}

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int result = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(raw);
    if (result != SQLITE_OK) fail_sqlite(db, result);
    return statement;
}

bool step(sqlite3* db, sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail_sqlite(db, result);
}

namespace {

void check_bound(sqlite3* db, int result) {
    if (result != SQLITE_OK) fail_sqlite(db, result);
}

// SQLite takes the sizes of texts and blobs as int.
int checked_size(sqlite3* db, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail_sqlite(db, SQLITE_TOOBIG);
    return static_cast<int>(size);
}

}  // namespace

void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::int64_t value) {
    check_bound(db, sqlite3_bind_int64(statement, parameter, value));
}

void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, double value) {
    check_bound(db, sqlite3_bind_double(statement, parameter, value));
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's text must stay
// unchanged until the statement has run or the parameter is bound anew. The same holds for blobs.
void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::string_view text) {
    check_bound(db, sqlite3_bind_text(statement, parameter, text.data(), checked_size(db, text.size()), SQLITE_STATIC));
}

void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::span<const unsigned char> blob) {
    check_bound(db, sqlite3_bind_blob(statement, parameter, blob.data(), checked_size(db, blob.size()), SQLITE_STATIC));
}

// Keeps one statement per row count, at index rows - 1, so rows must be at least 1. With two
// columns and two rows the values read (?, ?), (?, ?), numbered 1 to 4 row by row. A kept
// statement comes back as last used, not reset, and stays owned by statements_.
sqlite3_stmt* RowInserter::statement_of(std::size_t rows) {
    if (statements_.size() < rows) statements_.resize(rows);
    Statement& statement = statements_[rows - 1];
    if (!statement) {
        std::string values = "(?";
        for (int c = 1; c < columns_; ++c) values += ", ?";
        values += ")";
        std::string sql = "INSERT INTO " + quoted_identifier(table_) + " VALUES " + values;
        for (std::size_t k = 1; k < rows; ++k) sql += ", " + values;
        statement = prepare(db_, sql);
    }
    return statement.get();
}

void bind_null(sqlite3* db, sqlite3_stmt* statement, int parameter) {
    check_bound(db, sqlite3_bind_null(statement, parameter));
}

std::string column_text(sqlite3_stmt* statement, int column) {
    // The text is fetched before its size, since fetching may convert the value and change its
    // byte count. SQL NULL gives an empty string.
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Doubles inner quotes, so a"b becomes "a""b" and stays one identifier.
std::string quoted_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

}  // namespace tarnquill

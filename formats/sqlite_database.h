#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The program's side of SQLite: owners of its handles, and calls that fail with an Error saying what SQLite
// said (std::bad_alloc where it ran out of memory).
namespace tarnquill {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The "file:" URI of a path in UTF-8: every byte but letters, digits and -._~ percent-encoded, so that nothing
// in it (?, #, %, a leading //) is taken for the URI's own syntax, whatever the system.
std::string file_uri(const std::string& path);

// Opens a database by its URI with the flags given (SQLITE_OPEN_URI among them); fails with SQLite's reason.
Database open_database(const std::string& uri, int flags);

// Fails for the result code of a call on the connection: std::bad_alloc for SQLITE_NOMEM, else an Error with
// SQLite's words for it, what it said of the call in particular after them where that says more.
[[noreturn]] void fail_sqlite(sqlite3* db, int result);

// Runs statements without results.
void execute(sqlite3* db, const std::string& sql);

Statement prepare(sqlite3* db, const std::string& sql);

// Steps a statement: true for a row, false once it is done.
bool step(sqlite3* db, sqlite3_stmt* statement);

// Binds a value to the parameter numbered from 1. A text or blob is bound without a copy: it must stay as it is
// until the statement is stepped.
void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::int64_t value);
void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, double value);
void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::string_view text);
void bind(sqlite3* db, sqlite3_stmt* statement, int parameter, std::span<const unsigned char> blob);

// A column's text; empty for NULL.
std::string column_text(sqlite3_stmt* statement, int column);

// An identifier as SQL quotes it: in double quotes, each double quote doubled.
std::string quoted_identifier(std::string_view name);

}  // namespace tarnquill

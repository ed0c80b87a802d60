#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
void bind_null(sqlite3* db, sqlite3_stmt* statement, int parameter);

// Inserts rows into a table many to a statement of as many VALUES, which costs SQLite a fraction of what a
// statement a row does.
class RowInserter {
public:
    static constexpr std::size_t rows_per_statement = 32;

    RowInserter(sqlite3* db, std::string table, int columns) : db_(db), table_(std::move(table)), columns_(columns) {}

    // Inserts `count` rows: bind_row(statement, first_parameter, k) binds the values of row k, counted from 0,
    // to the parameters from first_parameter on.
    template <class BindRow>
    void insert(std::size_t count, const BindRow& bind_row) {
        for (std::size_t done = 0; done < count;) {
            const std::size_t rows = std::min(rows_per_statement, count - done);
            sqlite3_stmt* statement = statement_of(rows);
            for (std::size_t k = 0; k < rows; ++k) bind_row(statement, static_cast<int>(k) * columns_ + 1, done + k);
            step(db_, statement);
            sqlite3_reset(statement);
            done += rows;
        }
    }

private:
    // The statement of that many rows, prepared once.
    sqlite3_stmt* statement_of(std::size_t rows);

    sqlite3* db_;
    std::string table_;
    int columns_;
    std::vector<Statement> statements_;
};

// A column's text; empty for NULL.
std::string column_text(sqlite3_stmt* statement, int column);

// An identifier as SQL quotes it: in double quotes, each double quote doubled.
std::string quoted_identifier(std::string_view name);

}  // namespace tarnquill

#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnquill {

// The boxes of a two-dimensional R-tree table of SQLite's rtree module (columns id, minx, maxx, miny, maxy),
// gathered one by one and written at once. SQLite's own insertion takes some 20 µs a box, most of a large
// GeoPackage's writing; here the tree is packed whole (sort-tile-recursive: boxes sorted into vertical slices,
// each slice by height) and its nodes written straight into the table's shadow tables (NAME_node, NAME_parent,
// NAME_rowid) in the module's file format, which SQLite keeps stable like the rest of its files.
class RtreeBulkLoad {
public:
    // Bounds in doubles, kept as the module keeps them: 32-bit floats, rounded outward.
    void add(std::int64_t id, double minx, double maxx, double miny, double maxy);
    // Fills the table, which must be empty, with every box added, and forgets them.
    void write(sqlite3* db, const std::string& table);

    struct Box {
        std::int64_t id;
        float minx, maxx, miny, maxy;
    };

private:
    std::vector<Box> boxes_;
};

}  // namespace tarnquill

#include "formats/sqlite_rtree.h"

#include "base/error.h"
#include "formats/sqlite_database.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace tarnquill {
namespace {

using Box = RtreeBulkLoad::Box;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float largest = std::numeric_limits<float>::max();

// A float at or below the value, and one at or above it, as the module rounds bounds so that a box never
// shrinks.
float rounded_down(double value) {
    if (value >= largest) return largest;
    if (value < -largest) return -infinity;
    const auto rounded = static_cast<float>(value);
    return rounded > value ? std::nextafter(rounded, -infinity) : rounded;
}

float rounded_up(double value) {
    if (value <= -largest) return -largest;
    if (value > largest) return infinity;
    const auto rounded = static_cast<float>(value);
    return rounded < value ? std::nextafter(rounded, infinity) : rounded;
}

// A node: two bytes of the tree's depth (the root's alone), two of its cell count, then its cells, each an
// 8-byte rowid (of a leaf's feature) or node number (of an inner node's child) and the box's four floats;
// every number big-endian.
constexpr std::size_t node_head = 4;
constexpr std::size_t cell_size = 8 + 4 * 4;

void put(unsigned char* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k) at[k] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - k)));
}

void put_node(std::span<unsigned char> node, std::span<const Box> cells, int depth) {
    std::fill(node.begin(), node.end(), 0);
    put(node.data(), static_cast<std::uint64_t>(depth), 2);
    put(node.data() + 2, cells.size(), 2);
    unsigned char* at = node.data() + node_head;
    for (const Box& cell : cells) {
        put(at, static_cast<std::uint64_t>(cell.id), 8);
        at += 8;
        for (const float bound : {cell.minx, cell.maxx, cell.miny, cell.maxy}) {
            put(at, std::bit_cast<std::uint32_t>(bound), 4);
            at += 4;
        }
    }
}

Box bounds_of(std::span<const Box> cells, std::int64_t id) {
    Box box{id, infinity, -infinity, infinity, -infinity};
    for (const Box& cell : cells) {
        box.minx = std::min(box.minx, cell.minx);
        box.maxx = std::max(box.maxx, cell.maxx);
        box.miny = std::min(box.miny, cell.miny);
        box.maxy = std::max(box.maxy, cell.maxy);
    }
    return box;
}

// Orders one level's entries into nodes of at most `capacity`: sorted by the x of their centres into about
// √nodes slices, each slice by y, cut into nodes within each slice. Returns where each node's entries end.
std::vector<std::size_t> packed(std::vector<Box>& entries, std::size_t capacity) {
    const auto x_centre = [](const Box& b) { return double{b.minx} + double{b.maxx}; };
    const auto y_centre = [](const Box& b) { return double{b.miny} + double{b.maxy}; };
    const std::size_t nodes = (entries.size() + capacity - 1) / capacity;
    const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(nodes))));
    const std::size_t slice_size = (nodes + slices - 1) / slices * capacity;
    std::sort(entries.begin(), entries.end(), [&](const Box& a, const Box& b) { return x_centre(a) < x_centre(b); });
    std::vector<std::size_t> ends;
    for (std::size_t begin = 0; begin < entries.size(); begin += slice_size) {
        const std::size_t end = std::min(begin + slice_size, entries.size());
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                  entries.begin() + static_cast<std::ptrdiff_t>(end),
                  [&](const Box& a, const Box& b) { return y_centre(a) < y_centre(b); });
        for (std::size_t node = begin; node < end; node += capacity) ends.push_back(std::min(node + capacity, end));
    }
    return ends;
}

}  // namespace

void RtreeBulkLoad::add(std::int64_t id, double minx, double maxx, double miny, double maxy) {
    boxes_.push_back({id, rounded_down(minx), rounded_up(maxx), rounded_down(miny), rounded_up(maxy)});
}

void RtreeBulkLoad::write(sqlite3* db, const std::string& table) {
    if (boxes_.empty()) return;
    const std::string nodes_table = table + "_node";
    // Every node takes the size of the root the module made with the table.
    const Statement root =
        prepare(db, "SELECT length(data) FROM " + quoted_identifier(nodes_table) + " WHERE nodeno = 1");
    const std::size_t node_size =
        step(db, root.get()) ? static_cast<std::size_t>(sqlite3_column_int64(root.get(), 0)) : 0;
    const std::size_t capacity = node_size > node_head ? (node_size - node_head) / cell_size : 0;
    if (capacity < 2) {
        throw Error("the R-tree table " + table + " has nodes of " + std::to_string(node_size) + " bytes.");
    }
    execute(db, "DELETE FROM " + quoted_identifier(nodes_table) + " WHERE nodeno = 1");
    RowInserter nodes(db, nodes_table, 2);
    // Where each entry lives: a feature's rowid, or a child node's number, with the node that holds it.
    std::vector<std::pair<std::int64_t, std::int64_t>> rowids, parents;
    std::vector<Box> level = std::move(boxes_);
    boxes_.clear();
    std::vector<unsigned char> blobs;
    std::int64_t next_number = 2;
    for (int height = 0;; ++height) {
        auto& homes = height == 0 ? rowids : parents;
        const bool root_level = level.size() <= capacity;
        const std::vector<std::size_t> ends =
            root_level ? std::vector<std::size_t>{level.size()} : packed(level, capacity);
        const std::int64_t first_number = root_level ? 1 : next_number;
        blobs.resize(ends.size() * node_size);
        std::vector<Box> above;
        for (std::size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++]) {
            const std::span<const Box> cells = std::span(level).subspan(begin, ends[k] - begin);
            const std::int64_t number = first_number + static_cast<std::int64_t>(k);
            put_node(std::span(blobs).subspan(k * node_size, node_size), cells, root_level ? height : 0);
            for (const Box& cell : cells) homes.emplace_back(cell.id, number);
            above.push_back(bounds_of(cells, number));
        }
        nodes.insert(ends.size(), [&](sqlite3_stmt* statement, int parameter, std::size_t k) {
            bind(db, statement, parameter, first_number + static_cast<std::int64_t>(k));
            bind(db, statement, parameter + 1, std::span<const unsigned char>(blobs).subspan(k * node_size, node_size));
        });
        if (root_level) break;
        next_number += static_cast<std::int64_t>(ends.size());
        level = std::move(above);
    }
    // In the order of their keys, each row goes at the end of its table.
    const auto insert_sorted = [&](std::vector<std::pair<std::int64_t, std::int64_t>>& homes, const char* suffix) {
        std::sort(homes.begin(), homes.end());
        RowInserter rows(db, table + suffix, 2);
        rows.insert(homes.size(), [&](sqlite3_stmt* statement, int parameter, std::size_t k) {
            bind(db, statement, parameter, homes[k].first);
            bind(db, statement, parameter + 1, homes[k].second);
        });
    };
    insert_sorted(rowids, "_rowid");
    insert_sorted(parents, "_parent");
}

}  // namespace tarnquill

#pragma once

#include "base/compact_polygon.h"
#include "preview/box.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// How a display copy holds a polygon's positions: as whole multiples of a small quantum, each ring as the
// differences from one position to the next in variable-length bytes, once in full detail and again at
// coarser levels of detail, where positions are snapped to a grid and neighbours in one grid cell merged.
namespace tarnquill::preview {

// The quantum is 1/32 of a working unit (3.1 cm in Web Mercator metres). The finest zoom shows 1/8 unit a
// pixel, so a held position lies at most 1/8 pixel from its true place there: less than the antialiasing
// resolves, and far less than at any other zoom.
inline constexpr int quantum_bits = 5;
inline constexpr double quantum = 1.0 / (1 << quantum_bits);
inline constexpr double finest_units_per_pixel = 1.0 / 8;
// No map comes near this; beyond it the quanta would no longer fit the numbers that hold them.
inline constexpr double displayable_coordinate = 1e12;

// A level of detail has a grid of quantum * 2^shift. It keeps of each ring the positions that a line through
// them needs to pass within half a grid of the finer level's (see thin_ring in ring_codec.cpp), snapped to
// the grid, neighbours in one cell merged: so a ring's outline there strays about a grid from the full
// detail's at most. Shift 0 is the full detail, every position as quantised. Levels come a factor of four
// apart.
inline double grid_size(int shift) { return std::ldexp(1.0, shift - quantum_bits); }
inline constexpr int level_step = 2;
inline constexpr int coarsest_shift = 48;  // a grid of 2^43 units: every polygon is a dot or a few

// Long rings are held in chunks of positions, each with its box and its first position, so that a drawing
// of a small part of a continent can pass over the chunks far from it.
inline constexpr std::uint32_t chunk_positions = 256;
inline constexpr std::uint32_t chunked_from = 4 * chunk_positions;

struct Chunk {
    // Around the chunk's positions and the first of the next chunk (for the last, the ring's first).
    FloatBox box;
    std::int64_t start_x = 0, start_y = 0;  // the chunk's first position
    std::uint32_t offset = 0;               // where the position after it is encoded
};

// One level of detail of a list of polygons.
struct Level {
    int shift = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;  // where each polygon's encoding starts
    // The chunks of each long ring, then one whose offset is where the ring's encoding ends.
    std::vector<Chunk> chunks;
    std::uint64_t positions = 0;

    // A position of the level in working coordinates: snapped positions stand for their cell's centre.
    double working(std::int64_t value) const {
        return (static_cast<double>(value) + (shift > 0 ? 0.5 : 0.0)) * grid_size(shift);
    }
};

// A polygon's positions in quanta, each ring without its closing position, with its ring flags.
struct QuantisedPolygon {
    std::vector<std::int64_t> xy;
    std::vector<std::uint32_t> ring_ends;  // in positions
    std::vector<std::uint8_t> ring_flags;  // ring_hole, ring_reversed
    Box box;
};
inline constexpr std::uint8_t ring_hole = 1;
// Drawn backwards, so that every exterior runs anticlockwise and every hole clockwise: filled by the winding
// rule, a layer's overlapping polygons are then filled once and holes stay open.
inline constexpr std::uint8_t ring_reversed = 2;

// Quantises a polygon; fails with an Error naming polygon `number` when a position is not a number or lies
// beyond displayable_coordinate.
void quantise(const CompactPolygon& polygon, std::uint32_t number, QuantisedPolygon& out);

// Encodes polygons into levels of detail: the full detail, and each coarser level whose positions are at
// most half those of the finer level kept before it. Every level is made for every polygon as it comes, one
// thinning after the other, and the levels not kept are dropped at the end.
class LevelBuilder {
public:
    void add(const QuantisedPolygon& polygon, const FloatBox& box);
    std::vector<Level> take_levels();

private:
    // The rings of a polygon as the levels go, each level's positions thinned from the finer one's, in quanta:
    // a ring thinned to one position is a dot if it is an exterior, and gone if it is a hole.
    struct Ring {
        std::vector<std::int64_t> xy;
        std::uint8_t flags = 0;
        bool gone = false;
    };
    // Thins the rings for a level.
    static void thin(std::vector<Ring>& rings, int shift);
    // The positions of a ring at a level: its thinned positions snapped, neighbours in one cell merged, and
    // the last merged into the first where they share a cell.
    static void snap(const Ring& ring, int shift, std::vector<std::int64_t>& snapped);
    void encode_level(Level& level, const FloatBox& box);

    std::vector<Ring> rings_;
    std::vector<std::int64_t> snapped_;
    // The full detail, then one level every level_step shifts up to coarsest_shift.
    std::vector<Level> candidates_;
};

// The start of the first position of a polygon's encoding at a level: its box's corner in the level's units.
inline std::int64_t anchor_of(float min, int shift) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(min) * (1 << quantum_bits))) >> shift;
}

inline std::uint64_t read_varint(const std::uint8_t*& p) {
    std::uint64_t value = 0;
    for (int bits = 0;; bits += 7) {
        const std::uint8_t byte = *p++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << bits;
        if (byte < 0x80) return value;
    }
}
inline std::int64_t read_difference(const std::uint8_t*& p) {
    const std::uint64_t u = read_varint(p);
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

// Visits polygon `index` of a level: for each ring visitor.begin_ring(flags, positions), then
// visitor.position(x, y) for each of its positions in the level's units, then visitor.end_ring(). Of a long
// ring, the chunks whose box visitor.skips(box) are given by their first position alone: where a chunk's
// box lies apart from a region, the straight line from its first position to the next chunk's stays in the
// box, so it changes neither what the ring covers within the region nor its outline there.
template <class Visitor>
void visit_polygon(const Level& level, std::size_t index, const FloatBox& box, Visitor& visitor) {
    const std::uint8_t* p = level.bytes.data() + level.offsets[index];
    const std::uint64_t rings = read_varint(p);
    if (rings == 0) return;
    std::int64_t cursor_x = anchor_of(box.min_x, level.shift);
    std::int64_t cursor_y = anchor_of(box.min_y, level.shift);
    for (std::uint64_t r = 0; r < rings; ++r) {
        const std::uint64_t header = read_varint(p);
        const auto count = static_cast<std::uint32_t>(header >> 2);
        visitor.begin_ring(static_cast<std::uint8_t>(header & 3), count);
        if (count >= chunked_from) {
            const Chunk* chunks = level.chunks.data() + read_varint(p);
            const std::uint32_t chunk_count = (count + chunk_positions - 1) / chunk_positions;
            for (std::uint32_t c = 0; c < chunk_count; ++c) {
                const Chunk& chunk = chunks[c];
                std::int64_t x = chunk.start_x, y = chunk.start_y;
                visitor.position(x, y);
                if (visitor.skips(chunk.box)) continue;
                const std::uint8_t* q = level.bytes.data() + chunk.offset;
                const std::uint32_t rest = std::min(chunk_positions, count - c * chunk_positions) - 1;
                for (std::uint32_t i = 0; i < rest; ++i) {
                    x += read_difference(q);
                    y += read_difference(q);
                    visitor.position(x, y);
                }
            }
            p = level.bytes.data() + chunks[chunk_count].offset;
            cursor_x = chunks[0].start_x;
            cursor_y = chunks[0].start_y;
        } else {
            std::int64_t x = cursor_x + read_difference(p);
            std::int64_t y = cursor_y + read_difference(p);
            // The next ring starts from this ring's first position.
            cursor_x = x;
            cursor_y = y;
            visitor.position(x, y);
            for (std::uint32_t i = 1; i < count; ++i) {
                x += read_difference(p);
                y += read_difference(p);
                visitor.position(x, y);
            }
        }
        visitor.end_ring();
    }
}

}  // namespace tarnquill::preview

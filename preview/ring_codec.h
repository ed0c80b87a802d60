#pragma once

#include "base/compact_polygon.h"
#include "preview/box.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

// How a display copy holds a polygon's positions: as whole multiples of a small quantum, each ring as the
// differences from one position to the next (or the changes of those) in variable-length bytes, once in full
// detail and again at coarser levels of detail.
namespace tarnquill::preview {

// The quantum is 1/32 of a working unit (3.1 cm in Web Mercator metres). The finest zoom shows 1/8 unit a
// pixel, so a held position lies at most 1/8 pixel from its true place there: less than the antialiasing
// resolves, and far less than at any other zoom.
inline constexpr int quantum_bits = 5;
inline constexpr double quantum = 1.0 / (1 << quantum_bits);
inline constexpr double finest_units_per_pixel = 1.0 / 8;
// No map comes near this; beyond it the quanta would no longer fit the numbers that hold them.
inline constexpr double displayable_coordinate = 1e12;

// A level of detail has a grid of quantum * 2^shift. It keeps of each ring the positions that Douglas and
// Peucker's simplification keeps at a tolerance of half the grid, snapped to the grid, neighbours in one cell
// merged: so a ring's outline there strays less than a grid from the full detail's. A ring whose box fits in
// a grid cell is a dot there if it is an exterior, and left out if it is a hole. Shift 0 is the full detail,
// every position as quantised.
inline double grid_size(int shift) { return std::ldexp(1.0, shift - quantum_bits); }
// A grid of 2^35 units (2 * 10^10 m): every polygon on Earth is a dot.
inline constexpr int coarsest_shift = 40;
// The levels to choose from, a factor of 4 apart.
inline constexpr auto candidate_shifts = [] {
    std::array<int, coarsest_shift / 2 + 1> shifts{};
    for (std::size_t i = 0; i < shifts.size(); ++i) shifts[i] = 2 * static_cast<int>(i);
    return shifts;
}();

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

// A level's bytes: grown without clearing what the encoder writes over at once, and moved as a whole.
class Bytes {
public:
    Bytes() = default;
    Bytes(Bytes&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Room for `more` bytes after the end, to write and then keep with resize.
    std::uint8_t* make_room(std::size_t more);
    void resize(std::size_t size) { size_ = size; }
    void shrink_to_fit();

private:
    void reallocate(std::size_t capacity);
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// One level of detail of a list of polygons.
struct Level {
    explicit Level(int shift = 0) : shift(shift), grid(grid_size(shift)) {}
    int shift;
    double grid;
    Bytes bytes;
    std::vector<std::uint32_t> offsets;  // where each polygon's encoding starts
    // The chunks of each long ring, then one whose offset is where the ring's encoding ends.
    std::vector<Chunk> chunks;
    std::uint64_t positions = 0;

    // A position of the level in working coordinates: snapped positions stand for their cell's centre.
    double working(std::int64_t value) const { return (static_cast<double>(value) + (shift > 0 ? 0.5 : 0.0)) * grid; }
};

inline constexpr std::uint8_t ring_hole = 1;
// Drawn backwards, so that every exterior runs anticlockwise and every hole clockwise: filled by the winding
// rule, a layer's overlapping polygons are then filled once and holes stay open.
inline constexpr std::uint8_t ring_reversed = 2;

// A stretch of a ring that the simplification splits, and the tolerance of the position that split it.
struct ToleranceRange {
    std::uint32_t first, last;
    float cap;
};

// Encodes a block's polygons into levels of detail: the full detail, and each coarser candidate level whose
// positions are at most two fifths of those of the finer level kept before it (so that all the coarser
// levels together hold at most two thirds as many positions as the full detail). The polygons are held, quantised,
// until the end: each position's tolerance (the largest at which the simplification keeps it) is found once, which
// gives every candidate level's count, and only the levels kept are encoded.
class LevelBuilder {
public:
    // Quantises and takes the polygon, and gives its box; fails with an Error naming polygon `number`, taking
    // nothing, when a position is not a number or lies beyond displayable_coordinate.
    Box add(const CompactPolygon& polygon, std::uint64_t number);
    // Room for so many positions and polygons, which the block knows before it adds them.
    void reserve(std::size_t positions, std::size_t polygons);
    std::vector<Level> take_levels();

private:
    void count_ring(std::size_t ring);
    // The positions of a ring at a level, snapped and merged; none for a hole left out.
    void positions_at(std::size_t ring, int shift, std::vector<std::int64_t>& out) const;
    void encode(std::size_t polygon, Level& level);

    // The polygons in quanta, ring after ring, each ring without its closing position.
    std::vector<std::int64_t> xy_;
    std::vector<float> tolerance_;           // per position, in quanta
    std::vector<std::size_t> ring_ends_;     // in positions
    std::vector<std::uint8_t> ring_flags_;   // ring_hole, ring_reversed
    std::vector<std::int64_t> extents_;      // per ring: its box's larger side, in quanta
    std::vector<std::size_t> polygon_ends_;  // in rings
    std::vector<FloatBox> boxes_;            // per polygon
    std::array<std::uint64_t, candidate_shifts.size()> counts_{};
    std::vector<ToleranceRange> ranges_;
    std::vector<double> ring_doubles_;
    std::vector<std::int64_t> ring_positions_;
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
inline std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}
inline std::int64_t read_difference(const std::uint8_t*& p) { return unzigzag(read_varint(p)); }

// A ring's positions after the first come as differences from one to the next, or (ring_curved, where that
// is shorter: a buffer's round corners) as the changes of those differences. Changes in [-7, 7] on both axes
// take one byte, a nibble each (zigzagged); others a byte 0xff and two variable-length numbers; the first
// difference of a run comes whole.
inline constexpr std::uint8_t ring_curved = 4;
inline constexpr std::uint8_t wide_change = 0xff;

// Reads `count` positions after (x, y) and visits each.
template <class Visitor>
void read_run(const std::uint8_t*& p, std::int64_t& x, std::int64_t& y, std::uint32_t count, bool curved,
              Visitor& visitor) {
    if (!curved) {
        for (std::uint32_t i = 0; i < count; ++i) {
            x += read_difference(p);
            y += read_difference(p);
            visitor.position(x, y);
        }
        return;
    }
    if (count == 0) return;
    std::int64_t dx = read_difference(p), dy = read_difference(p);
    x += dx;
    y += dy;
    visitor.position(x, y);
    for (std::uint32_t i = 1; i < count; ++i) {
        const std::uint8_t byte = *p++;
        if (byte == wide_change) {
            dx += read_difference(p);
            dy += read_difference(p);
        } else {
            dx += unzigzag(byte >> 4);
            dy += unzigzag(byte & 15);
        }
        x += dx;
        y += dy;
        visitor.position(x, y);
    }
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
        const auto count = static_cast<std::uint32_t>(header >> 3);
        const bool curved = (header & ring_curved) != 0;
        // A hole the level leaves out.
        if (count == 0) continue;
        visitor.begin_ring(static_cast<std::uint8_t>(header & (ring_hole | ring_reversed)), count);
        if (count >= chunked_from) {
            const Chunk* chunks = level.chunks.data() + read_varint(p);
            const std::uint32_t chunk_count = (count + chunk_positions - 1) / chunk_positions;
            for (std::uint32_t c = 0; c < chunk_count; ++c) {
                const Chunk& chunk = chunks[c];
                std::int64_t x = chunk.start_x, y = chunk.start_y;
                visitor.position(x, y);
                if (visitor.skips(chunk.box)) continue;
                const std::uint8_t* q = level.bytes.data() + chunk.offset;
                read_run(q, x, y, std::min(chunk_positions, count - c * chunk_positions) - 1, curved, visitor);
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
            read_run(p, x, y, count - 1, curved, visitor);
        }
        visitor.end_ring();
    }
}

}  // namespace tarnquill::preview

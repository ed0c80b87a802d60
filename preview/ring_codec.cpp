#include "preview/ring_codec.h"

#include "base/error.h"

#include <limits>

namespace tarnquill::preview {
namespace {

void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    while (value >= 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void write_difference(std::vector<std::uint8_t>& bytes, std::int64_t difference) {
    write_varint(bytes, (static_cast<std::uint64_t>(difference) << 1) ^ static_cast<std::uint64_t>(difference >> 63));
}

bool displayable(double value) { return std::abs(value) <= displayable_coordinate; }  // false for NaN too

// Twice the ring's signed area, taken about its first position to keep the products small.
double signed_area(std::span<const double> xy) {
    const std::size_t n = xy.size() / 2;
    double sum = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        sum += (xy[2 * i] - xy[0]) * (xy[2 * i + 3] - xy[1]) - (xy[2 * i + 2] - xy[0]) * (xy[2 * i + 1] - xy[1]);
    }
    return sum;
}

// Thins a ring's positions (in place, the first kept) so that the straight line from each kept position to
// the next passes within reach of every position dropped between them; returns how many are kept. Williams'
// sector method, in one pass: from the last kept position, the directions whose line passes within reach of
// every position since form a sector, and a position outside it (or nearer than one before it) ends the run
// at the position before. Positions within reach of the last kept one are dropped outright, and so is the
// last where it lies within reach of the first.
std::size_t thin_ring(std::vector<std::int64_t>& xy, double reach) {
    const std::size_t count = xy.size() / 2;
    if (count < 2) return count;
    const double reach_squared = reach * reach;
    const auto cross = [](double ax, double ay, double bx, double by) { return ax * by - ay * bx; };
    std::size_t kept = 1;
    double key_x = static_cast<double>(xy[0]), key_y = static_cast<double>(xy[1]);
    bool run = false;     // whether a position beyond reach has come since the key
    bool closed = false;  // the sector is empty
    double right_x = 0, right_y = 0, left_x = 0, left_y = 0, farthest = 0;
    std::int64_t last_x = 0, last_y = 0;
    const auto keep = [&](std::int64_t x, std::int64_t y) {
        xy[2 * kept] = x;
        xy[2 * kept + 1] = y;
        ++kept;
        key_x = static_cast<double>(x);
        key_y = static_cast<double>(y);
        run = false;
        closed = false;
    };
    for (std::size_t i = 1; i < count; ++i) {
        const std::int64_t x = xy[2 * i], y = xy[2 * i + 1];
        double px = static_cast<double>(x) - key_x, py = static_cast<double>(y) - key_y;
        double distance_squared = px * px + py * py;
        if (distance_squared <= reach_squared) continue;
        if (run) {
            const double back = farthest - reach;
            const bool inside = !closed && cross(right_x, right_y, px, py) >= 0 && cross(px, py, left_x, left_y) >= 0 &&
                                (back <= 0 || distance_squared >= back * back);
            if (!inside) {
                keep(last_x, last_y);
                px = static_cast<double>(x) - key_x;
                py = static_cast<double>(y) - key_y;
                distance_squared = px * px + py * py;
                if (distance_squared <= reach_squared) continue;
            }
        }
        // The sector of directions that pass within reach of this position: its bounds are the position's
        // direction turned either way by asin(reach / distance), left unnormalised.
        const double distance = std::sqrt(distance_squared);
        const double along = std::sqrt(distance_squared - reach_squared);
        const double rx = px * along + py * reach, ry = -px * reach + py * along;
        const double lx = px * along - py * reach, ly = px * reach + py * along;
        if (!run) {
            right_x = rx, right_y = ry, left_x = lx, left_y = ly;
            farthest = distance;
            run = true;
        } else {
            if (cross(right_x, right_y, rx, ry) > 0) right_x = rx, right_y = ry;
            if (cross(lx, ly, left_x, left_y) > 0) left_x = lx, left_y = ly;
            closed = cross(right_x, right_y, left_x, left_y) < 0;
            farthest = std::max(farthest, distance);
        }
        last_x = x;
        last_y = y;
    }
    if (run) keep(last_x, last_y);
    if (kept > 1) {
        const double dx = static_cast<double>(xy[2 * kept - 2] - xy[0]),
                     dy = static_cast<double>(xy[2 * kept - 1] - xy[1]);
        if (dx * dx + dy * dy <= reach_squared) --kept;
    }
    return kept;
}

}  // namespace

void quantise(const CompactPolygon& polygon, std::uint32_t number, QuantisedPolygon& out) {
    out.xy.clear();
    out.ring_ends.clear();
    out.ring_flags.clear();
    out.box = {};
    if (!std::all_of(polygon.xy.begin(), polygon.xy.end(), displayable)) {
        throw Error("Polygon " + std::to_string(number) +
                    " has positions the preview can't show: not numbers, or beyond 10^12 units.");
    }
    out.xy.reserve(polygon.xy.size());
    std::size_t member = 0;
    for (std::size_t ring = 0, begin = 0; ring < polygon.ring_ends.size(); begin = polygon.ring_ends[ring++]) {
        while (member < polygon.member_ends.size() && ring >= polygon.member_ends[member]) ++member;
        const bool exterior = ring == (member == 0 ? 0 : polygon.member_ends[member - 1]);
        std::size_t end = polygon.ring_ends[ring];
        if (end == begin) continue;
        const double* xy = polygon.xy.data() + 2 * begin;
        if (end - begin > 1 && xy[0] == xy[2 * (end - begin) - 2] && xy[1] == xy[2 * (end - begin) - 1]) --end;
        const std::span<const double> positions(xy, 2 * (end - begin));
        for (std::size_t i = 0; i < positions.size(); i += 2) {
            out.box.add(positions[i], positions[i + 1]);
            out.xy.push_back(std::llround(positions[i] * (1 << quantum_bits)));
            out.xy.push_back(std::llround(positions[i + 1] * (1 << quantum_bits)));
        }
        const double area = signed_area(positions);
        const bool reversed = exterior ? area < 0 : area > 0;
        out.ring_ends.push_back(static_cast<std::uint32_t>(out.xy.size() / 2));
        out.ring_flags.push_back(
            static_cast<std::uint8_t>((exterior ? 0 : ring_hole) | (reversed ? ring_reversed : 0)));
    }
}

void LevelBuilder::thin(std::vector<Ring>& rings, int shift) {
    const double reach = std::ldexp(1.0, shift - 1);
    for (Ring& ring : rings) {
        if (ring.gone) continue;
        const std::size_t kept = thin_ring(ring.xy, reach);
        ring.xy.resize(2 * kept);
        if (kept == 1 && (ring.flags & ring_hole) != 0) ring.gone = true;
    }
}

void LevelBuilder::snap(const Ring& ring, int shift, std::vector<std::int64_t>& snapped) {
    snapped.clear();
    for (std::size_t i = 0; i < ring.xy.size(); i += 2) {
        const std::int64_t x = ring.xy[i] >> shift, y = ring.xy[i + 1] >> shift;
        if (!snapped.empty() && snapped[snapped.size() - 2] == x && snapped.back() == y) continue;
        snapped.push_back(x);
        snapped.push_back(y);
    }
    if (snapped.size() > 2 && snapped[snapped.size() - 2] == snapped[0] && snapped.back() == snapped[1]) {
        snapped.resize(snapped.size() - 2);
    }
}

void LevelBuilder::add(const QuantisedPolygon& polygon, const FloatBox& box) {
    if (candidates_.empty()) {
        for (int shift = 0; shift <= coarsest_shift; shift += level_step) candidates_.emplace_back().shift = shift;
    }
    rings_.resize(polygon.ring_ends.size());
    for (std::size_t r = 0, begin = 0; r < rings_.size(); begin = polygon.ring_ends[r++]) {
        const auto first = polygon.xy.begin() + static_cast<std::ptrdiff_t>(2 * begin);
        rings_[r].xy.assign(first, polygon.xy.begin() + static_cast<std::ptrdiff_t>(2 * polygon.ring_ends[r]));
        rings_[r].flags = polygon.ring_flags[r];
        rings_[r].gone = false;
    }
    encode_level(candidates_[0], box);
    for (std::size_t c = 1; c < candidates_.size(); ++c) {
        thin(rings_, candidates_[c].shift);
        encode_level(candidates_[c], box);
    }
}

void LevelBuilder::encode_level(Level& level, const FloatBox& box) {
    std::vector<std::uint8_t>& bytes = level.bytes;
    level.offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    std::uint64_t ring_count = 0;
    for (const Ring& ring : rings_) ring_count += ring.gone ? 0 : 1;
    write_varint(bytes, ring_count);
    std::int64_t cursor_x = ring_count > 0 ? anchor_of(box.min_x, level.shift) : 0;
    std::int64_t cursor_y = ring_count > 0 ? anchor_of(box.min_y, level.shift) : 0;
    for (const Ring& ring : rings_) {
        if (ring.gone) continue;
        // The full detail keeps every position as it is.
        if (level.shift > 0) {
            snap(ring, level.shift, snapped_);
        } else {
            snapped_ = ring.xy;
        }
        const std::vector<std::int64_t>& xy = snapped_;
        const std::size_t count = xy.size() / 2;
        level.positions += count;
        write_varint(bytes, (static_cast<std::uint64_t>(count) << 2) | ring.flags);
        if (count < chunked_from) {
            write_difference(bytes, xy[0] - cursor_x);
            write_difference(bytes, xy[1] - cursor_y);
            cursor_x = xy[0];
            cursor_y = xy[1];
            for (std::size_t i = 2; i < xy.size(); i += 2) {
                write_difference(bytes, xy[i] - xy[i - 2]);
                write_difference(bytes, xy[i + 1] - xy[i - 1]);
            }
            continue;
        }
        write_varint(bytes, level.chunks.size());
        for (std::size_t first = 0; first < count; first += chunk_positions) {
            const std::size_t last = std::min<std::size_t>(first + chunk_positions, count);
            Chunk& chunk = level.chunks.emplace_back();
            chunk.start_x = xy[2 * first];
            chunk.start_y = xy[2 * first + 1];
            chunk.offset = static_cast<std::uint32_t>(bytes.size());
            Box around;
            for (std::size_t i = first; i <= last; ++i) {
                const std::size_t at = i == count ? 0 : i;
                around.add(level.working(xy[2 * at]), level.working(xy[2 * at + 1]));
                if (i > first && i < last) {
                    write_difference(bytes, xy[2 * i] - xy[2 * i - 2]);
                    write_difference(bytes, xy[2 * i + 1] - xy[2 * i - 1]);
                }
            }
            chunk.box = FloatBox::around(around);
        }
        level.chunks.emplace_back().offset = static_cast<std::uint32_t>(bytes.size());
        cursor_x = xy[0];
        cursor_y = xy[1];
    }
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("A polygon has too many positions for the preview to hold.");
    }
}

std::vector<Level> LevelBuilder::take_levels() {
    std::vector<Level> levels;
    for (Level& candidate : candidates_) {
        if (!levels.empty()) {
            const std::uint64_t last = levels.back().positions;
            if (candidate.positions * 2 > last || candidate.positions == last) continue;
        }
        candidate.bytes.shrink_to_fit();
        candidate.offsets.shrink_to_fit();
        candidate.chunks.shrink_to_fit();
        levels.push_back(std::move(candidate));
    }
    candidates_.clear();
    return levels;
}

}  // namespace tarnquill::preview

#include "preview/ring_codec.h"

#include "base/error.h"

#include <bit>
#include <cstring>
#include <limits>

namespace tarnquill::preview {
namespace {

std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::size_t varint_length(std::uint64_t value) { return value < 0x80 ? 1 : (std::bit_width(value) + 6) / 7; }

// Whether a ring's positions take fewer bytes as changes of their differences than as differences.
bool shorter_curved(std::span<const std::int64_t> xy) {
    std::size_t plain = 0, curved = 0;
    for (std::size_t i = 4; i < xy.size(); i += 2) {
        const std::int64_t ex = xy[i] - xy[i - 2], ey = xy[i + 1] - xy[i - 1];
        const std::uint64_t zx = zigzag(ex - (xy[i - 2] - xy[i - 4])), zy = zigzag(ey - (xy[i - 1] - xy[i - 3]));
        plain += varint_length(zigzag(ex)) + varint_length(zigzag(ey));
        curved += zx < 15 && zy < 15 ? 1 : 1 + varint_length(zx) + varint_length(zy);
    }
    return curved < plain;
}

// Appends to a list of bytes through a pointer, room for the most that may come made first.
class ByteWriter {
public:
    ByteWriter(Bytes& bytes, std::size_t most) : bytes_(bytes), at_(bytes.make_room(most)) {}
    ~ByteWriter() { bytes_.resize(offset()); }
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    // At most 10 bytes each.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            *at_++ = static_cast<std::uint8_t>(value | 0x80);
            value >>= 7;
        }
        *at_++ = static_cast<std::uint8_t>(value);
    }
    void difference(std::int64_t difference) { varint(zigzag(difference)); }
    // Positions [from, to) of a ring, after position from - 1, as read_run reads them.
    void run(std::span<const std::int64_t> xy, std::size_t from, std::size_t to, bool curved) {
        if (from >= to) return;
        std::int64_t dx = xy[2 * from] - xy[2 * from - 2], dy = xy[2 * from + 1] - xy[2 * from - 1];
        difference(dx);
        difference(dy);
        for (std::size_t i = from + 1; i < to; ++i) {
            const std::int64_t ex = xy[2 * i] - xy[2 * i - 2], ey = xy[2 * i + 1] - xy[2 * i - 1];
            if (!curved) {
                difference(ex);
                difference(ey);
                continue;
            }
            const std::uint64_t zx = zigzag(ex - dx), zy = zigzag(ey - dy);
            if (zx < 15 && zy < 15) {
                *at_++ = static_cast<std::uint8_t>(zx << 4 | zy);
            } else {
                *at_++ = wide_change;
                varint(zx);
                varint(zy);
            }
            dx = ex;
            dy = ey;
        }
    }
    std::size_t offset() const { return static_cast<std::size_t>(at_ - bytes_.data()); }

private:
    Bytes& bytes_;
    std::uint8_t* at_;
};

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

// The position of a stretch farthest from the line through its ends (from its first end, where the ends
// meet), and that distance.
struct Farthest {
    std::uint32_t at;
    double distance;
};
Farthest farthest_from_chord(const double* xy, std::uint32_t first, std::uint32_t last, const double* a,
                             const double* b) {
    const double ax = a[0], ay = a[1], dx = b[0] - ax, dy = b[1] - ay;
    const double length = dx * dx + dy * dy;
    double best = -1;
    std::uint32_t at = first + 1;
    if (length > 0) {
        // The cross product is the distance times the chord's length.
        for (std::uint32_t i = first + 1; i < last; ++i) {
            const double across = (xy[2 * i] - ax) * dy - (xy[2 * i + 1] - ay) * dx;
            if (across * across > best) best = across * across, at = i;
        }
        return {at, std::sqrt(best / length)};
    }
    for (std::uint32_t i = first + 1; i < last; ++i) {
        const double px = xy[2 * i] - ax, py = xy[2 * i + 1] - ay;
        if (px * px + py * py > best) best = px * px + py * py, at = i;
    }
    return {at, std::sqrt(best)};
}

// The tolerance the finest candidate level simplifies at, in quanta: half its grid.
constexpr float finest_reach = static_cast<float>(1 << (candidate_shifts[1] - 1));

// Ranges longer than this are split at their middle rather than at their farthest position, which bounds
// the work of a ring of n positions by n log n plus n times this, however it runs.
constexpr std::uint32_t farthest_split_within = 256;

// Each position's tolerance for a ring of `count` positions (closed from its last to its first): the first
// is always kept; the one farthest from it splits the ring in two, and each range between kept positions is
// split at a position of its own, which is kept at tolerances below the range's greatest distance from the
// line through its ends (and below its splitter's, so that what a range keeps lies within what the ranges
// round it keep).
// The positions come as doubles, from the ring's first, which hold quanta exactly.
void find_tolerances(const double* xy, std::uint32_t count, float* tolerance, std::vector<ToleranceRange>& ranges) {
    if (count == 0) return;
    tolerance[0] = std::numeric_limits<float>::infinity();
    if (count == 1) return;
    std::uint32_t farthest = 1;
    double farthest_distance = -1;
    for (std::uint32_t i = 1; i < count; ++i) {
        const double d = xy[2 * i] * xy[2 * i] + xy[2 * i + 1] * xy[2 * i + 1];
        if (d > farthest_distance) farthest_distance = d, farthest = i;
    }
    tolerance[farthest] = static_cast<float>(std::sqrt(farthest_distance));
    // `count` stands for the first position again.
    ranges.assign({{0, farthest, tolerance[farthest]}, {farthest, count, tolerance[farthest]}});
    while (!ranges.empty()) {
        const ToleranceRange range = ranges.back();
        ranges.pop_back();
        if (range.last - range.first < 2) continue;
        const Farthest farthest_from = farthest_from_chord(xy, range.first, range.last, xy + 2 * range.first,
                                                           xy + 2 * (range.last == count ? 0 : range.last));
        const float greatest = std::min(range.cap, static_cast<float>(farthest_from.distance));
        // A stretch that even the finest level drops whole: splitting it further would change nothing.
        if (greatest <= finest_reach) {
            std::fill(tolerance + range.first + 1, tolerance + range.last, greatest);
            continue;
        }
        const std::uint32_t split = range.last - range.first > farthest_split_within
                                        ? range.first + (range.last - range.first) / 2
                                        : farthest_from.at;
        tolerance[split] = greatest;
        ranges.push_back({range.first, split, tolerance[split]});
        ranges.push_back({split, range.last, tolerance[split]});
    }
}

// The tolerance each candidate level simplifies at: half its grid, in quanta.
const auto candidate_reaches = [] {
    std::array<double, candidate_shifts.size()> reaches{};
    for (std::size_t c = 0; c < reaches.size(); ++c) reaches[c] = std::ldexp(1.0, candidate_shifts[c] - 1);
    return reaches;
}();
double candidate_reach(std::size_t candidate) { return candidate_reaches[candidate]; }

// The first candidate that drops a position of the given tolerance (candidate_shifts.size() for none). The
// candidates' reaches grow fourfold, so the tolerance's bits come within a step of the answer.
std::size_t first_dropping(float tolerance) {
    std::size_t c = 1;
    if (tolerance >= 1 && tolerance < 0x1p62f) {
        const auto bits = static_cast<std::size_t>(std::bit_width(static_cast<std::uint64_t>(tolerance)));
        c = std::clamp<std::size_t>(bits / 2, 1, candidate_shifts.size());
    }
    while (c > 1 && !(tolerance > candidate_reach(c - 1))) --c;
    while (c < candidate_shifts.size() && tolerance > candidate_reach(c)) ++c;
    return c;
}

// The larger side of a ring's box, in quanta.
std::int64_t extent_of(const std::int64_t* xy, std::size_t count) {
    std::int64_t min_x = xy[0], max_x = xy[0], min_y = xy[1], max_y = xy[1];
    for (std::size_t i = 1; i < count; ++i) {
        min_x = std::min(min_x, xy[2 * i]);
        max_x = std::max(max_x, xy[2 * i]);
        min_y = std::min(min_y, xy[2 * i + 1]);
        max_y = std::max(max_y, xy[2 * i + 1]);
    }
    return std::max(max_x - min_x, max_y - min_y);
}

}  // namespace

std::uint8_t* Bytes::make_room(std::size_t more) {
    if (capacity_ - size_ < more) reallocate(std::max(size_ + more, 2 * capacity_));
    return bytes_.get() + size_;
}

void Bytes::shrink_to_fit() {
    if (capacity_ != size_) reallocate(size_);
}

void Bytes::reallocate(std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> moved(capacity > 0 ? new std::uint8_t[capacity] : nullptr);
    if (size_ > 0) std::memcpy(moved.get(), bytes_.get(), size_);
    bytes_ = std::move(moved);
    capacity_ = capacity;
}

Box LevelBuilder::add(const CompactPolygon& polygon, std::uint64_t number) {
    if (!std::all_of(polygon.xy.begin(), polygon.xy.end(), displayable)) {
        throw Error("Polygon " + std::to_string(number) +
                    " has positions the preview can't show: not numbers, or beyond 10^12 units.");
    }
    // Rounded half away from zero, as llround does, without its call.
    const auto quanta = [](double value) {
        const double scaled = value * (1 << quantum_bits);
        return static_cast<std::int64_t>(scaled + (scaled >= 0 ? 0.5 : -0.5));
    };
    Box box;
    const std::size_t first_ring = ring_ends_.size();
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
            box.add(positions[i], positions[i + 1]);
            xy_.push_back(quanta(positions[i]));
            xy_.push_back(quanta(positions[i + 1]));
        }
        const double area = signed_area(positions);
        const bool reversed = exterior ? area < 0 : area > 0;
        ring_ends_.push_back(xy_.size() / 2);
        ring_flags_.push_back(static_cast<std::uint8_t>((exterior ? 0 : ring_hole) | (reversed ? ring_reversed : 0)));
    }
    polygon_ends_.push_back(ring_ends_.size());
    boxes_.push_back(FloatBox::around(box));
    tolerance_.resize(xy_.size() / 2);
    for (std::size_t ring = first_ring; ring < ring_ends_.size(); ++ring) count_ring(ring);
    return box;
}

void LevelBuilder::reserve(std::size_t positions, std::size_t polygons) {
    xy_.reserve(2 * positions);
    tolerance_.reserve(positions);
    polygon_ends_.reserve(polygons);
    boxes_.reserve(polygons);
}

void LevelBuilder::count_ring(std::size_t ring) {
    const std::size_t begin = ring == 0 ? 0 : ring_ends_[ring - 1];
    const auto count = static_cast<std::uint32_t>(ring_ends_[ring] - begin);
    const std::int64_t* xy = xy_.data() + 2 * begin;
    float* tolerance = tolerance_.data() + begin;
    ring_doubles_.resize(2 * count);
    for (std::size_t i = 0; i < 2 * count; i += 2) {
        ring_doubles_[i] = static_cast<double>(xy[i] - xy[0]);
        ring_doubles_[i + 1] = static_cast<double>(xy[i + 1] - xy[1]);
    }
    find_tolerances(ring_doubles_.data(), count, tolerance, ranges_);
    // What the ring keeps at each candidate: the first position, and those whose tolerance exceeds the
    // candidate's; but a dot, or nothing, once its box fits in a grid cell.
    std::array<std::uint64_t, candidate_shifts.size() + 1> dropped_from{};
    for (std::uint32_t i = 1; i < count; ++i) ++dropped_from[first_dropping(tolerance[i])];
    const std::int64_t extent = extents_.emplace_back(extent_of(xy, count));
    const bool hole = (ring_flags_[ring] & ring_hole) != 0;
    std::uint64_t kept = count;
    counts_[0] += count;
    for (std::size_t c = 1; c < candidate_shifts.size(); ++c) {
        kept -= dropped_from[c];
        const bool dot = extent < (std::int64_t{1} << candidate_shifts[c]);
        counts_[c] += dot ? (hole ? 0 : 1) : kept;
    }
}

void LevelBuilder::positions_at(std::size_t ring, int shift, std::vector<std::int64_t>& out) const {
    const std::size_t begin = ring == 0 ? 0 : ring_ends_[ring - 1];
    const std::size_t count = ring_ends_[ring] - begin;
    const std::int64_t* xy = xy_.data() + 2 * begin;
    const float* tolerance = tolerance_.data() + begin;
    const double reach = std::ldexp(1.0, shift - 1);
    const bool dot = extents_[ring] < (std::int64_t{1} << shift);
    out.clear();
    for (std::size_t i = 0; i < (dot ? 1 : count); ++i) {
        if (i > 0 && !(tolerance[i] > reach)) continue;
        const std::int64_t x = xy[2 * i] >> shift, y = xy[2 * i + 1] >> shift;
        if (!out.empty() && out[out.size() - 2] == x && out.back() == y) continue;
        out.push_back(x);
        out.push_back(y);
    }
    if (out.size() > 2 && out[out.size() - 2] == out[0] && out.back() == out[1]) out.resize(out.size() - 2);
    if (out.size() == 2 && (ring_flags_[ring] & ring_hole) != 0) out.clear();
}

void LevelBuilder::encode(std::size_t polygon, Level& level) {
    level.offsets.push_back(static_cast<std::uint32_t>(level.bytes.size()));
    const std::size_t first_ring = polygon == 0 ? 0 : polygon_ends_[polygon - 1];
    const std::size_t end_ring = polygon_ends_[polygon];
    const std::size_t first_position = first_ring == 0 ? 0 : ring_ends_[first_ring - 1];
    const std::size_t positions = (end_ring == 0 ? 0 : ring_ends_[end_ring - 1]) - first_position;
    // A ring left out at the level (a hole smaller than its grid) still counts, with no positions.
    const std::uint64_t ring_count = end_ring - first_ring;
    // At most two variable-length numbers and an escape byte a position.
    ByteWriter bytes(level.bytes, 10 + 30 * ring_count + 21 * positions);
    bytes.varint(ring_count);
    const FloatBox& box = boxes_[polygon];
    std::int64_t cursor_x = ring_count > 0 ? anchor_of(box.min_x, level.shift) : 0;
    std::int64_t cursor_y = ring_count > 0 ? anchor_of(box.min_y, level.shift) : 0;
    for (std::size_t ring = first_ring; ring < end_ring; ++ring) {
        // The full detail keeps every position as it is.
        const std::size_t begin = ring == 0 ? 0 : ring_ends_[ring - 1];
        std::span<const std::int64_t> xy(xy_.data() + 2 * begin, 2 * (ring_ends_[ring] - begin));
        if (level.shift > 0) {
            positions_at(ring, level.shift, ring_positions_);
            xy = ring_positions_;
        }
        const std::size_t count = xy.size() / 2;
        level.positions += count;
        const bool curved = shorter_curved(xy);
        bytes.varint((static_cast<std::uint64_t>(count) << 3) | ring_flags_[ring] | (curved ? ring_curved : 0));
        if (count == 0) continue;
        if (count < chunked_from) {
            bytes.difference(xy[0] - cursor_x);
            bytes.difference(xy[1] - cursor_y);
            cursor_x = xy[0];
            cursor_y = xy[1];
            bytes.run(xy, 1, count, curved);
            continue;
        }
        bytes.varint(level.chunks.size());
        for (std::size_t first = 0; first < count; first += chunk_positions) {
            const std::size_t last = std::min<std::size_t>(first + chunk_positions, count);
            Chunk& chunk = level.chunks.emplace_back();
            chunk.start_x = xy[2 * first];
            chunk.start_y = xy[2 * first + 1];
            chunk.offset = static_cast<std::uint32_t>(bytes.offset());
            Box around;
            for (std::size_t i = first; i <= last; ++i) {
                const std::size_t at = i == count ? 0 : i;
                around.add(level.working(xy[2 * at]), level.working(xy[2 * at + 1]));
            }
            chunk.box = FloatBox::around(around);
            bytes.run(xy, first + 1, last, curved);
        }
        level.chunks.emplace_back().offset = static_cast<std::uint32_t>(bytes.offset());
        cursor_x = xy[0];
        cursor_y = xy[1];
    }
    if (bytes.offset() > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("A polygon has too many positions for the preview to hold.");
    }
}

std::vector<Level> LevelBuilder::take_levels() {
    std::vector<Level> levels;
    levels.emplace_back(0);
    for (std::size_t c = 1, last = 0; c < candidate_shifts.size(); ++c) {
        if (counts_[c] * 5 > counts_[last] * 2 || counts_[c] == counts_[last]) continue;
        levels.emplace_back(candidate_shifts[c]);
        last = c;
    }
    for (Level& level : levels) {
        for (std::size_t polygon = 0; polygon < boxes_.size(); ++polygon) encode(polygon, level);
        level.bytes.shrink_to_fit();
        level.offsets.shrink_to_fit();
        level.chunks.shrink_to_fit();
    }
    return levels;
}

}  // namespace tarnquill::preview

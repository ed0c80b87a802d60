/*
 * Turns polygons and their facts into blocks that don't change once built, and answers box
 * queries, facts, rings and picks from them. Polygons added singly wait in the builder until they
 * fill a block; lists are cut into blocks that are built in parallel. Both ways end in append,
 * under the builder's mutex, which keeps the layer in the order of the adds. A polygon's number in
 * the layer is its block's first number plus its place in the block. A snapshot copies the layer
 * but shares its blocks, so later adds leave it as it was.
 */
#include "preview/display_layer.h"

#include "base/parallel.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace tarnquill::preview {
namespace {

// A block holds about this many positions, or this many polygons, whichever comes first; a polygon larger
// than a block gets one of its own.
constexpr std::size_t block_positions = std::size_t{1} << 16;
constexpr std::size_t block_polygons = 4096;

// Gives polygon i of a list as a compact polygon, made in the scratch one where it has to be made.
using CompactOf = std::function<const CompactPolygon&(std::size_t i, CompactPolygon& scratch)>;

// An absent count is stored as the marker value unknown and turned back by given_count, so that
// value can't stand for a real count.
std::uint32_t held_count(const std::optional<std::uint32_t>& count) { return count.value_or(PolygonRecord::unknown); }
std::optional<std::uint32_t> given_count(std::uint32_t count) {
    if (count == PolygonRecord::unknown) return std::nullopt;
    return count;
}

// Builds one block from polygons begin to end of the list. A polygon has the same place in the
// levels, the records and the index, so each round adds to all three, even for an empty polygon.
// The positions argument only sets how much room is reserved. Everything changed here is local, so
// several blocks can be built at once, provided polygon_of can be called from several threads.
std::shared_ptr<const Block> make_block(std::size_t begin, std::size_t end, std::size_t positions,
                                        const CompactOf& polygon_of, std::span<const PolygonFacts> facts) {
    auto block = std::make_shared<Block>();
    CompactPolygon scratch;
    LevelBuilder levels;
    levels.reserve(positions, end - begin);
    // Reason 0 is the empty text, for polygons that have pieces but no reason.
    block->reasons.emplace_back();
    std::unordered_map<std::string, std::uint32_t> reason_numbers{{std::string(), 0}};
    std::vector<FloatBox> boxes;
    boxes.reserve(end - begin);
    block->polygons.reserve(end - begin);
    for (std::size_t i = 0; i < end - begin; ++i) {
        const PolygonFacts& f = facts[begin + i];
        const Box box = levels.add(polygon_of(begin + i, scratch), f.number);
        PolygonRecord& record = block->polygons.emplace_back();
        record.box = FloatBox::around(box);
        record.number = f.number;
        record.vertices_before = held_count(f.vertices_before);
        record.vertices_after = held_count(f.vertices_after);
        record.status = f.status;
        // Most of a record is of fixed size; pieces and reasons go to a side list only where there
        // are some. The list grows in rising polygon order, which the binary search in
        // Layer::facts needs.
        if (f.pieces != 0 || !f.reason.empty()) {
            // The number offered is the place the text takes if it is new; a text already known
            // keeps its first number, so each is stored once per block.
            const auto [at, added] =
                reason_numbers.try_emplace(f.reason, static_cast<std::uint32_t>(block->reasons.size()));
            if (added) block->reasons.push_back(f.reason);
            block->rare.push_back({static_cast<std::uint32_t>(i), f.pieces, at->second});
        }
        if (!box.empty()) block->box.add(box);
        boxes.push_back(record.box);
    }
    block->levels = levels.take_levels();
    block->index = BoxIndex(boxes);
    block->rare.shrink_to_fit();
    return block;
}

// Cuts a list into blocks: the first polygon of each, then the list's end.
std::vector<std::size_t> block_bounds(std::span<const std::size_t> positions) {
    // With 40000, 30000, 70000 and 10 positions the bounds become 0, 1, 2, 3, 4: each further
    // polygon would take the block past 65536. A cut needs at least one polygon in the current
    // block, so no block is empty and an oversized polygon stands alone. An empty list gives the
    // single bound 0, hence no blocks.
    std::vector<std::size_t> bounds{0};
    std::size_t held = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i > bounds.back() && (held + positions[i] > block_positions || i - bounds.back() == block_polygons)) {
            bounds.push_back(i);
            held = 0;
        }
        held += positions[i];
    }
    if (!positions.empty()) bounds.push_back(positions.size());
    return bounds;
}

std::vector<std::shared_ptr<const Block>> make_blocks(std::span<const std::size_t> positions,
                                                      const CompactOf& polygon_of,
                                                      std::span<const PolygonFacts> facts) {
    if (facts.size() != positions.size()) throw std::invalid_argument("one facts entry is needed per polygon");
    const std::vector<std::size_t> bounds = block_bounds(positions);
    const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
    std::vector<std::size_t> weights(count);
    for (std::size_t b = 0; b < count; ++b) {
        // A polygon without positions still counts as one, so a block of such polygons doesn't
        // weigh nothing.
        for (std::size_t i = bounds[b]; i < bounds[b + 1]; ++i) weights[b] += std::max<std::size_t>(positions[i], 1);
    }
    std::vector<std::shared_ptr<const Block>> blocks(count);
    // Each task writes only its own slot, so no lock is needed and the blocks keep the list's
    // order whichever finishes first.
    parallel_for(weights, [&](std::size_t b) {
        blocks[b] = make_block(bounds[b], bounds[b + 1], weights[b], polygon_of, facts);
    });
    return blocks;
}

std::size_t geos_positions(const GEOSGeometry* g) {
    // GEOS reports a failure as -1, which must not turn into a huge unsigned count.
    return static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), g), 0));
}

// Whether a place lies within a ring and how near its outline passes, from the ring's positions in quanta.
class PlaceTest {
public:
    // The place and the tolerance in working units; the positions come in quanta.
    PlaceTest(double x, double y, double tolerance)
        : x_(x * (1 << quantum_bits)), y_(y * (1 << quantum_bits)), around_(Box{x, y, x, y}.grown(tolerance)) {}

    // Only the edge chain starts anew; inside_ carries on across rings, so a place in a hole is
    // crossed for outline and hole alike and ends up outside.
    void begin_ring(std::uint8_t, std::uint32_t) { first_ = true; }
    // Compares in working units, unlike the edges: a box that misses the square around the place
    // holds nothing within the tolerance.
    bool skips(const FloatBox& box) const { return !box.meets(around_); }
    void position(std::int64_t ix, std::int64_t iy) {
        const double px = static_cast<double>(ix), py = static_cast<double>(iy);
        if (first_) {
            first_x_ = px;
            first_y_ = py;
            first_ = false;
        } else {
            edge(last_x_, last_y_, px, py);
        }
        last_x_ = px;
        last_y_ = py;
    }
    // Closes the ring. If the last position already repeats the first, this edge has no length and
    // changes neither result.
    void end_ring() { edge(last_x_, last_y_, first_x_, first_y_); }

    bool inside() const { return inside_; }
    double distance() const { return std::sqrt(nearest_squared_); }

private:
    void edge(double ax, double ay, double bx, double by) {
        // An end exactly at the place's height counts as not above it, so a corner shared by two
        // edges isn't counted twice when the ring passes through. Level edges fail the first test,
        // which also keeps by - ay from being zero in the division.
        if ((ay > y_) != (by > y_) && x_ < ax + (y_ - ay) * (bx - ax) / (by - ay)) inside_ = !inside_;
        const double dx = bx - ax, dy = by - ay;
        const double length_squared = dx * dx + dy * dy;
        // The nearest point is held to the edge's ends. For the edge (0,0) to (10,0) and the place
        // (13,4), t is 1.3 and becomes 1, which gives the squared distance 9 + 16 = 25.
        const double t =
            length_squared > 0 ? std::clamp(((x_ - ax) * dx + (y_ - ay) * dy) / length_squared, 0.0, 1.0) : 0.0;
        const double ex = ax + t * dx - x_, ey = ay + t * dy - y_;
        nearest_squared_ = std::min(nearest_squared_, ex * ex + ey * ey);
    }

    // In quanta, as the positions are, whereas around_ stays in working units, as the boxes are.
    double x_, y_;
    Box around_;
    bool first_ = true;
    double first_x_ = 0, first_y_ = 0, last_x_ = 0, last_y_ = 0;
    bool inside_ = false;
    double nearest_squared_ = std::numeric_limits<double>::infinity();
};

// Collects the full detail's positions in working coordinates.
struct RingCollector {
    const Level& level;
    std::vector<Coords>& rings;
    void begin_ring(std::uint8_t, std::uint32_t count) { rings.emplace_back().reserve(2 * std::size_t{count}); }
    // Nothing may be left out here, since the rings are wanted whole.
    bool skips(const FloatBox&) const { return false; }
    void position(std::int64_t x, std::int64_t y) {
        rings.back().push_back(level.working(x));
        rings.back().push_back(level.working(y));
    }
    void end_ring() {}
};

}  // namespace

// Facts for a list without any of its own: 3 polygons from number 10 get 10, 11 and 12, and the
// other fields keep their defaults.
std::vector<PolygonFacts> numbered_facts(std::size_t count, std::uint64_t first_number) {
    std::vector<PolygonFacts> facts(count);
    for (std::size_t i = 0; i < count; ++i) facts[i].number = first_number + i;
    return facts;
}

const Level& Block::level_for(double units_per_pixel) const {
    // A level strays from the full detail by up to about its grid. Where a pixel is 2 units or less, the
    // run's 1 m tolerance spans half a pixel or more, and the level strays half a pixel at most; farther out
    // it may stray a pixel.
    const double most = units_per_pixel <= 2 ? units_per_pixel / 2 : units_per_pixel;
    // Goes from the coarsest level at the back to the finest at the front, so the first that fits
    // is the cheapest. At 2 units per pixel the grid may be at most 1, at 3 units at most 3; if
    // none fits, the full detail is used.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        if (level->grid <= most) return *level;
    }
    return levels.front();
}

// Counts capacities rather than sizes, since reserved room is held too.
std::size_t Block::memory_bytes() const {
    std::size_t bytes = sizeof(Block) + polygons.capacity() * sizeof(PolygonRecord) +
                        rare.capacity() * sizeof(RareFacts) + index.memory_bytes();
    for (const std::string& reason : reasons) bytes += sizeof(std::string) + reason.capacity();
    for (const Level& level : levels) {
        bytes += sizeof(Level) + level.bytes.capacity() + level.offsets.capacity() * sizeof(std::uint32_t) +
                 level.chunks.capacity() * sizeof(Chunk);
    }
    return bytes;
}

std::pair<const Block*, std::size_t> Layer::locate(std::size_t polygon) const {
    if (polygon >= size()) throw std::out_of_range("no such polygon in the layer");
    // Finds the first block that starts after the polygon; the one before holds it. With blocks
    // starting at 0, 100 and 250, polygon 100 is place 0 of the second. The range check above and
    // the first block's start at 0 keep the subtraction from going below zero.
    const auto after = std::upper_bound(first_of_block_.begin(), first_of_block_.end(), polygon);
    const auto b = static_cast<std::size_t>(after - first_of_block_.begin()) - 1;
    return {blocks_[b].get(), polygon - first_of_block_[b]};
}

std::vector<std::size_t> Layer::query(const Box& box) const {
    std::vector<std::size_t> found;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (!blocks_[b]->box.meets(box)) continue;
        blocks_[b]->query(box, [&](std::size_t i) { found.push_back(first_of_block_[b] + i); });
    }
    // Blocks report their hits in no set order; callers get rising layer numbers.
    std::sort(found.begin(), found.end());
    return found;
}

PolygonFacts Layer::facts(std::size_t polygon) const {
    const auto [block, i] = locate(polygon);
    const PolygonRecord& record = block->polygons[i];
    PolygonFacts facts{
        record.number, given_count(record.vertices_before), given_count(record.vertices_after), record.status, 0, {}};
    // A polygon missing from the side list had no pieces and no reason, which is what the facts
    // already say.
    const auto rare = std::lower_bound(block->rare.begin(), block->rare.end(), i,
                                       [](const RareFacts& r, std::size_t polygon) { return r.polygon < polygon; });
    if (rare != block->rare.end() && rare->polygon == i) {
        facts.pieces = rare->pieces;
        facts.reason = block->reasons[rare->reason];
    }
    return facts;
}

std::vector<Coords> Layer::rings(std::size_t polygon) const {
    const auto [block, i] = locate(polygon);
    std::vector<Coords> rings;
    RingCollector collector{block->levels.front(), rings};
    visit_polygon(block->levels.front(), i, block->polygons[i].box, collector);
    return rings;
}

// Finds the polygon at a place: one that contains it wins over one merely near it. Among those
// containing it the smallest box wins, so a small polygon can be picked on top of a large one;
// among the others the nearest within the tolerance wins. Equal ranks go to the lower number.
// Gives none when nothing is near enough.
std::optional<std::size_t> Layer::pick(double x, double y, double tolerance) const {
    const Box around = Box{x, y, x, y}.grown(tolerance);
    std::optional<std::size_t> best;
    bool best_inside = false;
    double best_rank = std::numeric_limits<double>::infinity();  // box area when inside, else distance
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const Block& block = *blocks_[b];
        if (!block.box.meets(around)) continue;
        const Level& detail = block.levels.front();
        block.query(around, [&](std::size_t i) {
            const PolygonRecord& record = block.polygons[i];
            PlaceTest test(x, y, tolerance);
            visit_polygon(detail, i, record.box, test);
            const Box box = record.box.exact();
            const bool inside = test.inside();
            const double rank = inside ? box.width() * box.height() : test.distance();
            // Areas and distances are never compared: an outside polygon leaves here once an
            // inside one is held, and an inside one replaces an outside one whatever its rank. The
            // distance is in quanta, so the tolerance is scaled to match.
            if (!inside && (best_inside || rank > tolerance * (1 << quantum_bits))) return;
            const std::size_t polygon = first_of_block_[b] + i;
            if (!best || (inside && !best_inside) || rank < best_rank || (rank == best_rank && polygon < *best)) {
                best = polygon;
                best_inside = inside;
                best_rank = rank;
            }
        });
    }
    return best;
}

// Blocks shared with other snapshots are counted in full here, so sums over several layers count
// them repeatedly.
std::size_t Layer::memory_bytes() const {
    std::size_t bytes = sizeof(Layer) + first_of_block_.capacity() * sizeof(std::size_t);
    for (const auto& block : blocks_) bytes += block->memory_bytes();
    return bytes;
}

// The conversion happens before the lock is taken, so other threads aren't held up by it.
void LayerBuilder::add(const GEOSGeometry* polygon, const PolygonFacts& facts) { add(compact_of(polygon), facts); }

void LayerBuilder::add(const CompactPolygon& polygon, const PolygonFacts& facts) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(polygon);
    pending_facts_.push_back(facts);
    pending_positions_ += polygon.xy.size() / 2;
    // Seals after the limit is reached, not before it is passed as block_bounds does: 60000
    // positions followed by 10000 make one block of 70000.
    if (pending_positions_ >= block_positions || pending_.size() >= block_polygons) seal_pending();
}

void LayerBuilder::add(std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) {
    std::vector<std::size_t> positions(polygons.size());
    std::uint64_t vertices = 0;
    for (std::size_t i = 0; i < polygons.size(); ++i) vertices += positions[i] = geos_positions(polygons[i].get());
    // Converts on demand into the scratch polygon of the block being built, so the whole list is
    // never held in compact form at once.
    const CompactOf polygon_of = [&](std::size_t i, CompactPolygon& scratch) -> const CompactPolygon& {
        compact_into(polygons[i].get(), scratch);
        return scratch;
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    // Polygons still waiting were added earlier and must come first in the layer. The lock is held
    // while the blocks are built, so no other add can get in between.
    seal_pending();
    append(make_blocks(positions, polygon_of, facts), facts, vertices);
}

void LayerBuilder::add(std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts) {
    std::vector<std::size_t> positions(polygons.size());
    std::uint64_t vertices = 0;
    for (std::size_t i = 0; i < polygons.size(); ++i) vertices += positions[i] = polygons[i].xy.size() / 2;
    // The polygons are compact already, so they are used in place and the scratch one stays
    // untouched.
    const CompactOf polygon_of = [&](std::size_t i, CompactPolygon&) -> const CompactPolygon& { return polygons[i]; };
    const std::lock_guard<std::mutex> lock(mutex_);
    seal_pending();
    append(make_blocks(positions, polygon_of, facts), facts, vertices);
}

std::shared_ptr<const Layer> LayerBuilder::snapshot() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Includes the polygons still waiting, even if they make a small block, so frequent snapshots
    // cost more and smaller blocks.
    seal_pending();
    return std::make_shared<const Layer>(layer_);
}

// The caller holds the mutex. The waiting facts are cleared only after append, which still reads
// them.
void LayerBuilder::seal_pending() {
    if (pending_.empty()) return;
    const CompactOf polygon_of = [&](std::size_t i, CompactPolygon&) -> const CompactPolygon& { return pending_[i]; };
    std::vector<std::shared_ptr<const Block>> blocks{
        make_block(0, pending_.size(), pending_positions_, polygon_of, pending_facts_)};
    append(std::move(blocks), pending_facts_, pending_positions_);
    pending_.clear();
    pending_facts_.clear();
    pending_positions_ = 0;
}

// The caller holds the mutex, and the facts are those of the blocks' polygons in the same order.
void LayerBuilder::append(std::vector<std::shared_ptr<const Block>> blocks, std::span<const PolygonFacts> facts,
                          std::uint64_t vertices) {
    LayerCounts& counts = layer_.counts_;
    for (const PolygonFacts& f : facts) {
        if (f.status == PolygonStatus::skipped) ++counts.skipped;
        if (f.status == PolygonStatus::over_limit) ++counts.over_limit;
        // Pieces of one polygon follow each other with the same number, so a run counts as one cut
        // polygon: cut pieces numbered 7, 7, 8 give 3 pieces and 2 cut. The last number is kept in
        // the layer, so a run split between two calls still counts once; a polygon that isn't cut
        // ends the run.
        if (f.status != PolygonStatus::cut) {
            layer_.last_cut_number_.reset();
            continue;
        }
        ++counts.pieces;
        if (layer_.last_cut_number_ != f.number) ++counts.cut;
        layer_.last_cut_number_ = f.number;
    }
    counts.vertices += vertices;
    for (auto& block : blocks) {
        // Taken before the count grows, so it is the number of the block's first polygon.
        layer_.first_of_block_.push_back(static_cast<std::size_t>(counts.polygons));
        counts.polygons += block->polygons.size();
        if (!block->box.empty()) layer_.bounds_.add(block->box);
        layer_.blocks_.push_back(std::move(block));
    }
}

}  // namespace tarnquill::preview

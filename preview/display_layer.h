#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "base/polygon_facts.h"
#include "preview/box.h"
#include "preview/box_index.h"
#include "preview/ring_codec.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A display copy of a list of polygons: compact, with coarser copies for views far out and an index of the
// polygons' boxes, for drawing and for naming the polygon under a click.
namespace tarnquill::preview {

// The facts the preview tells about a polygon besides its shape.
using tarnquill::PolygonFacts;
using tarnquill::PolygonStatus;

// Plain facts for `count` polygons numbered from first_number on, as for a list of a file's polygons.
std::vector<PolygonFacts> numbered_facts(std::size_t count, std::uint64_t first_number = 1);

struct LayerCounts {
    std::uint64_t polygons = 0;
    std::uint64_t vertices = 0;  // positions as given, every ring's closing position included
    std::uint64_t skipped = 0;
    std::uint64_t cut = 0;  // polygons cut; the pieces of one, which come one after the other, count once
    std::uint64_t pieces = 0;
    std::uint64_t over_limit = 0;
};

// One polygon's facts as the block keeps them.
struct PolygonRecord {
    static constexpr std::uint32_t unknown = static_cast<std::uint32_t>(-1);
    FloatBox box;
    std::uint64_t number = 0;
    std::uint32_t vertices_before = unknown;
    std::uint32_t vertices_after = unknown;
    PolygonStatus status = PolygonStatus::plain;
};
// The facts that few polygons have.
struct RareFacts {
    std::uint32_t polygon = 0;  // in the block
    std::uint32_t pieces = 0;
    std::uint32_t reason = 0;  // in Block::reasons
};

// Up to a few thousand polygons that came one after the other, made once and only read from then on, so
// that drawings read them on any thread while more are added.
struct Block {
    Box box;
    std::vector<PolygonRecord> polygons;
    std::vector<RareFacts> rare;       // by polygon
    std::vector<std::string> reasons;  // the first is empty
    BoxIndex index;
    // levels[0] is the full detail; then coarser ones, by increasing shift.
    std::vector<Level> levels;

    // The coarsest level whose grid is at most a pixel of the given size (half a pixel where pixels are 2 units
    // or less); the full detail when none is.
    const Level& level_for(double units_per_pixel) const;
    // Calls found(i) for every polygon i whose box meets the box.
    template <class Found>
    void query(const Box& around, Found&& found) const {
        index.query(
            around, [&](std::size_t i) -> const FloatBox& { return polygons[i].box; }, found);
    }
    std::size_t memory_bytes() const;
};

// A display copy as it stood when it was taken: it never changes.
class Layer {
public:
    const LayerCounts& counts() const { return counts_; }
    // Around every polygon; empty for a layer without positions.
    const Box& bounds() const { return bounds_; }
    std::size_t size() const { return static_cast<std::size_t>(counts_.polygons); }
    const std::vector<std::shared_ptr<const Block>>& blocks() const { return blocks_; }

    // The polygons (numbered from 0 in the order added) whose boxes meet the box, in increasing order.
    std::vector<std::size_t> query(const Box& box) const;
    PolygonFacts facts(std::size_t polygon) const;
    // The positions held for a polygon in working coordinates, ring by ring (exterior first, then its holes,
    // member after member), each ring without its closing position.
    std::vector<Coords> rings(std::size_t polygon) const;
    // The polygon at a place: the smallest that holds it, else the nearest whose outline passes within
    // tolerance (working units); none when neither.
    std::optional<std::size_t> pick(double x, double y, double tolerance) const;

    std::size_t memory_bytes() const;

private:
    friend class LayerBuilder;
    std::pair<const Block*, std::size_t> locate(std::size_t polygon) const;

    std::vector<std::shared_ptr<const Block>> blocks_;
    std::vector<std::size_t> first_of_block_;
    LayerCounts counts_;
    Box bounds_;
    std::optional<std::uint64_t> last_cut_number_;
};

// Builds a display copy while the polygons come, stretch after stretch. Adds may come from several threads:
// each is appended whole, in the order the calls take the builder, which keeps every call's own order.
// A span is encoded on the worker threads. Every position must be a number within 10^12 units, else the
// add fails with an Error naming the polygon and adds nothing. The facts must be as many as the polygons.
class LayerBuilder {
public:
    void add(const GEOSGeometry* polygon, const PolygonFacts& facts);
    void add(const CompactPolygon& polygon, const PolygonFacts& facts);
    void add(std::span<const Geometry> polygons, std::span<const PolygonFacts> facts);
    void add(std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts);

    // The copy as it stands, every polygon added so far in it.
    std::shared_ptr<const Layer> snapshot();

private:
    void seal_pending();
    void append(std::vector<std::shared_ptr<const Block>> blocks, std::span<const PolygonFacts> facts,
                std::uint64_t vertices);

    std::mutex mutex_;
    Layer layer_;
    // Single polygons wait here until they fill a block.
    std::vector<CompactPolygon> pending_;
    std::vector<PolygonFacts> pending_facts_;
    std::size_t pending_positions_ = 0;
};

}  // namespace tarnquill::preview

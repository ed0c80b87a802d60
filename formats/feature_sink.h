#pragma once

#include "base/geometry.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarnquill {

// A stretch of a file's features, in file order, as a reader hands it on: build(k) makes feature k's geometry
// as the file describes it, or null for a feature that describes none. Features are built later, on any
// thread, in any order, each once; build may throw.
struct FeatureBatch {
    // The work building and testing each feature takes, roughly; one entry per feature.
    std::vector<std::size_t> weights;
    std::function<Geometry(std::size_t k)> build;
};

// Where a reader puts what it reads. The reader decides nothing about the geometries: what is valid, and what
// their coordinates are, is decided by whoever reads.
class FeatureSink {
public:
    virtual ~FeatureSink() = default;
    // Takes the next batch; may wait while the ones before it are worked on.
    virtual void add(FeatureBatch batch) = 0;
    // The file's own description of its coordinate system (a Shapefile's .prj text), given before any batch.
    virtual void declare_coordinate_system(std::string definition) = 0;
};

// Readers hand batches of about this many positions on.
inline constexpr std::size_t feature_batch_positions = 1 << 17;

// The ring sets of an XML reader, one per polygon element in document order, handed to the sink a batch of
// positions at a time, each built into its polygon (polygon_of_ring_set). Sets go on only between polygon
// elements, so the slot of an open element stays its own. Without a sink (a piece of a document read on its
// own) it keeps every set until another takes them on.
class RingSetBatches {
public:
    explicit RingSetBatches(FeatureSink* sink) : sink_(sink) {}

    // A new, empty set at the start of a polygon element; returns its slot.
    std::size_t open_slot() {
        sets_.emplace_back();
        return sets_.size() - 1;
    }
    // The rings of an ended polygon element.
    void fill(std::size_t slot, RingSet rings);
    // With no polygon element open: hands the sets on once they hold a batch's worth of positions.
    void between_polygons();
    // Takes on the sets of the piece of the document that follows; returns the slot its first one gets.
    std::size_t append(RingSetBatches&& piece);
    // Hands on the rest.
    void finish() { hand_over(); }

private:
    void hand_over();

    FeatureSink* sink_;
    std::vector<RingSet> sets_;
    std::size_t positions_ = 0;
};

}  // namespace tarnquill

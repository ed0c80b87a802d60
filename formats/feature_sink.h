#pragma once

#include "base/geometry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnquill {

// Why a feature of a file reaches no output, or none when it does.
enum class Loss : std::uint8_t {
    none,
    no_polygon,              // it describes no polygon: an empty element, a null shape
    unreadable_coordinates,  // its coordinates can't be read as positions on a map
    invalid,                 // GEOS finds its polygon invalid
    unprojectable,           // its positions can't be projected into working coordinates
    unrepairable,            // repaired, it gives no polygon
};
inline constexpr std::size_t loss_kinds = 6;

// A feature as its reader builds it: the geometry the file describes, or none and why.
struct BuiltFeature {
    Geometry geometry;
    Loss loss = Loss::none;
};

// A stretch of a file's features, in file order, as a reader hands it on: build(k) makes feature k as the file
// describes it. Features are built later, on any thread, in any order, each once; build may throw.
struct FeatureBatch {
    // The work building and testing each feature takes, roughly; one entry per feature.
    std::vector<std::size_t> weights;
    std::function<BuiltFeature(std::size_t k)> build;
    // Each feature's number as the user finds it in the file (a GeoPackage's feature ids); where there are
    // none, the features are numbered on from the last batch's, from 1.
    std::vector<std::uint64_t> numbers;
};

// The features of a file that reach no output, by why: how many, and the numbers of the first few in file order.
class FeatureLosses {
public:
    static constexpr std::size_t numbers_kept = 5;
    struct Kind {
        std::int64_t count = 0;
        std::vector<std::uint64_t> first_numbers;
    };

    // Notes one more feature of that kind; features are noted in file order.
    void note(Loss loss, std::uint64_t number) {
        Kind& kind = kinds_[static_cast<std::size_t>(loss)];
        ++kind.count;
        if (kind.first_numbers.size() < numbers_kept) kind.first_numbers.push_back(number);
    }
    const Kind& of(Loss loss) const { return kinds_[static_cast<std::size_t>(loss)]; }
    bool any() const {
        for (std::size_t k = 1; k < loss_kinds; ++k) {
            if (kinds_[k].count > 0) return true;
        }
        return false;
    }

private:
    std::array<Kind, loss_kinds> kinds_;
};

// What a reader is told beyond the path, for formats that hold several layers.
struct ReaderSettings {
    // The layers (a GeoPackage's tables) to read, in this order; all of them where empty.
    std::vector<std::string> layers;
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

// The feature a ring set as read gives: its polygon (polygon_of_ring_set); for a set without rings, no polygon,
// or coordinates that can't be read where the reader could read none of them; for positions beyond the workable
// range, coordinates that can't be read.
BuiltFeature feature_of_ring_set(const RingSet& rings, bool unreadable_coordinates = false);

// The ring sets of an XML reader, one per polygon element in document order, handed to the sink a batch of
// positions at a time, each built into its feature (feature_of_ring_set). Sets go on only between polygon
// elements, so the slot of an open element stays its own. Without a sink (a piece of a document read on its
// own) it keeps every set until another takes them on.
class RingSetBatches {
public:
    explicit RingSetBatches(FeatureSink* sink) : sink_(sink) {}

    // A new, empty set at the start of a polygon element; returns its slot.
    std::size_t open_slot() {
        sets_.emplace_back();
        unreadable_.push_back(0);
        return sets_.size() - 1;
    }
    // The rings of an ended polygon element; unreadable_coordinates where the reader skipped coordinates of it.
    void fill(std::size_t slot, RingSet rings, bool unreadable_coordinates = false);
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
    std::vector<char> unreadable_;
    std::size_t positions_ = 0;
};

}  // namespace tarnquill

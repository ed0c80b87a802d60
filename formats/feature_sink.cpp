/*
 * Gathers ring sets by slot and, once they hold a batch's worth of positions, moves them to the
 * sink as a batch whose features are built later. That hand-over restarts slots at 0, so a slot
 * must be filled before it.
 */
#include "formats/feature_sink.h"

#include <iterator>
#include <memory>
#include <utility>

namespace tarnquill {

BuiltFeature feature_of_ring_set(const RingSet& rings, bool unreadable_coordinates) {
    if (rings.empty()) return {nullptr, unreadable_coordinates ? Loss::unreadable_coordinates : Loss::no_polygon};
    Geometry polygon = polygon_of_ring_set(rings);
    if (!polygon) return {nullptr, Loss::unreadable_coordinates};
    return {std::move(polygon), Loss::none};
}

void RingSetBatches::fill(std::size_t slot, RingSet rings, bool unreadable_coordinates) {
    // Adds without subtracting, so filling a slot twice would count its positions twice.
    for (const Coords& ring : rings) positions_ += ring.size() / 2;
    sets_[slot] = std::move(rings);
    unreadable_[slot] = unreadable_coordinates ? 1 : 0;
}

void RingSetBatches::between_polygons() {
    if (positions_ >= feature_batch_positions) hand_over();
}

// The piece's slots shift by the returned value: after 3 sets here, its slot 2 becomes 5.
std::size_t RingSetBatches::append(RingSetBatches&& piece) {
    const std::size_t first = sets_.size();
    sets_.insert(sets_.end(), std::make_move_iterator(piece.sets_.begin()), std::make_move_iterator(piece.sets_.end()));
    unreadable_.insert(unreadable_.end(), piece.unreadable_.begin(), piece.unreadable_.end());
    positions_ += piece.positions_;
    piece.sets_.clear();
    piece.unreadable_.clear();
    piece.positions_ = 0;
    return first;
}

void RingSetBatches::hand_over() {
    if (sink_ == nullptr || sets_.empty()) return;
    FeatureBatch batch;
    batch.weights.resize(sets_.size());
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        for (const Coords& ring : sets_[i]) batch.weights[i] += ring.size() / 2;
        // Rings of 100 and 50 positions weigh 150 * 2 = 300.
        batch.weights[i] *= sets_[i].size();
    }
    // Each set goes as soon as its polygon is built, on the thread that builds it.
    batch.build = [sets = std::make_shared<std::vector<RingSet>>(std::move(sets_)),
                   unreadable = std::make_shared<std::vector<char>>(std::move(unreadable_))](std::size_t k) {
        // Moving the set out frees its rings once the feature is built, so a second build of the
        // same k would not find them.
        const RingSet rings = std::move((*sets)[k]);
        return feature_of_ring_set(rings, (*unreadable)[k] != 0);
    };
    sets_.clear();
    unreadable_.clear();
    positions_ = 0;
    sink_->add(std::move(batch));
}

}  // namespace tarnquill

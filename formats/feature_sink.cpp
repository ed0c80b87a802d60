#include "formats/feature_sink.h"

#include <iterator>
#include <memory>
#include <utility>

namespace tarnquill {

void RingSetBatches::fill(std::size_t slot, RingSet rings) {
    for (const Coords& ring : rings) positions_ += ring.size() / 2;
    sets_[slot] = std::move(rings);
}

void RingSetBatches::between_polygons() {
    if (positions_ >= feature_batch_positions) hand_over();
}

std::size_t RingSetBatches::append(RingSetBatches&& piece) {
    const std::size_t first = sets_.size();
    sets_.insert(sets_.end(), std::make_move_iterator(piece.sets_.begin()), std::make_move_iterator(piece.sets_.end()));
    positions_ += piece.positions_;
    piece.sets_.clear();
    piece.positions_ = 0;
    return first;
}

void RingSetBatches::hand_over() {
    if (sink_ == nullptr || sets_.empty()) return;
    FeatureBatch batch;
    batch.weights.resize(sets_.size());
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        for (const Coords& ring : sets_[i]) batch.weights[i] += ring.size() / 2;
        batch.weights[i] *= sets_[i].size();
    }
    // Each set goes as soon as its polygon is built, on the thread that builds it.
    batch.build = [sets = std::make_shared<std::vector<RingSet>>(std::move(sets_))](std::size_t k) {
        const RingSet rings = std::move((*sets)[k]);
        return polygon_of_ring_set(rings);
    };
    sets_.clear();
    positions_ = 0;
    sink_->add(std::move(batch));
}

}  // namespace tarnquill

#pragma once

#include "preview/box.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarnquill::preview {

// A packed R-tree over a fixed list of boxes: the boxes sorted along a Hilbert curve of their centres, then
// grouped sixteen at a time, level above level, up to one root. Built once; asks which boxes meet a box. The
// boxes themselves stay with their owner, which hands them to each query.
class BoxIndex {
public:
    BoxIndex() = default;
    explicit BoxIndex(std::span<const FloatBox> boxes);

    // Calls found(i) for every box i that meets `box`, in no particular order; box_of(i) gives box i, as the
    // index was built from.
    template <class BoxOf, class Found>
    void query(const Box& box, BoxOf&& box_of, Found&& found) const;

    std::size_t memory_bytes() const;

private:
    static constexpr std::size_t fan_out = 16;
    std::vector<std::uint32_t> items_;  // the boxes' numbers in curve order
    // Level 0 holds one box around each group of fan_out items, each level above one per group below it.
    std::vector<std::vector<FloatBox>> levels_;
};

template <class BoxOf, class Found>
void BoxIndex::query(const Box& box, BoxOf&& box_of, Found&& found) const {
    if (levels_.empty()) return;
    // Depth first with a stack of (level, node): at most fan_out entries wait per level, so the stack's size
    // is bounded by the tree's height. Level -1 stands for the items.
    struct Entry {
        std::ptrdiff_t level;
        std::size_t node;
    };
    std::vector<Entry> stack{{static_cast<std::ptrdiff_t>(levels_.size()) - 1, 0}};
    while (!stack.empty()) {
        const Entry entry = stack.back();
        stack.pop_back();
        if (entry.level < 0) {
            const std::size_t item = items_[entry.node];
            if (box_of(item).meets(box)) found(item);
            continue;
        }
        const FloatBox& node = levels_[static_cast<std::size_t>(entry.level)][entry.node];
        if (!node.meets(box)) continue;
        // A node wholly inside holds nothing that misses the box: its items, one stretch of the curve, all come.
        if (node.within(box)) {
            std::size_t span = fan_out;
            for (std::ptrdiff_t level = 0; level < entry.level; ++level) span *= fan_out;
            for (std::size_t i = entry.node * span; i < std::min(items_.size(), (entry.node + 1) * span); ++i) {
                found(static_cast<std::size_t>(items_[i]));
            }
            continue;
        }
        const std::size_t below =
            entry.level == 0 ? items_.size() : levels_[static_cast<std::size_t>(entry.level) - 1].size();
        const std::size_t first = entry.node * fan_out;
        for (std::size_t child = first; child < std::min(below, first + fan_out); ++child) {
            stack.push_back({entry.level - 1, child});
        }
    }
}

}  // namespace tarnquill::preview

/*
 * Packs a fixed list of boxes into a tree whose nodes each cover up to sixteen neighbours along a
 * Hilbert curve. The constructor sorts the boxes by where their centres fall on the curve, keeps
 * only their numbers in that order, and builds the levels from the bottom up. Children are found
 * by position alone: node n covers places 16n to 16n + 15 of what lies below, so neither the items
 * nor a level may be reordered afterwards.
 */
#include "preview/box_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace tarnquill::preview {
namespace {

// The distance along a Hilbert curve of order 16 of the cell (x, y), each in [0, 65536).
std::uint32_t hilbert_distance(std::uint32_t x, std::uint32_t y) {
    std::uint32_t distance = 0;
    for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
        const std::uint32_t rx = (x & s) != 0 ? 1 : 0;
        const std::uint32_t ry = (y & s) != 0 ? 1 : 0;
        // Quadrants (0,0), (0,1), (1,1), (1,0) count as 0, 1, 2, 3; the largest possible sum is
        // 2^32 - 1, which still fits.
        distance += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = s - 1 - (x & (s - 1));
                y = s - 1 - (y & (s - 1));
            }
            std::swap(x, y);
        }
    }
    return distance;
}

FloatBox around_all(std::span<const FloatBox> boxes) {
    FloatBox all = boxes.front();
    for (const FloatBox& b : boxes) {
        all.min_x = std::min(all.min_x, b.min_x);
        all.min_y = std::min(all.min_y, b.min_y);
        all.max_x = std::max(all.max_x, b.max_x);
        all.max_y = std::max(all.max_y, b.max_y);
    }
    return all;
}

}  // namespace

BoxIndex::BoxIndex(std::span<const FloatBox> boxes) {
    if (boxes.empty()) return;
    const Box all = around_all(boxes).exact();
    // A flat extent gets scale 0, so all centres share cell 0 on that axis and nothing is divided
    // by zero.
    const double scale_x = all.width() > 0 ? 65535 / all.width() : 0;
    const double scale_y = all.height() > 0 ? 65535 / all.height() : 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box b = boxes[i].exact();
        // An empty box (a polygon without rings) has no centre; it never meets anything anyway.
        const auto cell = [](double offset, double scale) {
            const double at = offset * scale;
            return std::isfinite(at) ? static_cast<std::uint32_t>(std::clamp(at, 0.0, 65535.0)) : 0u;
        };
        const double centre_x = (b.min_x + b.max_x) / 2 - all.min_x;
        const double centre_y = (b.min_y + b.max_y) / 2 - all.min_y;
        order[i] = {hilbert_distance(cell(centre_x, scale_x), cell(centre_y, scale_y)), static_cast<std::uint32_t>(i)};
    }
    // Equal distances are ordered by box number, which keeps the result deterministic.
    std::sort(order.begin(), order.end());

    items_.resize(boxes.size());
    std::vector<FloatBox> sorted(boxes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        items_[i] = order[i].second;
        sorted[i] = boxes[order[i].second];
    }
    // Runs at least once, so even a single box gets a root; 100 boxes give levels of 7 and 1
    // nodes.
    do {
        const std::vector<FloatBox>& below = levels_.empty() ? sorted : levels_.back();
        std::vector<FloatBox> above((below.size() + fan_out - 1) / fan_out);
        for (std::size_t node = 0; node < above.size(); ++node) {
            const std::size_t first = node * fan_out;
            above[node] = around_all(std::span(below).subspan(first, std::min(fan_out, below.size() - first)));
        }
        levels_.push_back(std::move(above));
    } while (levels_.back().size() > 1);
}

std::size_t BoxIndex::memory_bytes() const {
    std::size_t bytes = items_.capacity() * sizeof(std::uint32_t);
    for (const std::vector<FloatBox>& level : levels_) bytes += level.capacity() * sizeof(FloatBox);
    return bytes;
}

}  // namespace tarnquill::preview

#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnquill::preview {

// An axis-aligned box in working coordinates; empty (min above max) until something is added.
struct Box {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();

    bool empty() const { return !(min_x <= max_x && min_y <= max_y); }
    double width() const { return max_x - min_x; }
    double height() const { return max_y - min_y; }
    void add(double x, double y) {
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    void add(const Box& other) {
        min_x = std::min(min_x, other.min_x);
        min_y = std::min(min_y, other.min_y);
        max_x = std::max(max_x, other.max_x);
        max_y = std::max(max_y, other.max_y);
    }
    Box grown(double margin) const { return {min_x - margin, min_y - margin, max_x + margin, max_y + margin}; }
    bool meets(const Box& other) const {
        return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y && other.min_y <= max_y;
    }
    bool contains(double x, double y) const { return min_x <= x && x <= max_x && min_y <= y && y <= max_y; }
};

// A box held in floats, rounded outwards so that it still holds everything its exact box holds: the index
// keeps many of them, and culling only needs to be sure.
struct FloatBox {
    float min_x, min_y, max_x, max_y;

    static FloatBox around(const Box& box) { return {down(box.min_x), down(box.min_y), up(box.max_x), up(box.max_y)}; }
    Box exact() const { return {min_x, min_y, max_x, max_y}; }
    bool meets(const Box& other) const {
        return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y && other.min_y <= max_y;
    }
    bool within(const Box& other) const {
        return other.min_x <= min_x && max_x <= other.max_x && other.min_y <= min_y && max_y <= other.max_y;
    }

private:
    static float down(double value) {
        const float f = static_cast<float>(value);
        return f > value ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
    }
    static float up(double value) {
        const float f = static_cast<float>(value);
        return f < value ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
    }
};

}  // namespace tarnquill::preview

#include "preview/mask_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnquill::preview {
namespace {

// floor() without the library's call, which x86-64's baseline instructions need, for values a frame's size
// or so (the callers clamp them first).
int floor_of(double value) {
    const int truncated = static_cast<int>(value);
    return truncated - (value < truncated ? 1 : 0);
}

// The first row (or column) whose centre lies at or beyond y, within a frame of `size` or just outside it.
int first_row_from(double y, int size) { return -floor_of(-(std::clamp(y, -2.0, size + 2.0) - 0.5)); }

// Cuts the line to the box by Liang and Barsky's method; false when nothing of it lies inside.
bool clip(QPointF& a, QPointF& b, double min_x, double min_y, double max_x, double max_y) {
    double t0 = 0, t1 = 1;
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const auto edge = [&](double p, double q) {
        if (p == 0) return q >= 0;
        const double t = q / p;
        if (p < 0) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
        return true;
    };
    if (!edge(-dx, a.x() - min_x) || !edge(dx, max_x - a.x()) || !edge(-dy, a.y() - min_y) ||
        !edge(dy, max_y - a.y())) {
        return false;
    }
    const QPointF start = a;
    a = QPointF(start.x() + t0 * dx, start.y() + t0 * dy);
    b = QPointF(start.x() + t1 * dx, start.y() + t1 * dy);
    return true;
}

void cover(Mask& mask, int x, int y, int amount) {
    if (x < 0 || y < 0 || x >= mask.width || y >= mask.height) return;
    std::uint8_t& pixel = mask.row(y)[x];
    pixel = std::max(pixel, static_cast<std::uint8_t>(amount));
}

bool inside(QPointF p, const Mask& mask) {
    return p.x() >= 0 && p.y() >= 0 && p.x() <= mask.width && p.y() <= mask.height;
}

}  // namespace

void RingFiller::add_edge(QPointF a, QPointF b, int direction) {
    if (a.y() == b.y()) return;
    if (a.y() > b.y()) {
        std::swap(a, b);
        direction = -direction;
    }
    // Wholly right of the frame, it is to the right of every pixel: no pixel's winding counts it.
    if (a.x() >= width_ && b.x() >= width_) return;
    const int first = std::max(first_row_from(a.y(), height_), 0);
    const int last = std::min(first_row_from(b.y(), height_) - 1, height_ - 1);
    if (first > last) return;
    double slope = (b.x() - a.x()) / (b.y() - a.y());
    double x = a.x() + (first + 0.5 - a.y()) * slope;
    // Wholly left of the frame, it counts for every pixel of its rows wherever it runs.
    if (a.x() < 0 && b.x() < 0) {
        x = -1;
        slope = 0;
    }
    edges_.push_back({x, slope, first, last, direction});
}

void RingFiller::add_ring(std::span<const QPointF> ring, bool reversed) {
    const int direction = reversed ? -1 : 1;
    for (std::size_t i = 0; i < ring.size(); ++i) add_edge(ring[i], ring[(i + 1) % ring.size()], direction);
}

void RingFiller::fill(Mask& mask) {
    // The edges by their first row, then row by row the crossings of the edges that reach it, by x.
    std::vector<std::uint32_t> starts(static_cast<std::size_t>(height_) + 1, 0);
    for (const Edge& edge : edges_) ++starts[static_cast<std::size_t>(edge.first_row) + 1];
    for (int row = 0; row < height_; ++row) starts[row + 1] += starts[row];
    std::vector<std::uint32_t> by_row(edges_.size());
    {
        std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
        for (std::uint32_t e = 0; e < edges_.size(); ++e) by_row[next[edges_[e].first_row]++] = e;
    }
    std::vector<std::uint32_t> active;
    struct Crossing {
        double x;
        int direction;
    };
    std::vector<Crossing> crossings;
    for (int row = 0; row < height_; ++row) {
        for (std::uint32_t k = starts[row]; k < starts[row + 1]; ++k) active.push_back(by_row[k]);
        if (active.empty()) continue;
        crossings.clear();
        for (const std::uint32_t e : active) {
            const Edge& edge = edges_[e];
            crossings.push_back({edge.x + (row - edge.first_row) * edge.slope, edge.direction});
        }
        std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        std::uint8_t* pixels = mask.row(row);
        const auto cover_span = [&](double from_x, double to_x) {
            const int from = std::max(first_row_from(from_x, width_), 0);
            const int to = std::min(first_row_from(to_x, width_), width_);
            if (from < to) std::memset(pixels + from, 255, static_cast<std::size_t>(to - from));
        };
        int winding = 0;
        double span_start = 0;
        for (const Crossing& crossing : crossings) {
            const int before = winding;
            winding += crossing.direction;
            if (before == 0 && winding != 0) span_start = crossing.x;
            if (before != 0 && winding == 0) cover_span(span_start, crossing.x);
        }
        // The edges that close it lie right of the frame.
        if (winding != 0) cover_span(span_start, width_);
        std::erase_if(active, [&](std::uint32_t e) { return edges_[e].last_row <= row; });
    }
    edges_.clear();
}

void draw_line(Mask& mask, QPointF a, QPointF b) {
    if (!(inside(a, mask) && inside(b, mask)) && !clip(a, b, -1, -1, mask.width + 1, mask.height + 1)) return;
    const bool steep = std::abs(b.y() - a.y()) > std::abs(b.x() - a.x());
    double x0 = a.x(), y0 = a.y(), x1 = b.x(), y1 = b.y();
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const double gradient = x1 > x0 ? (y1 - y0) / (x1 - x0) : 0;
    // Every pixel column (row, when steep) whose centre the line spans, shared by the two pixels nearest the
    // line there; a line shorter than a pixel still marks the pixel it lies in.
    const int size = steep ? mask.height : mask.width;
    int first = first_row_from(x0, size), last = first_row_from(x1, size) - 1;
    if (first > last) first = last = floor_of((x0 + x1) / 2);
    for (int column = first; column <= last; ++column) {
        const double y = y0 + (column + 0.5 - x0) * gradient - 0.5;
        const int below = floor_of(std::clamp(y, -2.0, (steep ? mask.width : mask.height) + 2.0));
        const int share = static_cast<int>((y - below) * 255 + 0.5);
        if (steep) {
            cover(mask, below, column, 255 - share);
            cover(mask, below + 1, column, share);
        } else {
            cover(mask, column, below, 255 - share);
            cover(mask, column, below + 1, share);
        }
    }
}

void draw_ring(Mask& mask, std::span<const QPointF> ring) {
    for (std::size_t i = 0; i < ring.size(); ++i) draw_line(mask, ring[i], ring[(i + 1) % ring.size()]);
}

void draw_dot(Mask& mask, int x, int y, int size) {
    const int from = std::max(x - size / 2, 0), to = std::min(x - size / 2 + size, mask.width);
    for (int row = std::max(y - size / 2, 0); row < std::min(y - size / 2 + size, mask.height); ++row) {
        std::uint8_t* pixels = mask.row(row);
        for (int column = from; column < to; ++column) pixels[column] = 255;
    }
}

}  // namespace tarnquill::preview

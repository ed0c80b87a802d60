#pragma once

#include <QPointF>

#include <cstdint>
#include <span>
#include <vector>

// The layers' bulk drawing, into one byte a pixel of coverage: Qt's painter takes about a microsecond an
// edge on paths of tens of thousands of short edges, and a view holds hundreds of thousands of them. Here a
// fill costs a few tens of nanoseconds an edge, a line about as much; the masks then tint the picture.
namespace tarnquill::preview {

struct Mask {
    Mask() = default;
    Mask(int width, int height) : width(width), height(height), coverage(std::size_t(width) * height) {}
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage;  // row after row; 255 is fully covered

    std::uint8_t* row(int y) { return coverage.data() + std::size_t(y) * width; }
    const std::uint8_t* row(int y) const { return coverage.data() + std::size_t(y) * width; }
};

// Fills rings by the nonzero winding rule, without antialiasing: a pixel is covered when its centre is. Rings
// are collected first, then filled at once, so that overlapping rings of one layer cover once and a hole
// (running the other way) stays open.
class RingFiller {
public:
    explicit RingFiller(int width, int height) : width_(width), height_(height) {}
    // A ring, closed from its last position to its first; reversed counts it the other way round.
    void add_ring(std::span<const QPointF> ring, bool reversed);
    // Sets the covered pixels of the mask and forgets the rings.
    void fill(Mask& mask);

private:
    struct Edge {
        double x;      // at the centre of its first row
        double slope;  // x per row
        int first_row, last_row;
        int direction;
    };
    void add_edge(QPointF a, QPointF b, int direction);

    int width_, height_;
    std::vector<Edge> edges_;
};

// An antialiased line one pixel wide from a to b (Wu's method), covering what it crosses as much as it
// crosses it; coverage that a pixel already has stays where it is higher.
void draw_line(Mask& mask, QPointF a, QPointF b);
// The outline of a ring, closed from its last position to its first.
void draw_ring(Mask& mask, std::span<const QPointF> ring);
// A square of size pixels, fully covered, about a pixel.
void draw_dot(Mask& mask, int x, int y, int size);

}  // namespace tarnquill::preview

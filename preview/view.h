#pragma once

#include "preview/box.h"

#include <QPointF>

#include <cstdint>

// What the map shows: a centre, a zoom and a size in pixels, and how its pixels sit on the working
// coordinates.
namespace tarnquill::preview {

// Zooms go in steps of a quarter of a doubling, so that a view's scale is one of a fixed set and tiles drawn
// at a scale serve again when the view comes back to it.
inline constexpr int zoom_steps_per_doubling = 4;
// 1/8 unit a pixel at the finest (see ring_codec.h); the coarsest shows the displayable range in a pixel.
inline constexpr int finest_zoom = -3 * zoom_steps_per_doubling;
inline constexpr int coarsest_zoom = 40 * zoom_steps_per_doubling;
double units_per_pixel_at(int zoom);

struct View {
    double centre_x = 0;
    double centre_y = 0;
    int zoom = 0;
    int width = 0;
    int height = 0;

    double units_per_pixel() const { return units_per_pixel_at(zoom); }
    // The view's top left pixel on the grid of the working coordinates' pixels at its zoom, on which pixel
    // (i, j) covers x from i to i + 1 pixels and y from -j - 1 to -j pixels.
    std::int64_t left() const;
    std::int64_t top() const;
    // A place in the view's pixels and the working coordinates, both ways.
    QPointF working_of(QPointF pixel) const;
    QPointF pixel_of(QPointF working) const;
    bool operator==(const View&) const = default;
};

// The view of the given size that shows the whole box as large as it fits, at its centre.
View fitted_view(const Box& box, int width, int height);
// Zoomed in (positive steps) or out about a pixel, which keeps showing the same place; within the zooms.
View zoomed_about(const View& view, int steps, QPointF pixel);
// Moved by a drag of the given pixels: what was under the pointer stays under it.
View dragged(const View& view, QPointF pixels);

}  // namespace tarnquill::preview

/*
 * Converts between a view's pixels and working coordinates, and makes new views by fitting,
 * zooming and dragging. All three place the centre through with_centre, which bounds it. left and
 * top round to whole pixels, and both conversions build on them, so that they agree with each
 * other and with the tile grid.
 */
#include "preview/view.h"

#include "preview/ring_codec.h"

#include <algorithm>
#include <cmath>

namespace tarnquill::preview {
namespace {

// A centre further out than the displayable range shows nothing; keeping it within bounds keeps the pixel
// grid's numbers small.
double within_range(double value) {
    // std::clamp would let NaN through.
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, -2 * displayable_coordinate, 2 * displayable_coordinate);
}

View with_centre(View view, double x, double y) {
    view.centre_x = within_range(x);
    view.centre_y = within_range(y);
    return view;
}

}  // namespace

// Zoom 4 gives 2 units a pixel, zoom -12 gives 1/8; the division must be in doubles, or the
// quarter steps would be lost.
double units_per_pixel_at(int zoom) { return std::exp2(static_cast<double>(zoom) / zoom_steps_per_doubling); }

std::int64_t View::left() const { return std::llround(centre_x / units_per_pixel() - width / 2.0); }
std::int64_t View::top() const { return std::llround(-centre_y / units_per_pixel() - height / 2.0); }

QPointF View::working_of(QPointF pixel) const {
    const double u = units_per_pixel();
    return {(static_cast<double>(left()) + pixel.x()) * u, -(static_cast<double>(top()) + pixel.y()) * u};
}

QPointF View::pixel_of(QPointF working) const {
    const double u = units_per_pixel();
    return {working.x() / u - static_cast<double>(left()), -working.y() / u - static_cast<double>(top())};
}

View fitted_view(const Box& box, int width, int height) {
    View view;
    view.width = width;
    view.height = height;
    if (box.empty() || width <= 0 || height <= 0) return view;
    // A little room around the data.
    const double needed = std::max(box.width() / (0.95 * width), box.height() / (0.95 * height));
    view.zoom = finest_zoom;
    // A box that is a single point needs 0, whose logarithm is infinite; it stays at the finest
    // zoom.
    if (needed > 0 && std::isfinite(needed)) {
        // Rounding up takes the coarser scale, so the box fits: 3 units a pixel gives 6.34, so
        // zoom 7. The 1e-9 keeps rounding noise from pushing an exact step one further.
        const int zoom = static_cast<int>(std::ceil(std::log2(needed) * zoom_steps_per_doubling - 1e-9));
        view.zoom = std::clamp(zoom, finest_zoom, coarsest_zoom);
    }
    return with_centre(view, (box.min_x + box.max_x) / 2, (box.min_y + box.max_y) / 2);
}

View zoomed_about(const View& view, int steps, QPointF pixel) {
    const QPointF held = view.working_of(pixel);
    View zoomed = view;
    zoomed.zoom = std::clamp(view.zoom - steps, finest_zoom, coarsest_zoom);
    // The centre moves so that `held` stays under the pixel.
    const double u = zoomed.units_per_pixel();
    return with_centre(zoomed, held.x() - (pixel.x() - view.width / 2.0) * u,
                       held.y() + (pixel.y() - view.height / 2.0) * u);
}

View dragged(const View& view, QPointF pixels) {
    const double u = view.units_per_pixel();
    // Dragging right moves the centre left; y has the other sign because pixels count downwards.
    return with_centre(view, view.centre_x - pixels.x() * u, view.centre_y + pixels.y() * u);
}

}  // namespace tarnquill::preview

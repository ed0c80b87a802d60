/*
 * Turns the polygons of display copies into pixels in two passes: coverage masks and highlight
 * paths first, colour afterwards. For each block that meets the frame, draw_layer picks a level
 * and hands its rings to a RingDrawer, which writes outlines into the mask at once but collects
 * fills until finish(). compose then blends the masks straight into the image's pixels, and
 * paint_highlights draws the collected paths and dots with a QPainter. draw_frame runs these steps
 * in that order for a whole scene. A stop request ends a layer early with false, and its drawing
 * is then only partly made.
 */
#include "preview/frame_drawing.h"

#include <cmath>
#include <cstring>

namespace tarnquill::preview {
namespace {

// Beyond the frame by this many pixels a polygon can't touch it: a highlight's width and its antialiasing,
// and what a level's snapping may move a position.
constexpr double cull_margin_pixels = 3;

// Turns the positions of a polygon at a level into rings in the frame's pixels and draws them as its status
// asks.
class RingDrawer {
public:
    // Keeps references to the frame, the drawing and the stop token, so all three must outlive the
    // drawer. The margin is turned from pixels into working units: at 10 units per pixel the
    // region reaches 30 units beyond the frame on each side.
    RingDrawer(const Frame& frame, LayerDrawing& drawing, const std::stop_token& stop)
        : frame_(frame),
          region_(frame.box().grown(cull_margin_pixels * frame.units_per_pixel)),
          drawing_(drawing),
          filler_(frame.width, frame.height),
          stop_(stop) {}

    const Box& region() const { return region_; }
    bool stopped() const { return stopped_; }

    // For the polygons of one level, then for each polygon.
    void use_level(const Level& level) {
        // Folds the whole mapping into one factor and two offsets, so that each position costs a
        // multiplication and an addition per axis. Must run before any position of the level
        // arrives, since blocks may use different grids.
        scale_ = level.grid / frame_.units_per_pixel;
        // A coarser level's positions are moved half a grid step up both working axes. With grid
        // 4, 8 units per pixel and left 80, scale is 0.5 and half 0.25, so x = 21 lands at 21 *
        // 0.5 + 0.25 - 10 = 0.75 pixels.
        const double half = level.shift > 0 ? 0.5 * scale_ : 0.0;
        offset_x_ = half - frame_.left / frame_.units_per_pixel;
        offset_y_ = frame_.top / frame_.units_per_pixel - half;
    }
    void start(PolygonStatus status) { status_ = status; }

    void begin_ring(std::uint8_t flags, std::uint32_t count) {
        ring_.clear();
        ring_.reserve(count);
        reversed_ = (flags & ring_reversed) != 0;
    }
    // Once a stop is seen, stopped_ stays set and every later box is skipped too; draw_layer reads
    // it after the visit to tell a stop from ordinary culling.
    bool skips(const FloatBox& box) {
        if (stop_.stop_requested()) stopped_ = true;
        return stopped_ || !box.meets(region_);
    }
    void position(std::int64_t x, std::int64_t y) {
        ring_.emplace_back(static_cast<double>(x) * scale_ + offset_x_, offset_y_ - static_cast<double>(y) * scale_);
    }
    // Sends the ring to the masks, the highlights or both: a plain polygon goes to the masks only,
    // a skipped one to the highlights only, any other status to both.
    void end_ring() {
        const bool plain_too = status_ != PolygonStatus::skipped;
        const bool highlighted = status_ != PolygonStatus::plain;
        if (ring_.size() == 1) {
            // floor rather than a bare cast, which rounds towards zero: a dot at -0.5 belongs to
            // pixel -1, not to pixel 0 at the frame's edge.
            const QPoint dot(static_cast<int>(std::floor(ring_[0].x())), static_cast<int>(std::floor(ring_[0].y())));
            if (plain_too) draw_dot(drawing_.outline, dot.x(), dot.y(), dot_size);
            if (highlighted) drawing_.highlighted_dots[highlight_index(status_)].push_back(dot);
            return;
        }
        if (plain_too) {
            filler_.add_ring(ring_, reversed_);
            draw_ring(drawing_.outline, ring_);
        }
        if (highlighted) {
            // The ring's direction isn't passed on here: a QPainterPath fills by the odd-even rule
            // by default, which keeps a hole inside its exterior open either way round.
            QPainterPath& path = drawing_.highlighted[highlight_index(status_)];
            path.moveTo(ring_.front());
            for (std::size_t i = 1; i < ring_.size(); ++i) path.lineTo(ring_[i]);
            path.closeSubpath();
        }
    }

    // Called once, after the last block, so that overlapping polygons from different blocks still
    // count as one fill. After a stop it isn't reached and the fill mask stays as it was.
    void finish() { filler_.fill(drawing_.fill); }

private:
    const Frame& frame_;
    const Box region_;
    LayerDrawing& drawing_;
    RingFiller filler_;
    const std::stop_token& stop_;
    bool stopped_ = false;
    double scale_ = 1, offset_x_ = 0, offset_y_ = 0;
    PolygonStatus status_ = PolygonStatus::plain;
    bool reversed_ = false;
    std::vector<QPointF> ring_;
};

// The colour of a layer's channel over what is there, by the given coverage out of 255.
inline std::uint32_t tinted(std::uint32_t pixel, std::uint32_t colour, std::uint32_t coverage) {
    // Divides by 255 with rounding, using shifts only. For under 255, over 0 and coverage 128,
    // mixed is 255 * 127 + 128 = 32513, and (32513 + 127) >> 8 gives 127. Coverage must not exceed
    // 255, or the subtraction wraps.
    const auto channel = [&](int shift) {
        const std::uint32_t under = (pixel >> shift) & 0xff, over = (colour >> shift) & 0xff;
        const std::uint32_t mixed = under * (255 - coverage) + over * coverage + 128;
        return ((mixed + (mixed >> 8)) >> 8) << shift;
    };
    return 0xff000000u | channel(16) | channel(8) | channel(0);
}

}  // namespace

bool draw_layer(const Layer& layer, const Frame& frame, const std::stop_token& stop, LayerDrawing& drawing) {
    RingDrawer drawer(frame, drawing, stop);
    std::vector<std::size_t> found;
    for (const auto& block : layer.blocks()) {
        if (!block->box.meets(drawer.region())) continue;
        const Level& level = block->level_for(frame.units_per_pixel);
        drawer.use_level(level);
        found.clear();
        block->query(drawer.region(), [&](std::size_t i) { found.push_back(i); });
        for (const std::size_t i : found) {
            if (stop.stop_requested()) return false;
            const PolygonRecord& record = block->polygons[i];
            // The status has to be set before the visit, because end_ring reads it for every ring
            // of the polygon.
            drawer.start(record.status);
            visit_polygon(level, i, record.box, drawer);
            if (drawer.stopped()) return false;
        }
    }
    drawer.finish();
    return true;
}

void compose(QImage& image, int top, const std::array<const LayerDrawing*, layer_count>& layers) {
    const auto fill_coverage = static_cast<std::uint32_t>(std::lround(fill_opacity * 255));
    for (const LayerKind kind : drawing_order) {
        const LayerDrawing* drawing = layers[index_of(kind)];
        if (drawing == nullptr) continue;
        const std::uint32_t colour = layer_colour(kind).rgb();
        const int width = drawing->fill.width;
        // A fill lies over stretches of one colour: the last pixel tinted serves the next alike.
        std::uint32_t last_under = 0, last_filled = tinted(0, colour, fill_coverage);
        for (int y = 0; y < drawing->fill.height; ++y) {
            auto* pixels = reinterpret_cast<std::uint32_t*>(image.scanLine(top + y));
            const std::uint8_t* fill = drawing->fill.row(y);
            const std::uint8_t* outline = drawing->outline.row(y);
            for (int x = 0; x < width; ++x) {
                // Most of a layer's masks are empty: eight pixels at a time pass over them.
                if (x % 8 == 0 && x + 8 <= width) {
                    std::uint64_t covered_fill, covered_outline;
                    std::memcpy(&covered_fill, fill + x, 8);
                    std::memcpy(&covered_outline, outline + x, 8);
                    if ((covered_fill | covered_outline) == 0) {
                        x += 7;
                        continue;
                    }
                }
                if (fill[x] != 0) {
                    if (pixels[x] != last_under) {
                        last_under = pixels[x];
                        last_filled = tinted(last_under, colour, fill_coverage);
                    }
                    pixels[x] = last_filled;
                }
                // Comes after the fill, so the outline blends over the pixel as already tinted.
                if (outline[x] != 0) pixels[x] = tinted(pixels[x], colour, outline[x]);
            }
        }
    }
}

void paint_highlights(QPainter& painter, const Frame& frame, const LayerDrawing& drawing) {
    // Qt's hatch patterns repeat every 8 pixels; anchored to the working coordinates' pixel grid, they run
    // on from frame to frame.
    const auto phase = [](double pixels) { return -std::fmod(pixels, 8.0); };
    painter.setBrushOrigin(
        QPointF(phase(frame.left / frame.units_per_pixel), phase(-frame.top / frame.units_per_pixel)));
    for (const PolygonStatus status : highlighted_statuses) {
        const std::size_t h = highlight_index(status);
        const QPen pen = highlight_pen(status);
        const QBrush brush = highlight_brush(status);
        if (!drawing.highlighted[h].isEmpty()) {
            if (brush.style() != Qt::NoBrush) painter.fillPath(drawing.highlighted[h], brush);
            painter.strokePath(drawing.highlighted[h], pen);
        }
        for (const QPoint& dot : drawing.highlighted_dots[h]) {
            // Twice dot_size on a side, so the highlight stays visible around the dot of dot_size
            // that the outline mask may hold.
            painter.fillRect(QRect(dot.x() - dot_size, dot.y() - dot_size, 2 * dot_size, 2 * dot_size), pen.color());
        }
    }
}

bool draw_frame(QImage& image, const Frame& frame, const Scene& scene, const std::stop_token& stop) {
    image.fill(background_colour());
    std::vector<LayerDrawing> drawings;
    // Needed for correctness, not just speed: shown keeps pointers to the elements, and a vector
    // that grew would move them and leave those pointers dangling.
    drawings.reserve(layer_count);
    std::array<const LayerDrawing*, layer_count> shown{};
    for (const LayerKind kind : all_layers) {
        const std::size_t k = index_of(kind);
        if (!scene.shown[k] || !scene.layers[k]) continue;
        LayerDrawing& drawing = drawings.emplace_back(frame.width, frame.height);
        if (!draw_layer(*scene.layers[k], frame, stop, drawing)) return false;
        shown[k] = &drawing;
    }
    compose(image, 0, shown);
    // Opened only once compose has finished writing to the pixels directly. Painting highlights in
    // a second loop over the layers keeps an upper layer's tint from covering a lower layer's
    // highlights.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const LayerKind kind : drawing_order) {
        if (shown[index_of(kind)] != nullptr) paint_highlights(painter, frame, *shown[index_of(kind)]);
    }
    // A stop that comes during compose or the highlights also gives false, though every step has
    // then run.
    return !stop.stop_requested();
}

}  // namespace tarnquill::preview

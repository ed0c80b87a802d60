#pragma once

#include "preview/display_layer.h"
#include "preview/mask_raster.h"
#include "preview/style.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPoint>

#include <array>
#include <memory>
#include <stop_token>
#include <vector>

// Drawing display copies into a raster frame: each layer's polygons that meet the frame, culled by the
// index, at the level of detail its scale asks for, into masks of what their fills and outlines cover; then
// the masks tint the background in the layers' order, and the highlights go on top. The window's tiles and
// the command line's pictures are both drawn with it.
namespace tarnquill::preview {

// A raster frame onto working coordinates: pixel (0, 0) has its top left corner at (left, top), and y grows
// upwards in working coordinates while rows go downwards.
struct Frame {
    double left = 0;
    double top = 0;
    double units_per_pixel = 1;
    int width = 0;
    int height = 0;

    Box box() const { return {left, top - height * units_per_pixel, left + width * units_per_pixel, top}; }
};

// What a drawing shows: a copy per layer (or none) and whether it is shown.
struct Scene {
    std::array<std::shared_ptr<const Layer>, layer_count> layers;
    std::array<bool, layer_count> shown{true, true, true};
};

// One layer drawn into a frame: what its fills and outlines cover (polygons smaller than a pixel as dots in
// the outlines), and its polygons of a status other than plain as paths for the painter.
struct LayerDrawing {
    LayerDrawing(int width, int height) : fill(width, height), outline(width, height) {}
    Mask fill;
    Mask outline;
    std::array<QPainterPath, highlighted_statuses.size()> highlighted;
    std::array<std::vector<QPoint>, highlighted_statuses.size()> highlighted_dots;
};

// Draws a layer's polygons that meet the frame; false, the drawing incomplete, when a stop was requested,
// which it looks at for every polygon and every chunk of a long ring.
bool draw_layer(const Layer& layer, const Frame& frame, const std::stop_token& stop, LayerDrawing& drawing);

// Tints rows top.. of the image (opaque, premultiplied ARGB, as wide as the masks) by the layers' masks, bottom
// layer first: fills at fill_opacity, outlines as far as they cover. A null layer is left out.
void compose(QImage& image, int top, const std::array<const LayerDrawing*, layer_count>& layers);
// A layer's highlights, on top of everything, with the hatching anchored to the frame's place.
void paint_highlights(QPainter& painter, const Frame& frame, const LayerDrawing& drawing);

// Draws the scene's shown layers into an image of the frame's size: the background, the layers, then the
// highlights. False when stopped, the image then incomplete.
bool draw_frame(QImage& image, const Frame& frame, const Scene& scene, const std::stop_token& stop);

}  // namespace tarnquill::preview

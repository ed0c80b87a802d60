#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "preview/display_layer.h"
#include "preview/frame_drawing.h"
#include "preview/style.h"

#include <QImage>
#include <QSize>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnquill::preview {

// A picture of a run drawn as its polygons pass, for the command line: each stretch is drawn at once and
// needn't be kept. The layers are held as the masks of what their fills and outlines cover, as the window's
// tiles draw them, so that a layer's overlapping polygons are filled once whichever stretches they came in,
// and finish() lays them out in the window's order and style, with the legend and a scale bar.
class Picture {
public:
    static constexpr QSize default_size{1600, 1000};

    // A picture of the extent (working coordinates) as large as it fits into the size, at its middle.
    explicit Picture(const Box& extent, QSize size = default_size);

    // Draws a stretch of a layer's polygons; the facts must be as many. Fails as LayerBuilder::add does.
    void add(LayerKind layer, std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts);
    void add(LayerKind layer, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts);
    // Draws a display copy made already.
    void add(LayerKind layer, const Layer& copy);

    // The picture with the layers drawn so far, the legend, and a scale bar in metres on the ground when the
    // ground metres per working unit at the extent's middle are given, else in working units. Text needs a
    // QGuiApplication: without one, it makes one for drawing without a display (Qt's offscreen platform),
    // which lives as long as the program, so call it from the program's main thread.
    QImage finish(std::optional<double> ground_metres_per_unit = std::nullopt) const;
    // Writes finish()'s picture as PNG, complete or not at all; fails with an Error naming the file.
    void save(const std::string& path, std::optional<double> ground_metres_per_unit = std::nullopt) const;

    const Frame& frame() const { return frame_; }

private:
    // A band of rows of the picture, drawn on a worker thread of its own.
    struct Band {
        Frame frame;
        std::vector<LayerDrawing> layers;  // one per layer kind
        QImage highlights;                 // transparent where there are none
    };

    Frame frame_;
    std::vector<Band> bands_;
    std::array<std::optional<LayerCounts>, layer_count> counts_;
};

}  // namespace tarnquill::preview

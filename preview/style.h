#pragma once

#include "preview/display_layer.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// How the preview looks, in the window and in pictures alike: colours from the Okabe-Ito palette, which
// stay apart for colour-blind eyes and read on a light background.
namespace tarnquill::preview {

enum class LayerKind { input, simplified, buffered };
inline constexpr std::size_t layer_count = 3;
inline constexpr std::array<LayerKind, layer_count> all_layers{LayerKind::input, LayerKind::simplified,
                                                               LayerKind::buffered};
// Bottom first: the buffers are the largest, the input's outline the one to compare against.
inline constexpr std::array<LayerKind, layer_count> drawing_order{LayerKind::buffered, LayerKind::simplified,
                                                                  LayerKind::input};
inline std::size_t index_of(LayerKind kind) { return static_cast<std::size_t>(kind); }

QString layer_name(LayerKind kind);  // "Input", "Simplified", "Buffered"

QColor background_colour();
// The outline colour: blue (#0072B2) for the input, bluish green (#009E73) simplified, orange (#E69F00)
// buffered. Fills take it at fill_opacity.
QColor layer_colour(LayerKind kind);
inline constexpr double fill_opacity = 0.25;

// Polygons of a status other than plain are drawn again on top of every layer: skipped ones hatched with a
// vermillion (#D55E00) outline; cut pieces with a reddish purple (#CC79A7) dashed outline; those over the
// vertex limit with a black dash-dot outline.
inline constexpr std::array<PolygonStatus, 3> highlighted_statuses{PolygonStatus::skipped, PolygonStatus::cut,
                                                                   PolygonStatus::over_limit};
inline std::size_t highlight_index(PolygonStatus status) { return static_cast<std::size_t>(status) - 1; }
QPen highlight_pen(PolygonStatus status);
QBrush highlight_brush(PolygonStatus status);
// Dots: polygons smaller than a pixel at the view's level of detail, drawn as squares of this many pixels.
inline constexpr int dot_size = 2;

// Thousands grouped with commas, as the window's summary writes counts: 4,355.
QString grouped(std::uint64_t count);

// The legend's lines: one per layer with its counts, one per highlight with its count.
struct LegendEntry {
    std::optional<LayerKind> layer;  // a layer's swatch, else a highlight's
    PolygonStatus status = PolygonStatus::plain;
    QString text;
};
std::vector<LegendEntry> legend_entries(const std::array<const LayerCounts*, layer_count>& counts);
// The size the legend takes, and the legend painted with its top left corner at `at`.
QSize legend_size(const std::vector<LegendEntry>& entries, const QFont& font);
void paint_legend(QPainter& painter, QPoint at, const std::vector<LegendEntry>& entries);

// A scale bar with its bottom left corner at `at`: a round length of at most max_pixels, in metres and
// kilometres on the ground when the ground metres per pixel are known, else in working units.
void paint_scale_bar(QPainter& painter, QPoint at, double units_per_pixel, std::optional<double> ground_metres_per_unit,
                     int max_pixels = 160);

}  // namespace tarnquill::preview

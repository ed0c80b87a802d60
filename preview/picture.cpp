/*
 * Draws polygons into a fixed frame that is split into horizontal bands, so that several threads
 * can work on one picture without locks. The constructor settles the scale and allocates the
 * bands. The add overloads meet in the one taking a Layer, which sums its counts, then draws it
 * into the bands in parallel. finish() only reads that state: it stacks the bands, lays the
 * highlights over the layers, then the legend and scale bar on top. save() writes the result.
 */
#include "preview/picture.h"

#include "base/error.h"
#include "base/parallel.h"

#include <QGuiApplication>
#include <QImageWriter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <new>
#include <stop_token>

namespace tarnquill::preview {
namespace {

constexpr int band_height = 100;

// Qt draws text only with a QGuiApplication; a program without a display gets one on the platform that
// draws into images alone.
void make_text_drawable() {
    if (QCoreApplication::instance() != nullptr) return;
    // Static, because Qt refers to argc and argv for as long as the application lives.
    static int argc = 3;
    static char program[] = "tarnquill", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {program, option, platform, nullptr};
    static const QGuiApplication application(argc, argv);
}

}  // namespace

Picture::Picture(const Box& extent, QSize size) {
    frame_.width = std::max(size.width(), 1);
    frame_.height = std::max(size.height(), 1);
    // The axis that needs more units a pixel decides, with 5% of each side left free: 3040 by 950
    // units in 1600 by 1000 pixels need 2 and 1, so 2.
    const double needed =
        extent.empty() ? 1 : std::max(extent.width() / (0.95 * frame_.width), extent.height() / (0.95 * frame_.height));
    // An extent of a single point needs 0, which would put everything on one pixel; that and
    // overflow fall back to 1.
    frame_.units_per_pixel = needed > 0 && std::isfinite(needed) ? needed : 1;
    const double middle_x = extent.empty() ? 0 : (extent.min_x + extent.max_x) / 2;
    const double middle_y = extent.empty() ? 0 : (extent.min_y + extent.max_y) / 2;
    frame_.left = middle_x - frame_.width / 2.0 * frame_.units_per_pixel;
    // Working y grows upwards, so the top edge has the largest y and lower bands subtract from it:
    // around 0 at one unit a pixel, 1000 rows start at 500 and the second band at 400.
    frame_.top = middle_y + frame_.height / 2.0 * frame_.units_per_pixel;
    for (int top = 0; top < frame_.height; top += band_height) {
        Band& band = bands_.emplace_back();
        band.frame = {frame_.left, frame_.top - top * frame_.units_per_pixel, frame_.units_per_pixel, frame_.width,
                      std::min(band_height, frame_.height - top)};
        for (std::size_t k = 0; k < layer_count; ++k) band.layers.emplace_back(band.frame.width, band.frame.height);
        band.highlights = QImage(band.frame.width, band.frame.height, QImage::Format_ARGB32_Premultiplied);
        if (band.highlights.isNull()) throw std::bad_alloc();
        // A new QImage's pixels are uninitialised.
        band.highlights.fill(Qt::transparent);
    }
}

void Picture::add(LayerKind layer, std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts) {
    LayerBuilder builder;
    builder.add(polygons, facts);
    // The counts and bands are touched only here, so a failure in the builder leaves the picture
    // as it was.
    add(layer, *builder.snapshot());
}

void Picture::add(LayerKind layer, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) {
    LayerBuilder builder;
    builder.add(polygons, facts);
    add(layer, *builder.snapshot());
}

void Picture::add(LayerKind layer, const Layer& copy) {
    const std::size_t k = index_of(layer);
    // Starts at zero or keeps the sum so far; holding a value also marks the layer as drawn for
    // finish().
    LayerCounts& counts = counts_[k].emplace(counts_[k].value_or(LayerCounts{}));
    const LayerCounts& added = copy.counts();
    counts.polygons += added.polygons;
    counts.vertices += added.vertices;
    counts.skipped += added.skipped;
    counts.cut += added.cut;
    counts.pieces += added.pieces;
    counts.over_limit += added.over_limit;

    const std::vector<std::size_t> weights(bands_.size(), 1);
    // Each call changes only band b.
    parallel_for(weights, [&](std::size_t b) {
        Band& band = bands_[b];
        LayerDrawing& drawing = band.layers[k];
        // A default stop_token never asks to stop, so the layer is drawn to its end.
        draw_layer(copy, band.frame, std::stop_token(), drawing);
        QPainter highlights(&band.highlights);
        highlights.setRenderHint(QPainter::Antialiasing);
        paint_highlights(highlights, band.frame, drawing);
        // Drawn: the next stretch brings its own.
        for (QPainterPath& path : drawing.highlighted) path.clear();
        for (std::vector<QPoint>& dots : drawing.highlighted_dots) dots.clear();
    });
}

QImage Picture::finish(std::optional<double> ground_metres_per_unit) const {
    make_text_drawable();
    QImage picture(frame_.width, frame_.height, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) throw std::bad_alloc();
    picture.fill(background_colour());
    int top = 0;
    for (const Band& band : bands_) {
        std::array<const LayerDrawing*, layer_count> drawn{};
        // Null stands for a layer that nothing was added to.
        for (std::size_t k = 0; k < layer_count; ++k) drawn[k] = counts_[k] ? &band.layers[k] : nullptr;
        compose(picture, top, drawn);
        top += band.frame.height;
    }
    QPainter painter(&picture);
    top = 0;
    for (const Band& band : bands_) {
        painter.drawImage(0, top, band.highlights);
        top += band.frame.height;
    }
    std::array<const LayerCounts*, layer_count> counts{};
    for (std::size_t k = 0; k < layer_count; ++k) counts[k] = counts_[k] ? &*counts_[k] : nullptr;
    painter.setRenderHint(QPainter::Antialiasing);
    paint_legend(painter, QPoint(12, 12), legend_entries(counts));
    paint_scale_bar(painter, QPoint(16, frame_.height - 16), frame_.units_per_pixel, ground_metres_per_unit);
    return picture;
}

void Picture::save(const std::string& path, std::optional<double> ground_metres_per_unit) const {
    const QImage picture = finish(ground_metres_per_unit);
    // Writes go to a temporary file that replaces the target only at commit(); a throw before that
    // leaves an existing file untouched.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) {
        throw Error("Cannot write \"" + path + "\": " + file.errorString().toStdString());
    }
    QImageWriter writer(&file, "png");
    if (!writer.write(picture)) {
        throw Error("Cannot write \"" + path + "\": " + writer.errorString().toStdString());
    }
    if (!file.commit()) throw Error("Cannot write \"" + path + "\": " + file.errorString().toStdString());
}

}  // namespace tarnquill::preview

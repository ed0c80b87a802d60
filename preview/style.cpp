/*
 * Supplies the colours, pens, texts and overlay painting that the map's layers, highlights, legend
 * and scale bar share. legend_entries turns the layers' counts into lines of text, legend_size
 * measures them in a font, and paint_legend calls legend_size with the painter's own font before
 * it draws each line beside its swatch. The scale bar works on its own, from the view's scale
 * alone. Nothing is kept between calls, and both public painting functions save the painter's
 * state and restore it.
 */
#include "preview/style.h"

#include <QFontMetrics>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace tarnquill::preview {
namespace {

constexpr int swatch_width = 26;
constexpr int swatch_height = 14;
constexpr int legend_padding = 8;
constexpr int legend_gap = 8;

// Changes the painter's pen and brush without restoring them, so the caller has to set its own
// again before it draws anything else.
void paint_swatch(QPainter& painter, const QRect& box, const LegendEntry& entry) {
    if (entry.layer) {
        QColor fill = layer_colour(*entry.layer);
        fill.setAlphaF(fill_opacity);
        painter.fillRect(box, fill);
        painter.setPen(QPen(layer_colour(*entry.layer), 0));
        // Without this the outline below would also fill the box with whatever brush the legend or
        // the entry before left set.
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(highlight_pen(entry.status));
        painter.setBrush(highlight_brush(entry.status));
    }
    // The inset leaves room for the highlights' pens, which are two pixels wide and straddle the
    // rectangle's edge by one pixel on each side.
    painter.drawRect(box.adjusted(1, 1, -1, -1));
}

// A round length near below `most`: 1, 2 or 5 times a power of ten.
double round_length(double most) {
    // `most` must be positive and finite, or the logarithm has no use. For 320 the power is 100:
    // 500 is too long, 200 fits and is returned.
    const double power = std::pow(10.0, std::floor(std::log10(most)));
    for (double step : {5.0, 2.0, 1.0}) {
        if (step * power <= most) return step * power;
    }
    // Step 1 normally fits, as the power is no greater than `most`; this covers a logarithm or
    // power that rounds upwards.
    return power;
}

}  // namespace

QString layer_name(LayerKind kind) {
    switch (kind) {
        case LayerKind::input: return QStringLiteral("Input");
        case LayerKind::simplified: return QStringLiteral("Simplified");
        case LayerKind::buffered: return QStringLiteral("Buffered");
    }
    return {};
}

QColor background_colour() { return QColor(0xfb, 0xfb, 0xf8); }

QColor layer_colour(LayerKind kind) {
    switch (kind) {
        case LayerKind::input: return QColor(0x00, 0x72, 0xb2);
        case LayerKind::simplified: return QColor(0x00, 0x9e, 0x73);
        case LayerKind::buffered: return QColor(0xe6, 0x9f, 0x00);
    }
    return {};
}

QPen highlight_pen(PolygonStatus status) {
    switch (status) {
        case PolygonStatus::skipped: return QPen(QColor(0xd5, 0x5e, 0x00), 2);
        case PolygonStatus::cut: return QPen(QColor(0xcc, 0x79, 0xa7), 2, Qt::DashLine);
        case PolygonStatus::over_limit: return QPen(QColor(0x00, 0x00, 0x00), 2, Qt::DashDotLine);
        case PolygonStatus::plain: break;
    }
    return QPen(Qt::NoPen);
}

QBrush highlight_brush(PolygonStatus status) {
    // Only skipped polygons are hatched; the other highlights are outlines alone, so the layers'
    // fills stay visible beneath them.
    if (status == PolygonStatus::skipped) return QBrush(QColor(0xd5, 0x5e, 0x00), Qt::BDiagPattern);
    return Qt::NoBrush;
}

// The fixed English locale keeps the commas whatever the user's system locale is.
QString grouped(std::uint64_t count) { return QLocale(QLocale::English).toString(static_cast<qulonglong>(count)); }

// `counts` is indexed by index_of, with null for a layer that isn't there. Such a layer gets no
// line, but the three highlight lines come in any case, even when every layer is null.
std::vector<LegendEntry> legend_entries(const std::array<const LayerCounts*, layer_count>& counts) {
    std::vector<LegendEntry> entries;
    LayerCounts all;
    for (LayerKind kind : all_layers) {
        const LayerCounts* layer = counts[index_of(kind)];
        if (layer == nullptr) continue;
        entries.push_back({kind, PolygonStatus::plain,
                           QStringLiteral("%1: %2 polygons, %3 vertices")
                               .arg(layer_name(kind), grouped(layer->polygons), grouped(layer->vertices))});
        // Highlights are totalled over the layers present: 2 skipped in one and 3 in another read
        // "Skipped: 5".
        all.skipped += layer->skipped;
        all.cut += layer->cut;
        all.pieces += layer->pieces;
        all.over_limit += layer->over_limit;
    }
    entries.push_back({std::nullopt, PolygonStatus::skipped, QStringLiteral("Skipped: %1").arg(grouped(all.skipped))});
    entries.push_back({std::nullopt, PolygonStatus::cut,
                       QStringLiteral("Cut: %1 (%2 pieces)").arg(grouped(all.cut), grouped(all.pieces))});
    entries.push_back({std::nullopt, PolygonStatus::over_limit,
                       QStringLiteral("Over the vertex limit: %1").arg(grouped(all.over_limit))});
    return entries;
}

// With a font 16 pixels high a line takes 20, so six entries make 2 * 8 + 6 * 20 = 136 pixels of
// height; the width is 50 pixels plus the longest text.
QSize legend_size(const std::vector<LegendEntry>& entries, const QFont& font) {
    const QFontMetrics metrics(font);
    const int line = std::max(metrics.height(), swatch_height) + 4;
    int text_width = 0;
    for (const LegendEntry& entry : entries) text_width = std::max(text_width, metrics.horizontalAdvance(entry.text));
    return {2 * legend_padding + swatch_width + legend_gap + text_width,
            2 * legend_padding + line * static_cast<int>(entries.size())};
}

void paint_legend(QPainter& painter, QPoint at, const std::vector<LegendEntry>& entries) {
    painter.save();
    // A caller that places the legend by legend_size must measure with the font set on this
    // painter, or the box comes out in another size.
    const QSize size = legend_size(entries, painter.font());
    painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 0));
    painter.setBrush(QColor(255, 255, 255, 230));
    // drawRect with a one-pixel pen covers one pixel more than the rectangle's size each way,
    // hence the -1.
    painter.drawRect(QRect(at, size).adjusted(0, 0, -1, -1));
    const QFontMetrics metrics(painter.font());
    // Must stay the same formula as in legend_size, or the rows no longer fill the box.
    const int line = std::max(metrics.height(), swatch_height) + 4;
    int y = at.y() + legend_padding;
    for (const LegendEntry& entry : entries) {
        const QRect swatch(at.x() + legend_padding, y + (line - swatch_height) / 2, swatch_width, swatch_height);
        paint_swatch(painter, swatch, entry);
        // paint_swatch left the entry's own pen set, which would colour the text.
        painter.setPen(Qt::black);
        painter.drawText(QRect(swatch.right() + legend_gap, y, size.width(), line), Qt::AlignVCenter | Qt::AlignLeft,
                         entry.text);
        y += line;
    }
    painter.restore();
}

void paint_scale_bar(QPainter& painter, QPoint at, double units_per_pixel, std::optional<double> ground_metres_per_unit,
                     int max_pixels) {
    const double per_pixel = units_per_pixel * ground_metres_per_unit.value_or(1.0);
    // Written as a negation so that NaN is turned away too; zero would break the logarithm and the
    // division below.
    if (!(per_pixel > 0) || !std::isfinite(per_pixel)) return;
    const double length = round_length(per_pixel * max_pixels);
    // At 2 m a pixel and 160 pixels at most, 320 m rounds down to 200 m, which makes a bar of 100
    // pixels.
    const int pixels = static_cast<int>(std::lround(length / per_pixel));
    QString label;
    if (!ground_metres_per_unit) {
        // Format 'g' drops trailing zeros, and with 6 digits it turns to exponents from 1,000,000
        // on.
        label = QStringLiteral("%1 units").arg(length, 0, 'g', 6);
    } else if (length >= 1000) {
        label = QStringLiteral("%1 km").arg(length / 1000, 0, 'g', 6);
    } else {
        label = QStringLiteral("%1 m").arg(length, 0, 'g', 6);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics metrics(painter.font());
    // A short bar can be narrower than its label, so the backing and the label's rectangle take
    // the wider of the two.
    const int width = std::max(pixels, metrics.horizontalAdvance(label));
    const QRect back(at.x() - 4, at.y() - metrics.height() - 14, width + 8, metrics.height() + 18);
    painter.fillRect(back, QColor(255, 255, 255, 200));
    painter.setPen(QPen(Qt::black, 2));
    const int bar_y = at.y() - 4;
    painter.drawLine(at.x(), bar_y, at.x() + pixels, bar_y);
    painter.drawLine(at.x(), bar_y - 5, at.x(), bar_y + 2);
    painter.drawLine(at.x() + pixels, bar_y - 5, at.x() + pixels, bar_y + 2);
    painter.drawText(QRect(at.x(), back.top() + 2, width, metrics.height()), Qt::AlignCenter, label);
    painter.restore();
}

}  // namespace tarnquill::preview

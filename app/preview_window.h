#pragma once

#include "preview/display_layer.h"
#include "preview/frame_drawing.h"
#include "preview/style.h"
#include "preview/tile_renderer.h"
#include "preview/view.h"

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarnquill {

// The map: paints the tiles drawn so far (where some are still missing, over the last complete picture,
// moved and scaled to the view), and takes drags, the wheel and the + and - keys while the tiles are drawn
// on other threads.
class MapCanvas : public QWidget {
    Q_OBJECT

public:
    explicit MapCanvas(QWidget* parent = nullptr);

    void set_scene(const preview::Scene& scene);
    const preview::View& view() const { return view_; }
    // The view at the canvas's own size.
    void set_view(const preview::View& view);
    // The view showing the box, once the canvas has a size: a fit asked for earlier waits for it.
    void fit(const preview::Box& box);
    // Zooms in (positive steps) or out about a place in the canvas's pixels.
    void zoom(int steps, QPointF about);
    // Whether every tile of the view is drawn (or its drawing failed).
    bool drawing_finished() const { return renderer_.finished(); }

    // Called with the working coordinates under the pointer as it moves, and of a click (a press and release
    // that didn't drag).
    std::function<void(QPointF working)> pointer_moved;
    std::function<void(QPointF working)> clicked;
    // Ground metres per working unit at a place, for the scale bar; in working units without it.
    std::function<std::optional<double>(QPointF working)> ground_metres_per_unit;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    preview::View view_;
    std::optional<preview::Box> waiting_fit_;
    // The last picture with every tile, and the view it shows.
    QImage last_complete_;
    preview::View last_complete_view_;
    bool dragging_ = false;
    bool dragged_ = false;
    QPointF drag_start_;
    preview::View drag_start_view_;
    int wheel_eighths_ = 0;
    // Last, so that its drawing threads end before anything they call back into goes.
    preview::TileRenderer renderer_;
};

// The preview of a run: the input, simplified and buffered layers on a map, each switchable, with a legend,
// the place under the pointer, a scale bar, and the facts of a clicked polygon. A window of its own that
// stays open beside the main window; layers may be set or replaced while it shows, and the view stays.
class PreviewWindow : public QWidget {
    Q_OBJECT

public:
    // Longitude and latitude (x, y) of a place in working coordinates; none where it has none.
    using LonLatOf = std::function<std::optional<QPointF>(QPointF working)>;
    // Metres on the ground per working unit at a place (cos(latitude) for Web Mercator); none where unknown.
    using GroundScaleAt = std::function<std::optional<double>(QPointF working)>;

    explicit PreviewWindow(QWidget* parent = nullptr);

    // Sets or replaces a layer, or takes it away with null. The first layer with positions is fitted into
    // the view; later ones keep the view.
    void set_layer(preview::LayerKind kind, std::shared_ptr<const preview::Layer> layer);
    // Without it the pointer's place is shown in working coordinates.
    void set_lon_lat(LonLatOf lon_lat);
    // Without it the scale bar measures working units.
    void set_ground_scale(GroundScaleAt ground_scale);
    // Fits the shown layers into the view (all layers when none is shown).
    void fit();

    MapCanvas& canvas() { return *canvas_; }

private:
    void update_scene();
    void show_pointer(QPointF working);
    void pick(QPointF working);

    std::array<std::shared_ptr<const preview::Layer>, preview::layer_count> layers_;
    std::array<QCheckBox*, preview::layer_count> checks_{};
    class LegendView* legend_;
    MapCanvas* canvas_;
    QPushButton* btn_fit;
    QLabel* lbl_picked;
    QLabel* lbl_cursor;
    LonLatOf lon_lat_;
    bool fitted_ = false;
};

}  // namespace tarnquill

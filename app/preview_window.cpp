/*
 * Shows map layers in a window where the view can be dragged, zoomed and clicked, beside a column
 * of switches, legend and readouts. A new layer or a toggled check box goes through update_scene,
 * which rebuilds the labels, the legend and the scene given to the canvas. Dragging, zooming,
 * fitting and resizing end in MapCanvas::set_view, so the renderer, the painting and the
 * conversion of pointer places work from the same view_. Tiles are drawn on other threads, which
 * only post a repaint to the canvas. The canvas reports moves and clicks through function members
 * that the window fills in its constructor.
 */
#include "app/preview_window.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

#include <cmath>
#include <exception>
#include <new>
#include <utility>

namespace tarnquill {
namespace {

using preview::LayerKind;

// A click that moves the pointer less than this is no drag.
constexpr double drag_threshold = 3;
// A click names a polygon whose outline passes within this many pixels.
constexpr double pick_pixels = 3;

// Hands the same pointer back, so a widget can be built and named inside a member initialiser.
template <class Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

QString check_text(LayerKind kind, const preview::Layer* layer) {
    if (layer == nullptr) return QStringLiteral("%1 (none yet)").arg(preview::layer_name(kind));
    return QStringLiteral("%1: %2 polygons, %3 vertices")
        .arg(preview::layer_name(kind), preview::grouped(layer->counts().polygons),
             preview::grouped(layer->counts().vertices));
}

// The sign becomes a letter: -12.5 with 'N' and 'S' gives "12.50000° S", and zero takes the
// positive letter.
QString angle_text(double degrees, char positive, char negative) {
    return QStringLiteral("%1° %2").arg(std::abs(degrees), 0, 'f', 5).arg(QChar(degrees < 0 ? negative : positive));
}

// What stopped a drawing, as the canvas shows it.
QString failure_text(const std::exception_ptr& failure) {
    // An exception_ptr can only be examined by throwing it again, so it must not be null here.
    // bad_alloc derives from std::exception and has to be caught first to get its own text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Not enough memory to draw the preview.");
    } catch (const std::exception& e) {
        return QStringLiteral("The preview could not be drawn: %1").arg(QString::fromUtf8(e.what()));
    }
}

QString picked_text(LayerKind kind, const preview::PolygonFacts& facts) {
    QString text = QStringLiteral("%1: polygon %2 of the file").arg(preview::layer_name(kind)).arg(facts.number);
    // The line appears as soon as one of the two counts is known; the other then reads "unknown".
    if (facts.vertices_before || facts.vertices_after) {
        const auto count = [](const std::optional<std::uint32_t>& vertices) {
            return vertices ? preview::grouped(*vertices) : QStringLiteral("unknown");
        };
        text += QStringLiteral("\nVertices: %1 before simplification, %2 after")
                    .arg(count(facts.vertices_before), count(facts.vertices_after));
    }
    switch (facts.status) {
        case preview::PolygonStatus::plain: text += QStringLiteral("\nNot cut"); break;
        case preview::PolygonStatus::skipped:
            text += QStringLiteral("\nSkipped: %1").arg(QString::fromStdString(facts.reason));
            break;
        case preview::PolygonStatus::cut:
            text += QStringLiteral("\nCut into %1 pieces at the vertex limit").arg(facts.pieces);
            break;
        case preview::PolygonStatus::over_limit: text += QStringLiteral("\nNot cut, over the vertex limit"); break;
    }
    return text;
}

}  // namespace

// The legend, painted as pictures paint theirs.
class LegendView : public QWidget {
public:
    explicit LegendView(QWidget* parent) : QWidget(parent) {}
    void set_entries(std::vector<preview::LegendEntry> entries) {
        entries_ = std::move(entries);
        // The size hint depends on the entries, so the layout has to ask for it again; update()
        // alone would repaint at the old size.
        updateGeometry();
        update();
    }
    QSize sizeHint() const override { return preview::legend_size(entries_, font()); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        preview::paint_legend(painter, QPoint(0, 0), entries_);
    }

private:
    std::vector<preview::LegendEntry> entries_;
};

MapCanvas::MapCanvas(QWidget* parent)
    : QWidget(parent), renderer_([this] {
          // From a drawing thread: the canvas paints on its own.
          QMetaObject::invokeMethod(
              this, [this] { update(); }, Qt::QueuedConnection);
      }) {
    // Without tracking, move events come only while a button is held, and pointer_moved would stay
    // silent during plain hovering.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background, so paintEvent must cover the whole widget; it does so
    // with a picture of the full size.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 150);
}

// The last complete picture is kept, so the former scene can stay on screen until the new tiles
// are ready.
void MapCanvas::set_scene(const preview::Scene& scene) {
    renderer_.set_scene(scene);
    update();
}

void MapCanvas::set_view(const preview::View& view) {
    // The caller's width and height are replaced by the widget's own. The renderer is given the
    // very view that paintEvent later asks tiles for.
    view_ = view;
    view_.width = width();
    view_.height = height();
    renderer_.show(view_);
    update();
}

void MapCanvas::fit(const preview::Box& box) {
    // Until it shows, the canvas has no size of its own yet.
    if (!isVisible()) {
        waiting_fit_ = box;
        return;
    }
    waiting_fit_.reset();
    set_view(preview::fitted_view(box, width(), height()));
}

void MapCanvas::zoom(int steps, QPointF about) {
    // No steps means no new view and no repaint, which is common while small wheel movements are
    // still adding up.
    if (steps != 0) set_view(preview::zoomed_about(view_, steps, about));
}

void MapCanvas::paintEvent(QPaintEvent*) {
    bool complete = false;
    const std::vector<preview::TileRenderer::PlacedTile> tiles = renderer_.ready_tiles(view_, complete);
    // Painted off screen first, so that a finished map can be kept for later repaints.
    QImage picture(size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(preview::background_colour());
    {
        // The block ends this painter before the picture is kept and drawn below.
        QPainter painter(&picture);
        if (!complete) {
            if (!last_complete_.isNull()) {
                // The last complete picture where it now lies, until the tiles cover it.
                const double scale = last_complete_view_.units_per_pixel() / view_.units_per_pixel();
                // Both corners are in pixels of their own view. If the old picture had 2 units per
                // pixel and the view now has 1, scale is 2; an old left of 100 becomes 200, and
                // with the view's left at 150 the picture starts at x = 50, twice as large.
                const QPointF corner(
                    static_cast<double>(last_complete_view_.left()) * scale - static_cast<double>(view_.left()),
                    static_cast<double>(last_complete_view_.top()) * scale - static_cast<double>(view_.top()));
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRectF(corner, QSizeF(last_complete_.size()) * scale), last_complete_);
            }
        }
        for (const auto& tile : tiles) painter.drawImage(tile.at, tile.image);
    }
    if (complete) {
        // Kept before the failure text and the scale bar are painted, so neither is moved or
        // stretched along with the map later.
        last_complete_ = picture;
        last_complete_view_ = view_;
    }
    QPainter painter(this);
    painter.drawImage(0, 0, picture);
    if (const std::exception_ptr failure = renderer_.failure()) {
        painter.setPen(QColor(0xd5, 0x5e, 0x00));
        painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap,
                         failure_text(failure));
    }
    // The ground scale may differ from place to place, so the bar holds for the centre of the
    // view.
    const QPointF centre(view_.centre_x, view_.centre_y);
    const std::optional<double> ground = ground_metres_per_unit ? ground_metres_per_unit(centre) : std::nullopt;
    painter.setRenderHint(QPainter::Antialiasing);
    preview::paint_scale_bar(painter, QPoint(14, height() - 12), view_.units_per_pixel(), ground);
}

void MapCanvas::showEvent(QShowEvent*) {
    if (waiting_fit_) fit(*waiting_fit_);
}

void MapCanvas::resizeEvent(QResizeEvent*) {
    if (waiting_fit_) {
        fit(*waiting_fit_);
    } else {
        // set_view puts in the new width and height itself, so passing the current view is enough
        // to follow the resize.
        set_view(view_);
    }
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    dragged_ = false;
    drag_start_ = event->position();
    drag_start_view_ = view_;
}

void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        const QPointF moved = event->position() - drag_start_;
        // A move of (2, 2) is about 2.83 pixels and still counts as a click; (3, 0) starts a drag.
        // The flag then stays set until the next press, so returning to the start doesn't turn the
        // drag back into a click.
        if (std::hypot(moved.x(), moved.y()) >= drag_threshold) dragged_ = true;
        // The offset is taken from the press and applied to the view of that moment, not added up
        // event by event, so rounding can't accumulate.
        if (dragged_) set_view(preview::dragged(drag_start_view_, moved));
    }
    // Comes after the drag has moved the view, so the place reported fits the view now in force.
    if (pointer_moved) pointer_moved(view_.working_of(event->position()));
}

void MapCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    if (!dragged_ && clicked) clicked(view_.working_of(event->position()));
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
    // A notch is 15 degrees, 120 eighths; touchpads send less at a time.
    wheel_eighths_ += event->angleDelta().y();
    // Whole notches become steps and the rest waits: three events of 50 make 150, which is one
    // step with 30 left over. Division truncates towards zero, so -150 gives -1 step and leaves
    // -30.
    const int steps = wheel_eighths_ / 120;
    wheel_eighths_ -= steps * 120;
    zoom(steps, event->position());
}

void MapCanvas::keyPressEvent(QKeyEvent* event) {
    const QPointF middle(width() / 2.0, height() / 2.0);
    switch (event->key()) {
        // On many keyboards plus is Shift and the equals key, so the key zooms in without Shift
        // too.
        case Qt::Key_Plus:
        case Qt::Key_Equal: zoom(1, middle); break;
        case Qt::Key_Minus: zoom(-1, middle); break;
        // Other keys go to the base class, which lets them travel on to the parent widget.
        default: QWidget::keyPressEvent(event);
    }
}

// The child widgets are held as plain pointers because the window, as their Qt parent, deletes
// them.
PreviewWindow::PreviewWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      legend_(new LegendView(this)),
      canvas_(named(new MapCanvas(this), "canvas_map")),
      btn_fit(named(new QPushButton("Fit", this), "btn_fit")),
      lbl_picked(named(new QLabel("Click a polygon to see its facts.", this), "lbl_picked")),
      lbl_cursor(named(new QLabel(this), "lbl_cursor")) {
    setObjectName("preview");
    setWindowTitle("Tarnquill Preview");
    resize(1100, 720);

    // Looked up by index_of, so the names must stand in the order of the layer indices, one for
    // each layer.
    const char* check_names[] = {"check_input", "check_simplified", "check_buffered"};
    auto* side = new QVBoxLayout;
    for (const LayerKind kind : preview::all_layers) {
        QCheckBox*& check = checks_[preview::index_of(kind)];
        check = named(new QCheckBox(check_text(kind, nullptr), this), check_names[preview::index_of(kind)]);
        // Checked before the signal is connected: update_scene reads all the check boxes, and the
        // later ones are still null at this point.
        check->setChecked(true);
        connect(check, &QCheckBox::toggled, this, [this] { update_scene(); });
        side->addWidget(check);
    }
    side->addSpacing(8);
    side->addWidget(legend_);
    side->addSpacing(8);
    side->addWidget(btn_fit, 0, Qt::AlignLeft);
    side->addSpacing(8);
    lbl_picked->setWordWrap(true);
    lbl_picked->setMinimumWidth(legend_->sizeHint().width());
    lbl_picked->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    lbl_picked->setTextInteractionFlags(Qt::TextSelectableByMouse);
    side->addWidget(lbl_picked);
    side->addStretch();
    side->addWidget(lbl_cursor);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(canvas_, 1);
    layout->addLayout(side);

    connect(btn_fit, &QPushButton::clicked, this, [this] { fit(); });
    canvas_->pointer_moved = [this](QPointF working) { show_pointer(working); };
    canvas_->clicked = [this](QPointF working) { pick(working); };
    // Has to come after the loop has made every check box; with no layers yet it writes the "(none
    // yet)" labels.
    update_scene();
}

void PreviewWindow::set_layer(LayerKind kind, std::shared_ptr<const preview::Layer> layer) {
    layers_[preview::index_of(kind)] = std::move(layer);
    update_scene();
    // Reads the stored pointer because the parameter has been moved from. An empty or null layer
    // leaves fitted_ unset, so the first fit waits for a layer with bounds.
    if (!fitted_ && layers_[preview::index_of(kind)] && !layers_[preview::index_of(kind)]->bounds().empty()) {
        fitted_ = true;
        fit();
    }
}

void PreviewWindow::set_lon_lat(LonLatOf lon_lat) { lon_lat_ = std::move(lon_lat); }

void PreviewWindow::set_ground_scale(GroundScaleAt ground_scale) {
    canvas_->ground_metres_per_unit = std::move(ground_scale);
    // The function is read only while painting, so the scale bar needs a repaint to change.
    canvas_->update();
}

// Collects two boxes in one pass, one over all layers with bounds and one over the checked ones.
// When both stay empty the view is left as it is.
void PreviewWindow::fit() {
    preview::Box shown, all;
    for (const LayerKind kind : preview::all_layers) {
        const auto& layer = layers_[preview::index_of(kind)];
        if (!layer || layer->bounds().empty()) continue;
        all.add(layer->bounds());
        if (checks_[preview::index_of(kind)]->isChecked()) shown.add(layer->bounds());
    }
    const preview::Box& box = shown.empty() ? all : shown;
    if (!box.empty()) canvas_->fit(box);
}

void PreviewWindow::update_scene() {
    preview::Scene scene;
    // These point into layers that layers_ keeps alive, so they hold only until a layer is
    // replaced.
    std::array<const preview::LayerCounts*, preview::layer_count> counts{};
    for (const LayerKind kind : preview::all_layers) {
        const std::size_t k = preview::index_of(kind);
        scene.layers[k] = layers_[k];
        scene.shown[k] = checks_[k]->isChecked();
        checks_[k]->setText(check_text(kind, layers_[k].get()));
        counts[k] = layers_[k] ? &layers_[k]->counts() : nullptr;
    }
    legend_->set_entries(preview::legend_entries(counts));
    canvas_->set_scene(scene);
}

void PreviewWindow::show_pointer(QPointF working) {
    const std::optional<QPointF> lon_lat = lon_lat_ ? lon_lat_(working) : std::nullopt;
    if (lon_lat) {
        // Latitude is y and is written first: x = -0.5, y = 51.25 reads "51.25000° N, 0.50000° W".
        lbl_cursor->setText(
            QStringLiteral("%1, %2").arg(angle_text(lon_lat->y(), 'N', 'S'), angle_text(lon_lat->x(), 'E', 'W')));
    } else {
        lbl_cursor->setText(QStringLiteral("x %1, y %2").arg(working.x(), 0, 'f', 1).arg(working.y(), 0, 'f', 1));
    }
}

void PreviewWindow::pick(QPointF working) {
    // Turned from pixels into working units, so the reach on screen is the same at every zoom: at
    // 0.5 units per pixel it is 1.5 units.
    const double tolerance = pick_pixels * canvas_->view().units_per_pixel();
    // The layer drawn on top first.
    for (const LayerKind kind : preview::all_layers) {
        const auto& layer = layers_[preview::index_of(kind)];
        // A layer that is switched off can't be picked, so it doesn't hide the polygons of the
        // layers after it.
        if (!layer || !checks_[preview::index_of(kind)]->isChecked()) continue;
        if (const std::optional<std::size_t> polygon = layer->pick(working.x(), working.y(), tolerance)) {
            lbl_picked->setText(picked_text(kind, layer->facts(*polygon)));
            return;
        }
    }
    lbl_picked->setText(QStringLiteral("No polygon here."));
}

}  // namespace tarnquill

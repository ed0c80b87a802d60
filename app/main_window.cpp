#include "app/main_window.h"

#include "app/free_spin_box.h"
#include "app/gui_thread_port.h"
#include "app/preview_window.h"
#include "base/names.h"
#include "base/output_transaction.h"
#include "base/platform_memory.h"
#include "base/progress.h"
#include "processing/format_table.h"
#include "processing/pipeline.h"
#include "processing/run.h"
#include "runview/run_layers.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QUrl>

#include <atomic>
#include <new>
#include <thread>

namespace tarnquill {
namespace {

constexpr int window_width = 540;
// Without the options' frame; the window grows by that frame and its padding.
constexpr int window_height = 370;
constexpr int side_padding = 20;
constexpr int min_buffer = 1;
constexpr int max_buffer = 200;
constexpr int options_above = 15;
constexpr int options_below = 5;
constexpr int most_arc_segments = 100;

QFont arial(int points, QFont::Weight weight = QFont::Normal, bool italic = false) {
    QFont font("Arial", points, weight);
    font.setItalic(italic);
    return font;
}

// The size a control takes around a text area of the given size, frame and arrows of its style included.
template <class Option>
QSize around_text(QWidget& widget, QStyle::ContentsType type, Option option, QSize text_area) {
    widget.ensurePolished();
    option.initFrom(&widget);
    return widget.style()->sizeFromContents(type, &option, text_area, &widget);
}

// A width of `chars` average characters of the control's own font.
template <class Option>
int width_in_chars(QWidget& widget, QStyle::ContentsType type, Option option, int chars) {
    const QFontMetrics metrics = widget.fontMetrics();
    return around_text(widget, type, option, QSize(metrics.averageCharWidth() * chars, metrics.height())).width();
}

template <class Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// The Browse dialog's filters, as Qt writes them: "All Supported Files (*.shp *.kml *.xml);;Shapefiles (*.shp);;...".
QString browse_filter_text() {
    QStringList filters;
    for (const FileFilter& filter : browse_filters()) {
        QStringList patterns;
        for (const std::string& pattern : filter.patterns) patterns << QString::fromStdString(pattern);
        // Qt's pattern for every file, whatever its name, is "*".
        if (patterns == QStringList{"*.*"}) patterns = QStringList{"*"};
        filters << QString::fromStdString(filter.label) + " (" + patterns.join(' ') + ")";
    }
    return filters.join(";;");
}

QHBoxLayout* row_layout(QFrame* frame) {
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

void add_packed(QVBoxLayout* layout, QWidget* widget, int above, int below, Qt::Alignment alignment = {}) {
    layout->addSpacing(above);
    layout->addWidget(widget, 0, alignment);
    layout->addSpacing(below);
}

// Held for the length of a run.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// While a run computes, the window keeps painting but takes no input but to its Cancel button and the Escape
// key, which cancel the run: no second run, no edits to the controls the run reads, no closing under it. The
// run's dialogs are windows of their own and work as usual.
class InputBlock final : public QObject {
public:
    InputBlock(QWidget& window, QPushButton& cancel) : window_(window), cancel_(cancel) {
        qApp->installEventFilter(this);
    }
    ~InputBlock() override { qApp->removeEventFilter(this); }
    InputBlock(const InputBlock&) = delete;
    InputBlock& operator=(const InputBlock&) = delete;

    bool eventFilter(QObject* target, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(target);
        if (widget == nullptr || widget->window() != &window_) return false;
        if (widget == &cancel_ && event->type() != QEvent::Close) return false;
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            cancel_.click();
            return true;
        }
        switch (event->type()) {
            case QEvent::Close: event->ignore(); return true;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::InputMethod:
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TabletPress:
            case QEvent::TabletRelease: return true;
            default: return false;
        }
    }

private:
    QWidget& window_;
    QPushButton& cancel_;
};

// The first local file among dropped URLs, or empty text when there is none. Paths are shown as the system
// writes them (backslashes on Windows).
QString first_local_file(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) return QDir::toNativeSeparators(url.toLocalFile());
    }
    return {};
}

// Shows a run's progress in the bar, which the watcher's calls from the run's threads reach through the
// window's event loop; the bar shows from the start of a run to its end.
class BarProgress final : public ProgressWatcher {
public:
    explicit BarProgress(QProgressBar& bar) : bar_(bar) {
        bar_.setValue(0);
        bar_.show();
    }
    ~BarProgress() override {
        // Updates still on their way find the bar hidden and leave it so.
        bar_.hide();
    }
    BarProgress(const BarProgress&) = delete;
    BarProgress& operator=(const BarProgress&) = delete;

    void stage_started(std::string_view, std::uint64_t) override { show(0); }
    void advanced(std::uint64_t done, std::uint64_t total) override {
        show(total == 0 ? 100 : static_cast<int>(done * 100 / total));
    }

private:
    void show(int percent) {
        QMetaObject::invokeMethod(
            &bar_, [bar = &bar_, percent] { bar->setValue(percent); }, Qt::QueuedConnection);
    }
    QProgressBar& bar_;
};

// Whether the path names a file whose format Tarnquill reads.
bool names_readable_file(const QString& path) {
    if (!QFileInfo(path).isFile()) return false;
    try {
        input_row(path.toStdString());
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

MainWindow::MainWindow()
    : frame_path(named(new QFrame(this), "frame_path")),
      entry_path(named(new QLineEdit(frame_path), "entry_path")),
      btn_browse(named(new QPushButton("Browse...", frame_path), "btn_browse")),
      frame_format(named(new QFrame(this), "frame_format")),
      lbl_format(named(new QLabel("Output Format:", frame_format), "lbl_format")),
      combo_format(named(new QComboBox(frame_format), "combo_format")),
      frame_buffer(named(new QFrame(this), "frame_buffer")),
      lbl_buffer(named(new QLabel("Buffer Distance (1 to 200 meters):", frame_buffer), "lbl_buffer")),
      spin_buffer(named(new FreeSpinBox(min_buffer, max_buffer, 5, frame_buffer), "spin_buffer")),
      frame_options(named(new QFrame(this), "frame_options")),
      check_cut(named(new QCheckBox(QString::fromStdString(cut_check_box_label()), frame_options), "check_cut")),
      check_ground(named(new QCheckBox("Distances on the ground", frame_options), "check_ground")),
      check_every_ring(named(new QCheckBox(every_ring_check_box_label, frame_options), "check_every_ring")),
      check_repair(named(new QCheckBox(repair_check_box_label, frame_options), "check_repair")),
      lbl_arc(named(new QLabel("Arc segments per quarter circle:", frame_options), "lbl_arc")),
      spin_arc(named(new QSpinBox(frame_options), "spin_arc")),
      btn_process(named(new QPushButton("Process and Export Files", this), "btn_process")),
      lbl_status(named(new QLabel(this), "lbl_status")),
      bar_progress(named(new QProgressBar(this), "bar_progress")),
      btn_cancel(named(new QPushButton("Cancel", this), "btn_cancel")),
      btn_preview(named(new QPushButton("Preview", this), "btn_preview")),
      port(*this, *entry_path, *lbl_status) {
    setObjectName("root");
    setWindowTitle("Tarnquill");
    // A fixed size has nothing to maximise to, so the title bar offers no such button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    auto* heading = new QLabel(QString::fromStdString(input_heading()), this);
    heading->setFont(arial(10, QFont::Bold));

    entry_path->setFont(arial(10));
    entry_path->setFixedWidth(width_in_chars(*entry_path, QStyle::CT_LineEdit, QStyleOptionFrame(), 42));
    btn_browse->setFixedWidth(width_in_chars(*btn_browse, QStyle::CT_PushButton, QStyleOptionButton(), 10));

    lbl_format->setFont(arial(10, QFont::Bold));
    combo_format->setFont(arial(10));
    for (const FormatRow* format : output_formats())
        combo_format->addItem(QString::fromStdString(std::string(format->label)));
    combo_format->setCurrentIndex(0);
    combo_format->setFixedWidth(width_in_chars(*combo_format, QStyle::CT_ComboBox, QStyleOptionComboBox(), 22));

    lbl_buffer->setFont(arial(10, QFont::Bold));
    spin_buffer->setFont(arial(10, QFont::Bold));
    spin_buffer->setAlignment(Qt::AlignCenter);
    spin_buffer->set_text("5");

    // Each option says what it does and why a scenery author wants it; all start at their defaults, which give
    // the plain outputs.
    const QString limit = QString::fromStdString(group_thousands(simulator_vertex_limit));
    check_cut->setToolTip("Cuts every polygon with more than " + limit +
                          " vertices, as it is written, into pieces of at most " + limit +
                          " that tile it.\nThe simulator does not draw an FSData polygon with more vertices, so "
                          "large lakes and coasts would be missing.");
    check_ground->setToolTip(
        "Takes the 1 m tolerance and the buffer distance as metres on the ground.\nWeb Mercator stretches lengths "
        "away from the equator: without this a 5 m buffer is 3.4 m on the ground at 47\u00b0 N and 2.5 m at "
        "60\u00b0 N.");
    check_every_ring->setToolTip(
        "Writes every island (hole) and every part of a multi-polygon to KML and FSData XML outputs, which "
        "otherwise hold each polygon's outline alone.\nWithout it islands become water in the simulator. FSData XML "
        "holds one ring a polygon, so a polygon with islands is written as pieces without holes that tile it.");
    check_repair->setToolTip(
        "Repairs invalid polygons, such as a shore that touches itself or an island that touches the shore, "
        "rather than leaving them out.\nIn files taken from OpenStreetMap such polygons are often the largest "
        "lakes.");
    const QString arc_tip =
        "Segments per quarter circle in the buffer's rounded corners (1 to 100; 16 by default).\nThe simulator "
        "wants as few vertices as possible: 16 multiplies a shore's vertices by five or six, 4 keeps corners "
        "round enough at far fewer.";
    lbl_arc->setToolTip(arc_tip);
    spin_arc->setToolTip(arc_tip);
    for (QCheckBox* check : {check_cut, check_ground, check_every_ring, check_repair}) check->setFont(arial(10));
    lbl_arc->setFont(arial(10));
    spin_arc->setFont(arial(10));
    spin_arc->setRange(1, most_arc_segments);
    spin_arc->setValue(default_arc_segments);
    spin_arc->setAlignment(Qt::AlignCenter);

    // Fusion paints a gradient over a style-sheet background unless the sheet also sets a border. A flat button
    // still needs to show that it was pressed.
    btn_process->setFont(arial(10, QFont::Bold));
    btn_process->setStyleSheet(
        "QPushButton { background-color: #4CAF50; color: white; border: 1px solid #4CAF50; padding: 4px; }"
        "QPushButton:pressed { background-color: #3E8E41; border-color: #3E8E41; }");
    QStyleOptionButton process_option;
    process_option.text = btn_process->text();
    btn_process->setFixedHeight(around_text(*btn_process, QStyle::CT_PushButton, process_option,
                                            QSize(0, 2 * btn_process->fontMetrics().lineSpacing()))
                                    .height());

    lbl_status->setFont(arial(9, QFont::Normal, true));
    port.set_status("Ready", Colour::gray);

    bar_progress->setRange(0, 100);
    bar_progress->setTextVisible(false);
    bar_progress->setFixedHeight(6);
    bar_progress->hide();
    btn_cancel->setFont(arial(9));
    btn_cancel->setToolTip(
        "Stops the run (Escape does too). A file saved before stays; the file being written does "
        "not take its name.");
    btn_cancel->hide();
    // The row keeps its room while hidden, so that the Preview button below it stays in place.
    for (QWidget* running : std::initializer_list<QWidget*>{bar_progress, btn_cancel}) {
        QSizePolicy policy = running->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        running->setSizePolicy(policy);
    }
    btn_preview->setFont(arial(9));
    btn_preview->setToolTip(
        "Shows the input on a map in a window of its own, and after a run the simplified and buffered sets over "
        "it.");
    btn_preview->setEnabled(false);

    QHBoxLayout* path_row = row_layout(frame_path);
    path_row->addWidget(entry_path);
    path_row->addSpacing(10);
    path_row->addStretch();
    path_row->addWidget(btn_browse);

    QHBoxLayout* format_row = row_layout(frame_format);
    format_row->addWidget(lbl_format);
    format_row->addStretch();
    format_row->addWidget(combo_format);

    QHBoxLayout* buffer_row = row_layout(frame_buffer);
    buffer_row->addWidget(lbl_buffer);
    buffer_row->addStretch();
    buffer_row->addWidget(spin_buffer);

    // Check boxes two to a row, the arc segments below them.
    auto* options_grid = new QGridLayout(frame_options);
    options_grid->setContentsMargins(0, 0, 0, 0);
    options_grid->setHorizontalSpacing(10);
    options_grid->setVerticalSpacing(6);
    options_grid->addWidget(check_cut, 0, 0);
    options_grid->addWidget(check_ground, 0, 1);
    options_grid->addWidget(check_every_ring, 1, 0);
    options_grid->addWidget(check_repair, 1, 1);
    auto* arc_row = new QHBoxLayout();
    arc_row->setSpacing(0);
    arc_row->addWidget(lbl_arc);
    arc_row->addStretch();
    arc_row->addWidget(spin_arc);
    options_grid->addLayout(arc_row, 2, 0, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(side_padding, 0, side_padding, 0);
    layout->setSpacing(0);
    add_packed(layout, heading, 15, 5, Qt::AlignLeft);
    add_packed(layout, frame_path, 0, 0);
    add_packed(layout, frame_format, 15, 5);
    add_packed(layout, frame_buffer, 15, 5);
    add_packed(layout, frame_options, options_above, options_below);
    add_packed(layout, btn_process, 15, 15);
    add_packed(layout, lbl_status, 0, 0, Qt::AlignLeft);
    // While a run works: its progress, and the one control that takes input.
    layout->addSpacing(6);
    auto* running_row = new QHBoxLayout();
    running_row->setSpacing(10);
    running_row->addWidget(bar_progress, 1);
    running_row->addWidget(btn_cancel);
    layout->addLayout(running_row);
    add_packed(layout, btn_preview, 10, 0, Qt::AlignRight);
    layout->addStretch();

    setFixedSize(window_width, window_height + options_above + frame_options->sizeHint().height() + options_below);

    // A file dropped anywhere on the window is taken as Browse takes one; the text fields would otherwise insert
    // the file's URL as text.
    for (QWidget* child : findChildren<QWidget*>()) child->setAcceptDrops(false);
    setAcceptDrops(true);

    connect(btn_browse, &QPushButton::clicked, this, &MainWindow::select_file);
    connect(btn_process, &QPushButton::clicked, this, &MainWindow::process);
    connect(btn_cancel, &QPushButton::clicked, this, &MainWindow::cancel);
    connect(btn_preview, &QPushButton::clicked, this, &MainWindow::show_preview);
    connect(entry_path, &QLineEdit::textChanged, this, &MainWindow::update_preview_button);
}

MainWindow::~MainWindow() { end_preview_read(); }

void MainWindow::update_preview_button() { btn_preview->setEnabled(names_readable_file(entry_path->text())); }

void MainWindow::select_file() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Select Input Spatial File", QString(), browse_filter_text());
    if (!path.isEmpty()) entry_path->setText(QDir::toNativeSeparators(path));
}

RunRequest MainWindow::request() const {
    RunRequest asked{entry_path->text().toStdString(),
                     combo_format->currentText().toStdString(),
                     spin_buffer->text().toStdString(),
                     {}};
    if (check_cut->isChecked()) asked.options.max_vertices = simulator_vertex_limit;
    asked.options.ground_metres = check_ground->isChecked();
    asked.options.arc_segments = spin_arc->value();
    asked.options.every_ring = check_every_ring->isChecked();
    asked.options.repair = check_repair->isChecked();
    return asked;
}

// The run computes on a thread of its own while this one keeps the window painted; every window call it makes
// comes back here through the port. Events are handled until the run is done, even if the application is asked
// to quit meanwhile: the run may be waiting for an answer from this thread.
void MainWindow::process() {
    // The controls as they are when the button is pressed.
    const RunRequest asked = request();
    const WaitCursor wait;
    const InputBlock block(*this, *btn_cancel);
    btn_cancel->setEnabled(true);
    btn_cancel->show();
    GuiThreadPort gui_port(port, *this);
    BarProgress progress(*bar_progress);
    // An open preview takes the run's sets in place of what it shows.
    end_preview_read();
    std::shared_ptr<RunLayers> layers;
    if (preview_ && preview_->isVisible()) layers = new_preview_layers();
    std::atomic<bool> done = false;
    std::thread run([&] {
        {
            const WatchingProgress watching(progress);
            const OnceAFolder once;
            run_simplification(gui_port, asked, nullptr, layers.get());
        }
        done = true;
        QMetaObject::invokeMethod(
            this, [] {}, Qt::QueuedConnection);
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    run.join();
    btn_cancel->hide();
    // A cancel that came as the run ended stops nothing later.
    withdraw_stop_request();
    platform::release_kept_memory();
}

// The run notices the stop at its next piece of work, inside GEOS's long loops too, and ends as stopped.
void MainWindow::cancel() {
    btn_cancel->setEnabled(false);
    request_stop();
}

void MainWindow::show_preview() {
    if (!preview_) {
        preview_ = std::make_unique<PreviewWindow>();
        // Closing the main window ends the program with the preview open.
        preview_->setAttribute(Qt::WA_QuitOnClose, false);
    }
    preview_->show();
    preview_->raise();
    preview_->activateWindow();
    end_preview_read();
    const std::shared_ptr<RunLayers> layers = new_preview_layers();
    const std::uint64_t generation = preview_generation_;
    const std::string input = entry_path->text().toStdString();
    preview_progress_ = std::make_unique<BarProgress>(*bar_progress);
    preview_read_done_ = false;
    preview_read_ = std::thread([this, layers, input, generation] {
        // Reported on the status line: a file the preview can't read is one a run would refuse the same way.
        std::string failure;
        try {
            const WatchingProgress watching(*preview_progress_);
            StepFailures failures;
            read_step(input, {}, failures, {}, layers.get());
            failures.rethrow();
        } catch (const Stopped&) {
        } catch (const std::bad_alloc&) {
            failure = "Out of memory.";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        preview_read_done_ = true;
        QMetaObject::invokeMethod(
            this,
            [this, failure, generation] {
                if (!failure.empty()) port.set_status("Preview: " + failure, Colour::red);
                finish_preview_read(generation);
            },
            Qt::QueuedConnection);
    });
}

std::shared_ptr<RunLayers> MainWindow::new_preview_layers() {
    const std::uint64_t generation = ++preview_generation_;
    preview_layers_ = std::make_shared<RunLayers>([this, generation](preview::LayerKind kind) {
        QMetaObject::invokeMethod(
            this, [this, generation, kind] { show_preview_layer(generation, kind); }, Qt::QueuedConnection);
    });
    for (const preview::LayerKind kind : preview::all_layers) preview_->set_layer(kind, nullptr);
    return preview_layers_;
}

void MainWindow::show_preview_layer(std::uint64_t generation, preview::LayerKind kind) {
    // What an earlier reading or run still posts is not shown.
    if (generation != preview_generation_ || !preview_) return;
    preview_->set_layer(kind, preview_layers_->snapshot(kind));
    if (kind != preview::LayerKind::input) return;
    const std::optional<DisplayedCoordinates> told = preview_layers_->told_coordinates();
    if (!told) return;
    preview_->set_lon_lat([coordinates = *told](QPointF working) { return lon_lat_at(coordinates, working); });
    preview_->set_ground_scale(
        [coordinates = *told](QPointF working) { return ground_scale_at(coordinates, working); });
}

void MainWindow::end_preview_read() {
    if (!preview_read_.joinable()) return;
    const bool stopping = !preview_read_done_;
    if (stopping) request_stop();
    while (!preview_read_done_) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The events handled meanwhile may have ended it.
    if (preview_read_.joinable()) {
        preview_read_.join();
        preview_progress_.reset();
    }
    if (stopping) withdraw_stop_request();
}

// The input read anew is fitted into the view.
void MainWindow::finish_preview_read(std::uint64_t generation) {
    if (generation != preview_generation_ || !preview_read_.joinable()) return;
    end_preview_read();
    preview_->fit();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!first_local_file(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString path = first_local_file(event->mimeData());
    if (path.isEmpty()) return;
    entry_path->setText(path);
    event->acceptProposedAction();
}

}  // namespace tarnquill

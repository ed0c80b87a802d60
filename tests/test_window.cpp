#include "app/free_spin_box.h"
#include "app/main_window.h"
#include "app/preview_window.h"
#include "app/window_port.h"
#include "base/geometry.h"
#include "base/progress.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

// exec() blocks the caller, so a repeating timer looks for each modal dialog from inside its event loop and
// answers it with the next step of the script, in order. A dialog of another kind, or a step still waiting at
// its deadline, has the open dialog closed so the test fails instead of hanging. The deadline counts from the
// step before: testing::hang_seconds, far more than a step takes even when a sanitizer build reads a large file
// on a busy machine.
class ModalScript {
public:
    ModalScript() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        deadline_.start();
        timer_.start(10);
    }

    template <class Dialog>
    ModalScript& then(std::function<void(Dialog&)> answer) {
        steps_.push_back([answer = std::move(answer)](QWidget& modal) {
            auto* dialog = qobject_cast<Dialog*>(&modal);
            if (dialog == nullptr) return false;
            answer(*dialog);
            return true;
        });
        return *this;
    }

    std::size_t answered() const { return next_; }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (next_ == steps_.size() || modal == nullptr || modal == last_) {
            if (next_ < steps_.size() && deadline_.elapsed() > testing::hang_milliseconds) give_up(modal);
            return;
        }
        // Answered from a posted call, not from the timer: Qt doesn't fire a timer again while its own handler
        // runs, and an answer can open a nested dialog (a replace question) that the next step handles.
        last_ = modal;
        deadline_.restart();
        QMetaObject::invokeMethod(
            &timer_,
            [this, step = next_++, modal = QPointer<QWidget>(modal)] {
                if (modal.isNull() || !steps_[step](*modal)) give_up(modal);
            },
            Qt::QueuedConnection);
    }

    void give_up(QWidget* modal) {
        timer_.stop();
        if (modal != nullptr) modal->close();
    }

    std::vector<std::function<bool(QWidget&)>> steps_;
    std::size_t next_ = 0;
    QPointer<QWidget> last_;
    QTimer timer_;
    QElapsedTimer deadline_;
};

// QFileDialog hides accept(); through QDialog it is the same virtual call a press of its Open or Save button makes.
void press_accept(QFileDialog& dialog) { static_cast<QDialog&>(dialog).accept(); }

// Types a name into the dialog's file name field, as a user does; selectFile() leaves a focused field alone.
void type_name_and_accept(QFileDialog& dialog, const QString& name) {
    auto* field = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(field, nullptr);
    field->setText(name);
    press_accept(dialog);
}

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    bool wait_cursor = false;
};

// Records a message box and presses its OK button.
std::function<void(QMessageBox&)> press_ok(SeenBox& seen) {
    return [&seen](QMessageBox& box) {
        seen = {box.windowTitle(), box.text(), box.icon(), box.parentWidget(),
                QApplication::overrideCursor() != nullptr};
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        ok->click();
    };
}

// Whether the window is shown on the screen; it is at once, but a busy machine may take Qt's default five seconds.
bool exposed(QWidget& window) { return QTest::qWaitForWindowExposed(&window, testing::hang_milliseconds); }

// Counts the paint events of the widgets it is installed on.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class WindowTest : public ::testing::Test {
protected:
    template <class Widget>
    Widget& control(const char* name) {
        auto* widget = window.findChild<Widget*>(name);
        if (widget == nullptr) throw std::runtime_error(std::string("no control ") + name);
        return *widget;
    }

    QLineEdit& entry() { return control<QLineEdit>("entry_path"); }
    FreeSpinBox& spin() { return control<FreeSpinBox>("spin_buffer"); }
    QComboBox& combo() { return control<QComboBox>("combo_format"); }
    QLabel& status() { return control<QLabel>("lbl_status"); }
    WindowPort port() { return WindowPort(window, entry(), status()); }

    static QColor text_colour(const QLabel& label) { return label.palette().color(QPalette::WindowText); }

    // Replaces a control's text the way a user does: select everything, delete it, then type.
    static void type_into(QWidget& widget, const QString& text) {
        widget.setFocus();
        QTest::keyClick(&widget, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&widget, Qt::Key_Backspace);
        QTest::keyClicks(&widget, text);
    }

    // A path in the test's folder as the system writes it (drive letter and backslashes on Windows), as the
    // window shows paths.
    QString native_path(const QString& name) const { return QDir::toNativeSeparators(folder.filePath(name)); }

    QString make_file(const QString& name, const QByteArray& contents = {}) {
        const QString path = native_path(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
            throw std::runtime_error("cannot write " + path.toStdString());
        }
        return path;
    }

    QTemporaryDir folder;
    MainWindow window;
};

TEST_F(WindowTest, StartsWithDefaultsAndNamedControls) {
    EXPECT_EQ(window.objectName(), "root");
    EXPECT_EQ(window.windowTitle(), "Tarnquill");
    EXPECT_TRUE(entry().text().isEmpty());
    EXPECT_EQ(spin().text(), "5");
    EXPECT_EQ(status().text(), "Ready");
    EXPECT_EQ(text_colour(status()), QColor("#808080"));

    ASSERT_EQ(combo().count(), 5);
    EXPECT_EQ(combo().itemText(0), "Shapefile (.shp)");
    EXPECT_EQ(combo().itemText(1), "KML (.kml)");
    EXPECT_EQ(combo().itemText(2), "XML (.xml)");
    EXPECT_EQ(combo().itemText(3), "GeoJSON (.geojson)");
    EXPECT_EQ(combo().itemText(4), "GeoPackage (.gpkg)");
    EXPECT_EQ(combo().currentText(), "Shapefile (.shp)");

    for (const char* name : {"frame_path", "frame_format", "frame_buffer"}) EXPECT_NO_THROW(control<QFrame>(name));
    EXPECT_EQ(control<QPushButton>("btn_browse").text(), "Browse...");
    EXPECT_EQ(control<QPushButton>("btn_process").text(), "Process and Export Files");
    EXPECT_EQ(control<QLabel>("lbl_format").text(), "Output Format:");
    EXPECT_EQ(control<QLabel>("lbl_buffer").text(), "Buffer Distance (1 to 200 meters):");

    // The options start at the defaults that give the plain outputs.
    EXPECT_NO_THROW(control<QFrame>("frame_options"));
    EXPECT_EQ(control<QCheckBox>("check_cut").text(), "Cut polygons to 13,107 vertices");
    EXPECT_EQ(control<QCheckBox>("check_ground").text(), "Distances on the ground");
    EXPECT_EQ(control<QLabel>("lbl_arc").text(), "Arc segments per quarter circle:");
    for (const char* name : {"check_cut", "check_ground"}) {
        EXPECT_FALSE(control<QCheckBox>(name).isChecked()) << name;
        EXPECT_FALSE(control<QCheckBox>(name).toolTip().isEmpty()) << name;
    }
    EXPECT_EQ(control<QSpinBox>("spin_arc").value(), 16);
    EXPECT_EQ(control<QSpinBox>("spin_arc").minimum(), 1);
    EXPECT_EQ(control<QSpinBox>("spin_arc").maximum(), 100);
    EXPECT_FALSE(control<QSpinBox>("spin_arc").toolTip().isEmpty());
    const RunRequest plain = window.request();
    EXPECT_EQ(plain.options.max_vertices, std::nullopt);
    EXPECT_FALSE(plain.options.ground_metres);
    EXPECT_EQ(plain.options.arc_segments, 16);
}

// 540 wide, and taller than 370 by the options' frame and its padding.
TEST_F(WindowTest, KeepsItsSizeAndOffersNoMaximise) {
    window.show();
    ASSERT_TRUE(exposed(window));
    const QSize size = window.size();
    EXPECT_EQ(size.width(), 540);
    EXPECT_EQ(size.height(), 370 + 15 + control<QFrame>("frame_options").height() + 5);
    EXPECT_EQ(window.minimumSize(), size);
    EXPECT_EQ(window.maximumSize(), size);

    window.resize(800, 600);
    EXPECT_EQ(window.size(), size);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
}

TEST_F(WindowTest, SpinBoxKeepsTypedText) {
    for (const QString typed : {"abc", "5m", "", "2.9", "1e3", "-7"}) {
        type_into(spin(), typed);
        QTest::keyClick(&spin(), Qt::Key_Return);
        spin().clearFocus();
        EXPECT_EQ(spin().text(), typed);
        EXPECT_EQ(window.request().distance_text, typed.toStdString());
    }
}

TEST_F(WindowTest, SpinBoxArrowsStepByOneWithinRange) {
    struct Case {
        QString start;
        Qt::Key key;
        int presses;
        QString expected;
    };
    const Case cases[] = {
        {"5", Qt::Key_Up, 1, "6"},     {"5", Qt::Key_Down, 1, "4"},     {"199", Qt::Key_Up, 3, "200"},
        {"200", Qt::Key_Up, 1, "200"}, {"2", Qt::Key_Down, 4, "1"},     {"1", Qt::Key_Down, 1, "1"},
        {"2.5", Qt::Key_Up, 1, "3.5"}, {"500", Qt::Key_Down, 1, "200"}, {"abc", Qt::Key_Up, 1, "1"},
    };
    for (const Case& c : cases) {
        spin().set_text(c.start);
        for (int i = 0; i < c.presses; ++i) QTest::keyClick(&spin(), c.key);
        EXPECT_EQ(spin().text(), c.expected) << c.start.toStdString() << " pressed " << c.presses << " times";
    }
}

TEST_F(WindowTest, FormatDropDownTakesNoTypedText) {
    EXPECT_FALSE(combo().isEditable());
    EXPECT_EQ(combo().lineEdit(), nullptr);
    combo().setFocus();
    QTest::keyClicks(&combo(), "GeoJSON");
    EXPECT_GE(combo().findText(combo().currentText()), 0);

    combo().setCurrentIndex(2);
    EXPECT_EQ(window.request().format_label, "XML (.xml)");
}

TEST_F(WindowTest, BrowseFillsThePathOrKeepsItOnCancel) {
    const QString lake = make_file("lake.kml");
    type_into(entry(), "typed/by/hand.shp");
    QString title;
    QStringList filters;
    QString active_filter;
    ModalScript cancel;
    cancel.then<QFileDialog>([&](QFileDialog& dialog) {
        title = dialog.windowTitle();
        filters = dialog.nameFilters();
        active_filter = dialog.selectedNameFilter();
        dialog.reject();
    });
    window.select_file();
    ASSERT_EQ(cancel.answered(), 1u);
    EXPECT_EQ(entry().text(), "typed/by/hand.shp");
    EXPECT_EQ(title, "Select Input Spatial File");
    EXPECT_EQ(
        filters,
        QStringList({"All Supported Files (*.shp *.kml *.xml *.geojson *.json *.geojsonl *.geojsons *.gpkg *.kmz)",
                     "Shapefiles (*.shp)", "KML Files (*.kml)", "XML Files (*.xml)",
                     "GeoJSON Files (*.geojson *.json *.geojsonl *.geojsons)", "GeoPackage Files (*.gpkg)",
                     "KMZ Files (*.kmz)", "All Files (*)"}));
    EXPECT_EQ(active_filter, filters.value(0));

    ModalScript pick;
    pick.then<QFileDialog>([&](QFileDialog& dialog) { type_name_and_accept(dialog, lake); });
    window.select_file();
    ASSERT_EQ(pick.answered(), 1u);
    EXPECT_EQ(entry().text(), lake);
}

TEST_F(WindowTest, SetStatusShowsTextInItsColour) {
    const std::pair<Colour, const char*> colours[] = {{Colour::gray, "#808080"},
                                                      {Colour::blue, "#0000FF"},
                                                      {Colour::orange, "#FFA500"},
                                                      {Colour::green, "#008000"},
                                                      {Colour::red, "#FF0000"}};
    WindowPort ui = port();
    for (const auto& [colour, web] : colours) {
        ui.set_status(std::string("status in ") + web, colour);
        EXPECT_EQ(status().text(), QString("status in ") + web);
        EXPECT_EQ(text_colour(status()), QColor(web)) << web;
    }
}

TEST_F(WindowTest, FlushRepaintsTheStatusLine) {
    PaintCounter counter;
    window.show();
    ASSERT_TRUE(exposed(window));
    QCoreApplication::processEvents();
    status().installEventFilter(&counter);

    WindowPort ui = port();
    ui.set_status("Processing polygons...", Colour::blue);
    EXPECT_EQ(counter.paints, 0);
    ui.flush();
    EXPECT_GT(counter.paints, 0);
}

class SaveDialogTest : public WindowTest {
protected:
    void SetUp() override { entry().setText(make_file("lake.kml")); }

    std::string ask() {
        WindowPort ui = port();
        return ui.ask_save_path("Save Simplified File As", ".shp", "Shapefile (.shp)", "*.shp",
                                "lake_1m_simplified.shp");
    }
};

TEST_F(SaveDialogTest, CancelGivesEmptyPath) {
    ModalScript cancel;
    cancel.then<QFileDialog>([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(ask(), "");
    EXPECT_EQ(cancel.answered(), 1u);
}

TEST_F(SaveDialogTest, StartsInInputFolderWithProposedNameAndAddsExtension) {
    QString proposed;
    QStringList filters;
    ModalScript accept;
    accept.then<QFileDialog>([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Save Simplified File As");
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog.parentWidget(), &window);
        proposed = dialog.selectedFiles().value(0);
        filters = dialog.nameFilters();
        type_name_and_accept(dialog, "renamed");
    });
    EXPECT_EQ(QString::fromStdString(ask()), native_path("renamed.shp"));
    ASSERT_EQ(accept.answered(), 1u);
    EXPECT_EQ(proposed, folder.filePath("lake_1m_simplified.shp"));
    EXPECT_EQ(filters, QStringList{"Shapefile (.shp) (*.shp)"});
}

TEST_F(SaveDialogTest, AsksBeforeReplacingAFile) {
    const QString existing = make_file("lake_1m_simplified.shp");
    ModalScript script;
    script.then<QFileDialog>(press_accept).then<QMessageBox>([](QMessageBox& box) {
        QAbstractButton* yes = box.button(QMessageBox::Yes);
        ASSERT_NE(yes, nullptr);
        yes->click();
    });
    EXPECT_EQ(QString::fromStdString(ask()), existing);
    EXPECT_EQ(script.answered(), 2u);
}

TEST_F(WindowTest, MessageBoxesShowTitleTextAndIcon) {
    struct Case {
        void (WindowPort::*show)(const std::string&, const std::string&);
        QMessageBox::Icon icon;
    };
    const Case cases[] = {{&WindowPort::show_error, QMessageBox::Critical},
                          {&WindowPort::show_warning, QMessageBox::Warning},
                          {&WindowPort::show_info, QMessageBox::Information}};
    WindowPort ui = port();
    for (const Case& c : cases) {
        SeenBox seen;
        ModalScript script;
        script.then<QMessageBox>(press_ok(seen));
        (ui.*c.show)("Partial Save", "line one\nline two");
        ASSERT_EQ(script.answered(), 1u);
        EXPECT_EQ(seen.title, "Partial Save");
        EXPECT_EQ(seen.text, "line one\nline two");
        EXPECT_EQ(seen.icon, c.icon);
        EXPECT_EQ(seen.parent, &window);
    }
}

TEST_F(WindowTest, MessageBoxDuringARunShowsNormalCursor) {
    WindowPort ui = port();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    SeenBox seen;
    ModalScript script;
    script.then<QMessageBox>(press_ok(seen));
    ui.show_info("Optimization Complete", "done");
    EXPECT_EQ(script.answered(), 1u);
    EXPECT_FALSE(seen.wait_cursor);
    EXPECT_NE(QApplication::overrideCursor(), nullptr);
    QApplication::restoreOverrideCursor();
}

// From the controls through the run's input checks to its message box.
TEST_F(WindowTest, ProcessReportsBadInputsFromTheControls) {
    const QString lake = make_file("lake.kml");
    struct Case {
        QString path;
        QString buffer;
        QString message;
    };
    const Case cases[] = {{"", "5", "Please select a valid input file first!"},
                          {lake, "abc", "Please enter a valid numeric buffer distance."},
                          {lake, "201", "Buffer distance must be between 1 and 200 meters."}};
    for (const Case& c : cases) {
        type_into(entry(), c.path);
        type_into(spin(), c.buffer);
        SeenBox seen;
        ModalScript script;
        script.then<QMessageBox>(press_ok(seen));
        QTest::mouseClick(&control<QPushButton>("btn_process"), Qt::LeftButton);
        ASSERT_EQ(script.answered(), 1u) << c.message.toStdString();
        EXPECT_EQ(seen.title, "Error");
        EXPECT_EQ(seen.text, c.message);
        EXPECT_EQ(seen.icon, QMessageBox::Critical);
        EXPECT_FALSE(seen.wait_cursor);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(status().text(), "Ready");
    }
}

TEST_F(WindowTest, DroppedFileFillsThePathAsBrowseDoes) {
    const QString lake = make_file("lake.kml");
    const QString pond = make_file("pond.xml");
    struct Case {
        const char* what;
        QList<QUrl> urls;
        QString text;
        QString expected;  // empty: the drop is refused and the typed path stays
    };
    const Case cases[] = {
        {"one file", {QUrl::fromLocalFile(lake)}, {}, lake},
        {"first local file of several",
         {QUrl("https://example.com/sea.kml"), QUrl::fromLocalFile(pond), QUrl::fromLocalFile(lake)},
         {},
         pond},
        {"web address only", {QUrl("https://example.com/sea.kml")}, {}, {}},
        {"plain text", {}, "/not/a/drop.shp", {}},
    };
    window.show();
    ASSERT_TRUE(exposed(window));
    for (const Case& c : cases) {
        type_into(entry(), "typed/by/hand.shp");
        QMimeData data;
        if (!c.urls.isEmpty()) data.setUrls(c.urls);
        if (!c.text.isEmpty()) data.setText(c.text);
        const QPoint at = entry().mapTo(&window, entry().rect().center());
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &enter);
        EXPECT_EQ(enter.isAccepted(), !c.expected.isEmpty()) << c.what;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &drop);
        EXPECT_EQ(entry().text(), c.expected.isEmpty() ? "typed/by/hand.shp" : c.expected) << c.what;
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << c.what;
        EXPECT_EQ(status().text(), "Ready") << c.what;
    }
    // A drop on a text field reaches the window instead of inserting the URL as text.
    EXPECT_FALSE(entry().acceptDrops());
    EXPECT_FALSE(spin().findChild<QLineEdit*>()->acceptDrops());
}

// FSData XML text of `count` circles of `vertices` positions each, about a kilometre across.
QByteArray many_circles(int count, int vertices) {
    QByteArray text = "<?xml version=\"1.0\"?>\n<FSData version=\"9.0\">\n";
    for (int p = 0; p < count; ++p) {
        text += "<Polygon>";
        for (int i = 0; i < vertices; ++i) {
            const double a = 2 * M_PI * i / vertices;
            text += "<Vertex lat=\"" + QByteArray::number(47.0 + 0.005 * std::sin(a), 'f', 9) + "\" lon=\"" +
                    QByteArray::number(8.0 + 0.02 * p + 0.005 * std::cos(a), 'f', 9) + "\"/>";
        }
        text += "</Polygon>\n";
    }
    return text + "</FSData>\n";
}

// While the run computes, the window's event loop keeps going: repaints happen, clicks and keys are swallowed,
// closing is refused.
TEST_F(WindowTest, LongRunPaintsButTakesNoInput) {
    entry().setText(make_file("large.xml", many_circles(60, 4000)));
    combo().setCurrentIndex(combo().findText("XML (.xml)"));
    window.show();
    ASSERT_TRUE(exposed(window));
    QPushButton& process = control<QPushButton>("btn_process");
    int runs = 0;
    QObject::connect(&process, &QPushButton::clicked, [&] { ++runs; });

    PaintCounter counter;
    status().installEventFilter(&counter);

    QString status_at_prompt;
    QPointer<QWidget> prompt;
    ModalScript script;
    script.then<QFileDialog>([&](QFileDialog& dialog) {
        status_at_prompt = status().text();
        prompt = &dialog;
        dialog.reject();
    });

    // Pokes the window once from its own event loop while the run computes (wait cursor up, no dialog open).
    // A dialog after the scripted one would come from a second run; it is closed so the test ends.
    int unexpected_dialogs = 0;
    int pokes = 0;
    int paints_before_poke = 0;
    bool closed = false;
    QTimer poker;
    QObject::connect(&poker, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && !status_at_prompt.isEmpty() && modal != prompt) {
            ++unexpected_dialogs;
            modal->close();
            return;
        }
        if (pokes > 0 || modal != nullptr || QApplication::overrideCursor() == nullptr) return;
        ++pokes;
        paints_before_poke = counter.paints;
        status().update();
        const QPointF centre = QPointF(process.rect().center());
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QCoreApplication::postEvent(&process, new QMouseEvent(type, centre, process.mapToGlobal(centre),
                                                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        }
        QCoreApplication::postEvent(&entry(), new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
        closed = window.close() || closed;
    });
    poker.start(1);

    QTest::mouseClick(&process, Qt::LeftButton);
    poker.stop();
    QCoreApplication::processEvents();

    ASSERT_EQ(script.answered(), 1u);
    EXPECT_EQ(status_at_prompt, "Processing polygons...");
    ASSERT_EQ(pokes, 1) << "the run ended before the window's loop came round";
    EXPECT_GT(counter.paints, paints_before_poke);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(unexpected_dialogs, 0);
    EXPECT_FALSE(entry().text().endsWith("x"));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(status().text(), "Cancelled during simplified save.");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A whole run through the window: both proposed names accepted, the summary dismissed.
TEST_F(WindowTest, ProcessWritesBothFilesThroughTheDialogs) {
    entry().setText(make_file("pond.xml", R"(<?xml version="1.0"?>
<FSData version="9.0">
  <Polygon><Vertex lat="50.0" lon="10.0"/><Vertex lat="50.0" lon="10.01"/><Vertex lat="50.01" lon="10.01"/><Vertex lat="50.01" lon="10.0"/></Polygon>
</FSData>
)"));
    combo().setCurrentIndex(combo().findText("XML (.xml)"));
    window.show();
    ASSERT_TRUE(exposed(window));
    // The progress bar shows only while the run works, below the status line, and moves no other control.
    const QProgressBar& bar = control<QProgressBar>("bar_progress");
    EXPECT_TRUE(bar.isHidden());
    // The status label's width follows its text; its place doesn't.
    const auto places = [&] {
        std::vector<QRect> rects;
        for (const char* name : {"frame_path", "entry_path", "btn_browse", "frame_format", "lbl_format", "combo_format",
                                 "frame_buffer", "lbl_buffer", "spin_buffer", "btn_process"}) {
            rects.push_back(control<QWidget>(name).geometry());
        }
        rects.push_back(QRect(status().pos(), QSize()));
        return rects;
    };
    const std::vector<QRect> places_before = places();
    bool bar_shown_at_prompts = true;
    int bar_at_second_prompt = -1;
    std::vector<QRect> places_during;
    QString status_at_second_prompt;
    bool wait_cursor_at_prompt = true;
    SeenBox summary;
    ModalScript script;
    script
        .then<QFileDialog>([&](QFileDialog& dialog) {
            wait_cursor_at_prompt = QApplication::overrideCursor() != nullptr;
            bar_shown_at_prompts = bar.isVisible();
            places_during = places();
            press_accept(dialog);
        })
        .then<QFileDialog>([&](QFileDialog& dialog) {
            status_at_second_prompt = status().text();
            bar_shown_at_prompts = bar_shown_at_prompts && bar.isVisible();
            bar_at_second_prompt = bar.value();
            press_accept(dialog);
        })
        .then<QMessageBox>(press_ok(summary));
    QTest::mouseClick(&control<QPushButton>("btn_process"), Qt::LeftButton);
    EXPECT_TRUE(bar_shown_at_prompts);
    EXPECT_EQ(bar_at_second_prompt, 100) << "the buffering is done at the second prompt";
    EXPECT_GT(bar.geometry().top(), status().geometry().bottom());
    EXPECT_EQ(places_during, places_before);
    EXPECT_TRUE(bar.isHidden());

    ASSERT_EQ(script.answered(), 3u) << summary.text.toStdString();
    EXPECT_FALSE(wait_cursor_at_prompt);
    EXPECT_EQ(status_at_second_prompt, "Creating 5m buffer...");
    EXPECT_EQ(summary.title, "Optimization Complete");
    EXPECT_TRUE(summary.text.contains(native_path("pond_1m_simplified.xml"))) << summary.text.toStdString();
    EXPECT_TRUE(summary.text.contains(native_path("pond_buffered_5m.xml")));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("pond_1m_simplified.xml")));
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("pond_buffered_5m.xml")));
    EXPECT_EQ(status().text(), "Success! Both files saved.");
    EXPECT_EQ(text_colour(status()), QColor("#008000"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Each option ticked in the window gives the files the command line gives with its flag, byte for byte but for
// FSData's random UniqueGUID values; untouched, the plain files. The input has something for each option: a lake
// over the simulator's limit, a lake with an island, and a shore that touches itself.
TEST_F(WindowTest, EachOptionGivesTheCommandLinesFiles) {
    const std::string lakes =
        testing::in_kml(testing::kml_polygon(testing::ring_coordinates(-80.0, 50.0, 0.2, 14000, 3.0 / 111000)) +
                        testing::kml_polygon(testing::ring_coordinates(-79.0, 50.0, 0.05, 300),
                                             testing::ring_coordinates(-79.0, 50.0, 0.01, 40)) +
                        testing::kml_polygon("-78,50 -77.98,50 -77.98,50.02 -77.99,50.02 -77.985,50.01 -77.995,50.01 "
                                             "-77.99,50.02 -78,50.02 -78,50"));
    const struct {
        const char* name;
        std::vector<const char*> checks;  // the check boxes ticked
        QString arc;                      // the arc segments typed, if any
        std::vector<std::string> flags;
        bool warns;
    } cases[] = {
        {"no option", {}, {}, {}, true},
        {"cut", {"check_cut"}, {}, {"--max-vertices", "13107"}, true},
        {"ground metres", {"check_ground"}, {}, {"--ground-metres"}, true},
        {"arc segments", {}, "4", {"--arc-segments", "4"}, true},
        {"every ring", {"check_every_ring"}, {}, {"--every-ring"}, true},
        {"repair", {"check_repair"}, {}, {"--repair"}, true},
        {"all",
         {"check_cut", "check_ground", "check_every_ring", "check_repair"},
         "4",
         {"--max-vertices", "13107", "--ground-metres", "--arc-segments", "4", "--every-ring", "--repair"},
         false},
    };
    window.show();
    ASSERT_TRUE(exposed(window));
    combo().setCurrentIndex(combo().findText("XML (.xml)"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir by_window, by_command;
        testing::write_file(by_window.file("lakes.kml"), lakes);
        testing::write_file(by_command.file("lakes.kml"), lakes);
        // Back to the defaults, then the options as a user sets them.
        for (const char* name : {"check_cut", "check_ground", "check_every_ring", "check_repair"})
            control<QCheckBox>(name).setChecked(false);
        control<QSpinBox>("spin_arc").setValue(16);
        for (const char* name : c.checks) QTest::mouseClick(&control<QCheckBox>(name), Qt::LeftButton);
        if (!c.arc.isEmpty()) type_into(control<QSpinBox>("spin_arc"), c.arc);
        entry().setText(QString::fromStdString(by_window.file("lakes.kml")));
        SeenBox summary, warning;
        ModalScript script;
        script.then<QFileDialog>(press_accept).then<QFileDialog>(press_accept).then<QMessageBox>(press_ok(summary));
        if (c.warns) script.then<QMessageBox>(press_ok(warning));
        QTest::mouseClick(&control<QPushButton>("btn_process"), Qt::LeftButton);
        ASSERT_EQ(script.answered(), c.warns ? 4u : 3u) << summary.text.toStdString();
        EXPECT_EQ(summary.title, "Optimization Complete");
        if (c.warns) {
            EXPECT_EQ(warning.title, "Output Check");
        }

        QStringList arguments{"--format", "xml", "--quiet"};
        for (const std::string& flag : c.flags) arguments << QString::fromStdString(flag);
        arguments << QString::fromStdString(by_command.file("lakes.kml"));
        QProcess command;
        command.start(TARNQUILL_CLI, arguments);
        ASSERT_TRUE(command.waitForFinished(600'000));
        EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();

        EXPECT_EQ(testing::files_in(by_window.path()), testing::files_in(by_command.path()));
        for (const char* name : {"lakes_1m_simplified.xml", "lakes_buffered_5m.xml"}) {
            EXPECT_TRUE(testing::comparable(by_window.path() / name) == testing::comparable(by_command.path() / name))
                << name;
        }
    }
}

// Once armed, holds the first thread that looks for GEOS's interrupt until a stop is requested, then lets GEOS see
// it: a GEOS call is under way when the stop comes, whatever the machine's speed. Put before the program's own
// look, which it calls after.
class HeldInGeos {
public:
    HeldInGeos() {
        geos();  // the program's look is in place once there is a context
        current_ = this;
        programs_look_ = GEOS_interruptRegisterCallback(&look);
    }
    ~HeldInGeos() {
        GEOS_interruptRegisterCallback(programs_look_);
        current_ = nullptr;
    }
    HeldInGeos(const HeldInGeos&) = delete;
    HeldInGeos& operator=(const HeldInGeos&) = delete;

    void arm() { armed_ = true; }
    bool holding() const { return holding_; }

private:
    static void look() {
        HeldInGeos& self = *current_;
        if (self.armed_.exchange(false)) {
            self.holding_ = true;
            for (int waited_ms = 0; !stop_requested() && waited_ms < 600'000; ++waited_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (self.programs_look_ != nullptr) self.programs_look_();
    }

    static inline HeldInGeos* current_ = nullptr;
    GEOSInterruptCallback* programs_look_ = nullptr;
    std::atomic<bool> armed_{false};
    std::atomic<bool> holding_{false};
};

// Cancel, the one control that takes input while a run computes, or Escape, stops the run inside GEOS: while it
// reads, nothing is written; while it buffers, the simplified file saved before stays and the buffered one is
// not written. The status line says "Cancelled." in gray, and no box follows.
TEST_F(WindowTest, CancelStopsTheRunWhereverItIs) {
    const struct {
        const char* name;
        bool after_first_save;
        bool escape;
    } cases[] = {
        {"Cancel while reading", false, false},
        {"Escape while buffering", true, true},
    };
    window.show();
    ASSERT_TRUE(exposed(window));
    combo().setCurrentIndex(combo().findText("XML (.xml)"));
    QPushButton& cancel = control<QPushButton>("btn_cancel");
    EXPECT_TRUE(cancel.isHidden());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir dir;
        const std::string input = dir.file("lakes.kml");
        testing::write_file(input, testing::many_lakes_kml(300));
        entry().setText(QString::fromStdString(input));
        HeldInGeos held;
        if (!c.after_first_save) held.arm();
        bool cancel_shown = false;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (!held.holding() || stop_requested()) return;
            cancel_shown = cancel.isVisible() && cancel.isEnabled();
            if (c.escape) {
                QTest::keyClick(&window, Qt::Key_Escape);
            } else {
                QTest::mouseClick(&cancel, Qt::LeftButton);
            }
        });
        watcher.start(5);
        int boxes = 0;
        ModalScript script;
        script.then<QFileDialog>([&](QFileDialog& dialog) {
            held.arm();
            press_accept(dialog);
        });
        script.then<QMessageBox>([&](QMessageBox& box) {
            ++boxes;
            box.close();
        });
        QTest::mouseClick(&control<QPushButton>("btn_process"), Qt::LeftButton);
        watcher.stop();
        EXPECT_TRUE(cancel_shown);
        EXPECT_EQ(script.answered(), c.after_first_save ? 1u : 0u);
        EXPECT_EQ(boxes, 0);
        EXPECT_EQ(status().text(), "Cancelled.");
        EXPECT_EQ(text_colour(status()), QColor("#808080"));
        EXPECT_TRUE(cancel.isHidden());
        EXPECT_FALSE(stop_requested());
        std::set<std::string> expected{"lakes.kml"};
        if (c.after_first_save) expected.insert("lakes_1m_simplified.xml");
        EXPECT_EQ(testing::files_in(dir.path()), expected);
    }
}

// A lake some 3 km across with an island of 1 km in its middle, near 10 E, 50 N, as KML; and where the middle lies
// in the working coordinates (Web Mercator), where the lake's circles are some 2,600 and 870 units round it.
std::string island_lake_kml() {
    return testing::in_kml(testing::kml_polygon(testing::ring_coordinates(10.0, 50.0, 0.015, 64),
                                                testing::ring_coordinates(10.0, 50.0, 0.005, 32)));
}
const QPointF island_lake_middle(10.0 / 180 * std::numbers::pi * 6378137.0,
                                 6378137.0 * std::log(std::tan(std::numbers::pi / 4 + 25.0 / 180 * std::numbers::pi)));

// What the preview's map shows at places in working coordinates, then at a corner of the canvas, once every
// tile is drawn.
std::vector<QColor> preview_colours(PreviewWindow& preview, const std::vector<QPointF>& places) {
    MapCanvas& canvas = preview.canvas();
    EXPECT_TRUE(QTest::qWaitFor([&] { return canvas.drawing_finished(); }, testing::hang_milliseconds));
    QApplication::processEvents();
    const QImage image = canvas.grab().toImage();
    std::vector<QColor> colours;
    for (const QPointF& place : places) {
        const QPointF pixel = canvas.view().pixel_of(place);
        EXPECT_TRUE(image.valid(static_cast<int>(pixel.x()), static_cast<int>(pixel.y())))
            << "(" << place.x() << ", " << place.y() << ") is at pixel (" << pixel.x() << ", " << pixel.y()
            << "), outside the canvas's " << image.width() << " x " << image.height();
        colours.push_back(image.pixelColor(static_cast<int>(pixel.x()), static_cast<int>(pixel.y())));
    }
    // Last, a corner of the canvas, far from a round lake and its buffer however wide the canvas is.
    colours.push_back(image.pixelColor(3, 3));
    return colours;
}

// The Preview button sits below the progress row, inside the window, and takes a path only once it names a file
// in a format Tarnquill reads.
TEST_F(WindowTest, PreviewIsEnabledOnceThePathNamesAFileTarnquillReads) {
    window.show();
    ASSERT_TRUE(exposed(window));
    QPushButton& preview = control<QPushButton>("btn_preview");
    EXPECT_EQ(preview.text(), "Preview");
    EXPECT_FALSE(preview.isEnabled());
    EXPECT_GT(preview.geometry().top(), control<QProgressBar>("bar_progress").geometry().bottom());
    EXPECT_TRUE(window.rect().contains(preview.geometry()));
    const struct {
        QString path;
        bool enabled;
    } cases[] = {
        {native_path("missing.kml"), false},
        {make_file("notes.txt", "lake"), false},
        {QString::fromStdString(folder.path().toStdString()), false},
        {make_file("lake.kml", QByteArray::fromStdString(island_lake_kml())), true},
        {QString(), false},
    };
    for (const auto& c : cases) {
        entry().setText(c.path);
        EXPECT_EQ(preview.isEnabled(), c.enabled) << c.path.toStdString();
    }
}

// Preview reads the input on its own and shows it, the island as land; a run while it is open hands it the
// simplified and buffered sets, the buffer's ring round the shore; a click names the lake.
TEST_F(WindowTest, PreviewShowsTheInputAndTheRunsSetsOverIt) {
    // Shapefiles keep the island: no warning follows the summary.
    entry().setText(make_file("lake.kml", QByteArray::fromStdString(island_lake_kml())));
    spin().set_text("200");
    window.show();
    ASSERT_TRUE(exposed(window));
    QTest::mouseClick(&control<QPushButton>("btn_preview"), Qt::LeftButton);
    PreviewWindow* preview = window.preview();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->windowTitle(), "Tarnquill Preview");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.preview_read_finished(); }, testing::hang_milliseconds));
    const auto check = [&](const char* name) -> QCheckBox& {
        auto* box = preview->findChild<QCheckBox*>(name);
        if (box == nullptr) throw std::runtime_error(std::string("no check box ") + name);
        return *box;
    };
    EXPECT_EQ(check("check_input").text(), "Input: 1 polygons, 98 vertices");
    EXPECT_EQ(check("check_buffered").text(), "Buffered (none yet)");
    EXPECT_TRUE(control<QProgressBar>("bar_progress").isHidden());

    const QPointF middle = island_lake_middle;
    const QPointF water = middle + QPointF(1700, 0), ring = middle + QPointF(2700, 0);
    std::vector<QColor> seen = preview_colours(*preview, {water, middle});
    EXPECT_NE(seen[0], preview::background_colour());
    EXPECT_EQ(seen[1], preview::background_colour());
    EXPECT_EQ(seen[2], preview::background_colour());

    SeenBox summary;
    ModalScript script;
    script.then<QFileDialog>(press_accept).then<QFileDialog>(press_accept).then<QMessageBox>(press_ok(summary));
    QTest::mouseClick(&control<QPushButton>("btn_process"), Qt::LeftButton);
    ASSERT_EQ(script.answered(), 3u) << summary.text.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return check("check_buffered").text().startsWith("Buffered: 1 polygons"); },
                                testing::hang_milliseconds))
        << check("check_buffered").text().toStdString();
    EXPECT_EQ(check("check_input").text(), "Input: 1 polygons, 98 vertices");
    EXPECT_TRUE(check("check_simplified").text().startsWith("Simplified: 1 polygons"));

    // Fit takes in the buffer too.
    QTest::mouseClick(preview->findChild<QPushButton*>("btn_fit"), Qt::LeftButton);
    seen = preview_colours(*preview, {water, middle, ring});
    EXPECT_NE(seen[0], preview::background_colour());
    EXPECT_EQ(seen[1], preview::background_colour());
    EXPECT_NE(seen[2], preview::background_colour());
    EXPECT_NE(seen[2], seen[0]);
    EXPECT_EQ(seen[3], preview::background_colour());

    MapCanvas& canvas = preview->canvas();
    const QPointF at = canvas.view().pixel_of(water);
    QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    const QString picked = preview->findChild<QLabel*>("lbl_picked")->text();
    EXPECT_TRUE(picked.startsWith("Input: polygon 1 of the file\nVertices: 98 before simplification, "))
        << picked.toStdString();
}

}  // namespace
}  // namespace tarnquill

int main(int argc, char** argv) {
    // Test discovery runs the binary at build time, where there may be no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

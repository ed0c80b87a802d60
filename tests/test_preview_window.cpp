// The preview window: its controls, fitting and keeping the view, panning and zooming, the layer check boxes,
// the place under the pointer and a click naming a polygon.

#include "app/preview_window.h"

#include "base/geometry.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarnquill {
namespace {

using preview::LayerKind;

// A layer of axis-aligned squares (min x, min y, side), each with a square hole where a fourth number is given.
std::shared_ptr<const preview::Layer> squares(std::vector<std::array<double, 4>> shapes,
                                              std::vector<preview::PolygonFacts> facts) {
    // Each square becomes one CompactPolygon, and `facts` has to run in the same order: the click
    // test finds polygon 9 in the second square because its facts stand second. A fourth number of
    // 0 means no hole.
    std::vector<CompactPolygon> polygons;
    for (const auto& [x, y, side, hole] : shapes) {
        CompactPolygon polygon;
        // Five points, the last repeating the first to close the ring, so a plain square counts as
        // 5 vertices. With y upwards this ring runs counter-clockwise.
        polygon.xy = {x, y, x + side, y, x + side, y + side, x, y + side, x, y};
        polygon.ring_ends = {5};
        if (hole > 0) {
            // The hole sits in the middle: for {0, 0, 1000, 400}, hx is 0 + (1000 - 400) / 2 =
            // 300, so it spans 300 to 700 both ways. Its points run clockwise, against the outer
            // ring.
            const double hx = x + (side - hole) / 2, hy = y + (side - hole) / 2;
            polygon.xy.insert(polygon.xy.end(), {hx, hy, hx, hy + hole, hx + hole, hy + hole, hx + hole, hy, hx, hy});
            // Ring ends count points from the start of the polygon, not numbers in `xy`: 5 closes
            // the outer ring and 10 the hole.
            polygon.ring_ends.push_back(10);
        }
        // One member takes in all rings, so its end is the ring count: 1 for a plain square, 2
        // with a hole.
        polygon.member_ends = {static_cast<std::uint32_t>(polygon.ring_ends.size())};
        polygons.push_back(std::move(polygon));
    }
    preview::LayerBuilder builder;
    builder.add(std::span<const CompactPolygon>(polygons), facts);
    return builder.snapshot();
}

// A vertex count left empty means not known, which the picked label words as "unknown".
preview::PolygonFacts facts_of(std::uint32_t number, std::optional<std::uint32_t> before = {},
                               std::optional<std::uint32_t> after = {},
                               preview::PolygonStatus status = preview::PolygonStatus::plain, std::string reason = {}) {
    preview::PolygonFacts facts;
    facts.number = number;
    facts.vertices_before = before;
    facts.vertices_after = after;
    facts.status = status;
    facts.reason = std::move(reason);
    return facts;
}

class PreviewWindowTest : public ::testing::Test {
protected:
    PreviewWindowTest() {
        window.resize(900, 600);
        window.show();
        // An exception rather than an ASSERT, which cannot be used in a constructor; GoogleTest
        // reports it as a failure and does not run the test body.
        if (!QTest::qWaitForWindowExposed(&window, testing::hang_milliseconds))
            throw std::runtime_error("the window never showed");
    }

    template <class Widget>
    Widget& control(const char* name) {
        // The search goes through all descendants and matches type as well as name, so a control
        // of another class also counts as missing. Throwing keeps the tests from going through a
        // null pointer.
        auto* widget = window.findChild<Widget*>(name);
        if (widget == nullptr) throw std::runtime_error(std::string("no control ") + name);
        return *widget;
    }
    MapCanvas& canvas() { return control<MapCanvas>("canvas_map"); }

    // A lake of 1 km with an island of 400 m, and a pond to its east; a skipped polygon north of them.
    void set_input() {
        window.set_layer(LayerKind::input,
                         squares({{0, 0, 1000, 400}, {1500, 0, 300, 0}, {0, 1500, 300, 0}},
                                 {facts_of(7, 10, 8), facts_of(9, 5, 5),
                                  facts_of(12, 5, {}, preview::PolygonStatus::skipped, "invalid: Self-intersection")}));
    }

    // What the canvas shows once every tile is drawn.
    QImage picture() {
        // The wait keeps the event loop running while tiles are drawn. EXPECT is used because
        // ASSERT cannot return from a function that has a value to give.
        EXPECT_TRUE(QTest::qWaitFor([&] { return canvas().drawing_finished(); }, testing::hang_milliseconds));
        QApplication::processEvents();
        return canvas().grab().toImage();
    }
    QColor at(const QImage& image, QPointF working) {
        // The place is turned into a pixel with the view as it is now, so the image must have been
        // taken since the view last changed, and the place must lie inside it.
        const QPointF pixel = canvas().view().pixel_of(working);
        return image.pixelColor(static_cast<int>(pixel.x()), static_cast<int>(pixel.y()));
    }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        // `button` is the one that caused the event and `buttons` those held after it: a move has
        // no causing button, and a release of the only one leaves none. sendEvent returns once the
        // event is handled, so a test can check right after.
        QMouseEvent event(type, at, canvas().mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&canvas(), &event);
    }
    void click(QPointF at) {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }
    void wheel(QPointF at, int eighths) {
        // Qt counts wheel turns in eighths of a degree, so the usual notch of 15 degrees is 120.
        QWheelEvent event(at, canvas().mapToGlobal(at), QPoint(), QPoint(0, eighths), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&canvas(), &event);
    }

    PreviewWindow window;
};

TEST_F(PreviewWindowTest, IsANamedWindowOfItsOwnWithACheckBoxALayer) {
    EXPECT_EQ(window.objectName(), "preview");
    EXPECT_EQ(window.windowTitle(), "Tarnquill Preview");
    EXPECT_TRUE(window.isWindow());
    EXPECT_EQ(window.windowModality(), Qt::NonModal);
    EXPECT_EQ(control<QPushButton>("btn_fit").text(), "Fit");
    EXPECT_NO_THROW(control<QLabel>("lbl_picked"));
    EXPECT_NO_THROW(control<QLabel>("lbl_cursor"));
    set_input();
    // The lake with its island has 10 vertices and the other two polygons 5 each, closing points
    // included: 20.
    EXPECT_EQ(control<QCheckBox>("check_input").text(), "Input: 3 polygons, 20 vertices");
    EXPECT_EQ(control<QCheckBox>("check_simplified").text(), "Simplified (none yet)");
    EXPECT_EQ(control<QCheckBox>("check_buffered").text(), "Buffered (none yet)");
    for (const char* name : {"check_input", "check_simplified", "check_buffered"}) {
        EXPECT_TRUE(control<QCheckBox>(name).isChecked()) << name;
    }
}

TEST_F(PreviewWindowTest, FitsTheFirstLayerAndKeepsTheViewWhenLayersCome) {
    set_input();
    const preview::View fitted = canvas().view();
    // The bounds are those of all three polygons: the pond reaches x = 1500 + 300 and the skipped
    // polygon y = 1500 + 300, so skipped polygons count for the fit too.
    EXPECT_EQ(fitted, preview::fitted_view({0, 0, 1800, 1800}, canvas().width(), canvas().height()));
    canvas().zoom(3, QPointF(10, 10));
    const preview::View zoomed = canvas().view();
    // The view is now off the fitted one, so a fit set off by a new layer, or by the input set
    // again, would show as a difference.
    window.set_layer(LayerKind::simplified, squares({{0, 0, 1000, 400}}, {facts_of(7, 10, 8)}));
    set_input();
    EXPECT_EQ(canvas().view(), zoomed);
    EXPECT_EQ(control<QCheckBox>("check_simplified").text(), "Simplified: 1 polygons, 10 vertices");
}

TEST_F(PreviewWindowTest, DragsPanWheelAndKeysZoomAndFitComesBack) {
    set_input();
    const preview::View fitted = canvas().view();
    // A drag keeps the place under the pointer under it.
    const QPointF from(300, 200), to(360, 170);
    const QPointF held = fitted.working_of(from);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    // Two moves, by (30, -15) and then (60, -30) from the press. Adding up both offsets from the
    // press would pan by (90, -45) and miss.
    mouse(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(canvas().view().zoom, fitted.zoom);
    EXPECT_NEAR(canvas().view().pixel_of(held).x(), to.x(), 1);
    EXPECT_NEAR(canvas().view().pixel_of(held).y(), to.y(), 1);

    // The wheel zooms about the pointer, a notch a step; half notches add up.
    const QPointF pointer(200, 150);
    const QPointF under = canvas().view().working_of(pointer);
    const int zoom = canvas().view().zoom;
    wheel(pointer, 120);
    // The view's zoom number falls as the wheel turns forward, and as + is pressed below.
    EXPECT_EQ(canvas().view().zoom, zoom - 1);
    wheel(pointer, 60);
    // Half a notch, 60 of 120, changes nothing yet but is kept; the next 60 completes the step.
    EXPECT_EQ(canvas().view().zoom, zoom - 1);
    wheel(pointer, 60);
    EXPECT_EQ(canvas().view().zoom, zoom - 2);
    EXPECT_NEAR(canvas().view().pixel_of(under).x(), pointer.x(), 1);
    EXPECT_NEAR(canvas().view().pixel_of(under).y(), pointer.y(), 1);
    // Two notches back undo the two steps forward, so the keys start from `zoom` again.
    wheel(pointer, -240);
    EXPECT_EQ(canvas().view().zoom, zoom);

    // + and - zoom about the middle.
    const QPointF middle(canvas().width() / 2.0, canvas().height() / 2.0);
    const QPointF centre = canvas().view().working_of(middle);
    QTest::keyClick(&canvas(), Qt::Key_Plus);
    EXPECT_EQ(canvas().view().zoom, zoom - 1);
    QTest::keyClick(&canvas(), Qt::Key_Minus);
    QTest::keyClick(&canvas(), Qt::Key_Minus);
    EXPECT_EQ(canvas().view().zoom, zoom + 1);
    EXPECT_NEAR(canvas().view().pixel_of(centre).x(), middle.x(), 1);

    QTest::mouseClick(&control<QPushButton>("btn_fit"), Qt::LeftButton);
    EXPECT_EQ(canvas().view(), fitted);
}

TEST_F(PreviewWindowTest, CheckBoxesShowAndHideTheirLayers) {
    set_input();
    window.set_layer(LayerKind::buffered, squares({{-100, -100, 1200, 200}}, {facts_of(7)}));
    // Room round the data.
    canvas().zoom(-4, QPointF(canvas().width() / 2.0, canvas().height() / 2.0));
    QImage image = picture();
    // The lake's hole spans 300 to 700, while the buffered square spans -100 to 1100 with a hole
    // from 400 to 600. So (100, 100) lies in both layers, (350, 350) and (-50, 500) in the
    // buffered one alone, and (500, 500) in neither.
    const QColor lake = at(image, {100, 100}), island = at(image, {350, 350});
    const QColor band = at(image, {-50, 500}), island_middle = at(image, {500, 500});
    EXPECT_NE(lake, island);
    EXPECT_EQ(island, band);
    EXPECT_EQ(island_middle, preview::background_colour());
    EXPECT_EQ(at(image, {-300, 500}), preview::background_colour());

    control<QCheckBox>("check_buffered").setChecked(false);
    image = picture();
    // The colour changes when the buffered layer goes, so both layers had a part in it.
    EXPECT_NE(at(image, {100, 100}), lake);
    EXPECT_EQ(at(image, {350, 350}), preview::background_colour());
    EXPECT_EQ(at(image, {-50, 500}), preview::background_colour());
    EXPECT_NE(at(image, {100, 100}), preview::background_colour());

    control<QCheckBox>("check_input").setChecked(false);
    image = picture();
    EXPECT_EQ(at(image, {100, 100}), preview::background_colour());
    control<QCheckBox>("check_buffered").setChecked(true);
    image = picture();
    // Only the buffered layer is shown now, yet the colour matches the first picture, where the
    // input was shown but did not reach this place.
    EXPECT_EQ(at(image, {350, 350}), band);
}

TEST_F(PreviewWindowTest, AClickNamesThePolygonUnderIt) {
    set_input();
    // One view serves all the clicks, as press and release fall on the same pixel and drag
    // nothing.
    const preview::View& view = canvas().view();
    QLabel& picked = control<QLabel>("lbl_picked");
    click(view.pixel_of({100, 100}));
    EXPECT_EQ(picked.text(), "Input: polygon 7 of the file\nVertices: 10 before simplification, 8 after\nNot cut");
    click(view.pixel_of({1600, 100}));
    EXPECT_TRUE(picked.text().startsWith("Input: polygon 9 of the file")) << picked.text().toStdString();
    click(view.pixel_of({100, 1600}));
    EXPECT_EQ(picked.text(),
              "Input: polygon 12 of the file\nVertices: 5 before simplification, unknown after\n"
              "Skipped: invalid: Self-intersection");
    // The island is no part of the lake.
    click(view.pixel_of({500, 500}));
    // (500, 500) is within the lake's outer ring but inside its hole, 300 to 700.
    EXPECT_EQ(picked.text(), "No polygon here.");
    // A hidden layer names nothing.
    control<QCheckBox>("check_input").setChecked(false);
    click(view.pixel_of({100, 100}));
    EXPECT_EQ(picked.text(), "No polygon here.");
}

TEST_F(PreviewWindowTest, ThePointersPlaceAndTheScaleComeFromTheIntegratorsFunctions) {
    set_input();
    QLabel& cursor = control<QLabel>("lbl_cursor");
    const QPointF at(250, 120);
    const QPointF working = canvas().view().working_of(at);
    // No button is held: hovering alone updates the label. With no longitude and latitude function
    // set yet, it shows working coordinates to one decimal.
    mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(cursor.text(), QStringLiteral("x %1, y %2").arg(working.x(), 0, 'f', 1).arg(working.y(), 0, 'f', 1));

    window.set_lon_lat([](QPointF place) -> std::optional<QPointF> {
        if (place.x() > 1e6) return std::nullopt;
        return QPointF(-17.5, 59.25);
    });
    // The same place now reads as latitude first, to five decimals, with the sign turned into a
    // letter: -17.5 becomes 17.50000° W.
    mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(cursor.text(), QString::fromUtf8("59.25000° N, 17.50000° W"));

    std::optional<QPointF> asked;
    window.set_ground_scale([&](QPointF place) -> std::optional<double> {
        asked = place;
        return 0.5;
    });
    // Called for the drawing it brings about, during which the scale function is asked; the image
    // itself is not needed.
    picture();
    // ASSERT, since the next lines read the optional's value. The scale is asked for at the centre
    // of the view, not under the pointer.
    ASSERT_TRUE(asked.has_value());
    EXPECT_DOUBLE_EQ(asked->x(), canvas().view().centre_x);
    EXPECT_DOUBLE_EQ(asked->y(), canvas().view().centre_y);
}

}  // namespace
}  // namespace tarnquill

// Shows the preview window for a file as a run would fill it: the input, the input simplified at 1 m with
// GEOS, and that buffered by the distance (default 5 m); with --max-vertices, input polygons over the limit
// are marked and the buffers over it cut, as the command line's option does.
//
//   preview_demo INPUT [--distance METRES] [--max-vertices N] [--at LON LAT STEPS] [--screenshot PNG]
//
// --at centres the view on a place and zooms in by STEPS from the fitted view, then clicks the middle of the
// map; --screenshot saves the window once every tile is drawn, and quits.

#include "app/preview_window.h"
#include "base/error.h"
#include "processing/cut.h"
#include "processing/pipeline.h"
#include "processing/projection.h"
#include "processing/simplify.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

namespace {

using namespace tarnquill;
using preview::LayerKind;
using preview::PolygonFacts;
using preview::PolygonStatus;

// The input's valid polygons in working coordinates, unsimplified, as the run reads them.
DataSet read_input(const std::string& path) {
    StepFailures failures;
    DataSet data = read_step(path, {}, failures);
    failures.rethrow();
    return data;
}

// Closing positions are included, so a square counts as 5, and these are the counts held against
// the limit.
std::uint32_t positions_of(const GEOSGeometry* g) {
    return static_cast<std::uint32_t>(GEOSGetNumCoordinates_r(geos().handle(), g));
}

}  // namespace

int main(int argc, char** argv) {
    // Qt takes the arguments it knows out of argc and argv, so this comes before the program looks
    // at its own.
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: preview_demo INPUT [--distance METRES] [--max-vertices N] [--screenshot PNG]\n");
        return 2;
    }
    double distance = 5;
    // 0 stands for no limit: nothing is marked and nothing is cut.
    std::int64_t max_vertices = 0;
    QString screenshot;
    std::optional<std::array<double, 3>> at;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--distance") == 0) distance = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--max-vertices") == 0) max_vertices = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--screenshot") == 0) screenshot = argv[i + 1];
        // The one option with three values. The extra step of 2 skips the two that the loop's own
        // step doesn't: found at 2, its values are at 3 to 5 and the loop goes on at 6.
        if (std::strcmp(argv[i], "--at") == 0 && i + 3 < argc) {
            at = {std::atof(argv[i + 1]), std::atof(argv[i + 2]), std::atof(argv[i + 3])};
            i += 2;
        }
    }
    try {
        const DataSet input = read_input(argv[1]);
        const PolygonList& polygons = input.polygons;
        PolygonList simplified;
        std::vector<PolygonFacts> input_facts, simplified_facts, buffered_facts;
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            simplified.push_back(simplify_keeping_topology(polygons[i].get(), 1.0));
            PolygonFacts facts;
            facts.number = static_cast<std::uint32_t>(i + 1);
            facts.vertices_before = positions_of(polygons[i].get());
            facts.vertices_after = positions_of(simplified.back().get());
            // Stored before the limit is looked at, so the over-limit mark reaches only the input
            // layer and not the simplified one or the buffers, whose facts start from these.
            simplified_facts.push_back(facts);
            // Only a count above the limit is marked: with a limit of 100, a polygon of 100
            // positions passes and one of 101 doesn't.
            if (max_vertices > 0 && *facts.vertices_before > max_vertices) facts.status = PolygonStatus::over_limit;
            input_facts.push_back(facts);
        }
        const PolygonList buffers = buffer_polygons(simplified, distance, default_arc_segments, std::nullopt);
        PolygonList buffered;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            // Relies on the buffers being in the order of the simplified polygons, one for each.
            PolygonFacts facts = simplified_facts[i];
            PolygonList one;
            // The buffers are const and the cut takes over its list, so it gets a clone, which
            // Geometry then owns. Cutting one polygon at a time keeps it known which polygon the
            // pieces come from.
            one.push_back(Geometry(GEOSGeom_clone_r(geos().handle(), buffers[i].get())));
            if (max_vertices > 0) {
                CutPolygons cut = cut_to_vertex_limit(std::move(one), max_vertices, WrittenPart::whole, i);
                one = std::move(cut.polygons);
                if (cut.polygons_cut > 0) {
                    facts.status = PolygonStatus::cut;
                    facts.pieces = static_cast<std::uint32_t>(cut.pieces);
                }
            }
            for (Geometry& piece : one) {
                buffered.push_back(std::move(piece));
                // Each piece gets a copy of its polygon's facts, which keeps the two lists the
                // same length: a buffer cut into three adds three polygons and three equal facts.
                buffered_facts.push_back(facts);
            }
        }

        const auto copy_of = [](const PolygonList& list, const std::vector<PolygonFacts>& facts) {
            preview::LayerBuilder builder;
            builder.add(std::span<const Geometry>(list), facts);
            return builder.snapshot();
        };
        PreviewWindow window;
        window.set_layer(LayerKind::input, copy_of(polygons, input_facts));
        window.set_layer(LayerKind::simplified, copy_of(simplified, simplified_facts));
        window.set_layer(LayerKind::buffered, copy_of(buffered, buffered_facts));
        // Both functions hold only for Web Mercator, so for other coordinates the window is given
        // neither.
        if (input.coordinates.kind == CoordinateSystem::Kind::web_mercator) {
            window.set_lon_lat([](QPointF working) -> std::optional<QPointF> {
                Coords xy{working.x(), working.y()};
                try {
                    // Projects in place, as a ring of a single position. A place that can't be
                    // projected gives no value instead of an exception inside the window's code.
                    project_ring(xy, Direction::web_mercator_to_lon_lat, 0);
                } catch (const Error&) {
                    return std::nullopt;
                }
                return QPointF(xy[0], xy[1]);
            });
            window.set_ground_scale([](QPointF working) -> std::optional<double> {
                // The inverse Mercator formula on the sphere. Web Mercator stretches lengths by
                // 1/cos(latitude), so the cosine turns them back into ground lengths: y =
                // 8,399,738 is latitude 60 degrees, where 10 working metres are 5 on the ground.
                const double latitude = 2 * std::atan(std::exp(working.y() / 6378137.0)) - std::numbers::pi / 2;
                return std::cos(latitude);
            });
        }
        window.show();
        if (at) {
            Coords xy{(*at)[0], (*at)[1]};
            project_ring(xy, Direction::lon_lat_to_web_mercator, 0);
            // Lets the events waiting since show() run first, so that the view and the size read
            // from the canvas below are those of the window on screen.
            QApplication::processEvents();
            MapCanvas& canvas = window.canvas();
            preview::View view = canvas.view();
            view.centre_x = xy[0];
            view.centre_y = xy[1];
            // A smaller zoom number is closer in, so the steps are subtracted.
            view.zoom -= static_cast<int>((*at)[2]);
            canvas.set_view(view);
            const QPointF middle(canvas.width() / 2.0, canvas.height() / 2.0);
            // A press and a release at the same point make a click. Qt reports the buttons held
            // after the event, hence none for the release.
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent click(type, middle, canvas.mapToGlobal(middle), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(&canvas, &click);
            }
        }
        QTimer poll;
        if (!screenshot.isEmpty()) {
            // The lambda refers to locals of this block, which stay alive because the event loop
            // below runs inside it. Until drawing is finished each tick returns and the next one
            // looks again.
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (!window.canvas().drawing_finished()) return;
                QApplication::processEvents();
                if (!window.grab().save(screenshot)) std::fprintf(stderr, "cannot save %s\n", qPrintable(screenshot));
                QApplication::quit();
            });
            // Started only for a screenshot; otherwise the timer stays idle and the window remains
            // open until the user closes it.
            poll.start(500);
        }
        return application.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

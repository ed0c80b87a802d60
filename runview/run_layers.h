#pragma once

#include "preview/display_layer.h"
#include "preview/style.h"
#include "processing/run_display.h"

#include <QPointF>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnquill {

// The preview's layer of a run's set.
preview::LayerKind layer_of(DisplayedSet set);

// A run display that keeps compact display copies of a run's sets, one layer builder each, as the run passes
// them. After an add it calls `grown` with the layer, from the run's thread, unless a call for that layer is
// still unanswered: the next snapshot of the layer answers it. So a display busy drawing is told once however
// many stretches come meanwhile.
class RunLayers final : public RunDisplay {
public:
    using Grown = std::function<void(preview::LayerKind)>;
    explicit RunLayers(Grown grown = {}) : grown_(std::move(grown)) {}

    void coordinates(const DisplayedCoordinates& coordinates) override;
    void add(DisplayedSet set, std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts) override;
    void add(DisplayedSet set, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) override;

    std::shared_ptr<const preview::Layer> snapshot(preview::LayerKind kind);
    // What the run told of its coordinates; none before its first polygon.
    std::optional<DisplayedCoordinates> told_coordinates() const;

private:
    void added(DisplayedSet set);

    Grown grown_;
    std::array<preview::LayerBuilder, preview::layer_count> builders_;
    std::array<std::atomic<bool>, preview::layer_count> unanswered_{};
    mutable std::mutex mutex_;
    std::optional<DisplayedCoordinates> coordinates_;
};

// Longitude and latitude (x, y) of a place in a run's working coordinates, where they are known: Web Mercator's
// inverse for a set in Web Mercator whose system is known, none otherwise.
std::optional<QPointF> lon_lat_at(const DisplayedCoordinates& coordinates, QPointF working);
// Metres on the ground per working unit at a place: Web Mercator's scale at its latitude; none in any other
// system, whose unit the display doesn't know.
std::optional<double> ground_scale_at(const DisplayedCoordinates& coordinates, QPointF working);

}  // namespace tarnquill

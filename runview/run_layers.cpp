/*
 * Collects a run's polygons into one builder per preview layer and turns working coordinates into
 * longitude, latitude and ground scale. An add puts polygons into the builder of the set's layer
 * and then signals growth through an atomic flag per layer, which a snapshot clears again. The
 * mutex guards only the coordinates, which the run sets and a reader gets as a copy.
 */
#include "runview/run_layers.h"

#include <cmath>
#include <numbers>

namespace tarnquill {

preview::LayerKind layer_of(DisplayedSet set) {
    switch (set) {
        case DisplayedSet::input: return preview::LayerKind::input;
        case DisplayedSet::simplified: return preview::LayerKind::simplified;
        case DisplayedSet::buffered: return preview::LayerKind::buffered;
    }
    // A value that matches no case counts as input.
    return preview::LayerKind::input;
}

void RunLayers::coordinates(const DisplayedCoordinates& coordinates) {
    const std::lock_guard<std::mutex> lock(mutex_);
    coordinates_ = coordinates;
}

void RunLayers::add(DisplayedSet set, std::span<const CompactPolygon> polygons, std::span<const PolygonFacts> facts) {
    builders_[preview::index_of(layer_of(set))].add(polygons, facts);
    added(set);
}

void RunLayers::add(DisplayedSet set, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) {
    builders_[preview::index_of(layer_of(set))].add(polygons, facts);
    added(set);
}

void RunLayers::added(DisplayedSet set) {
    const preview::LayerKind kind = layer_of(set);
    // The exchange returns the flag's former value, so of several adds before a snapshot only the
    // first calls out. The polygons are in the builder by then, so a snapshot taken in answer can
    // include them.
    if (grown_ && !unanswered_[preview::index_of(kind)].exchange(true)) grown_(kind);
}

std::shared_ptr<const preview::Layer> RunLayers::snapshot(preview::LayerKind kind) {
    // Cleared before the snapshot is taken: polygons added in between bring a new call. The other
    // way round, their add would find the flag still set and stay silent.
    unanswered_[preview::index_of(kind)] = false;
    return builders_[preview::index_of(kind)].snapshot();
}

std::optional<DisplayedCoordinates> RunLayers::told_coordinates() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return coordinates_;
}

namespace {

constexpr double earth_radius = 6378137.0;

// In radians; y = 0 gives 2 * atan(1) - pi/2 = 0, the equator.
double latitude_of_mercator_y(double y) { return 2 * std::atan(std::exp(y / earth_radius)) - std::numbers::pi / 2; }

bool in_known_web_mercator(const DisplayedCoordinates& coordinates) {
    return coordinates.known && coordinates.working.kind == CoordinateSystem::Kind::web_mercator;
}

}  // namespace

std::optional<QPointF> lon_lat_at(const DisplayedCoordinates& coordinates, QPointF working) {
    if (!in_known_web_mercator(coordinates)) return std::nullopt;
    const double degrees = 180 / std::numbers::pi;
    const double lon = working.x() / earth_radius * degrees;
    const double lat = latitude_of_mercator_y(working.y()) * degrees;
    // Latitude needs no range check, as the arctangent keeps it within 90 degrees either way.
    if (!std::isfinite(lon) || !std::isfinite(lat) || std::abs(lon) > 180) return std::nullopt;
    return QPointF(lon, lat);
}

std::optional<double> ground_scale_at(const DisplayedCoordinates& coordinates, QPointF working) {
    if (!in_known_web_mercator(coordinates)) return std::nullopt;
    // At latitude 60 the cosine is 0.5, so one working unit is half a metre on the ground.
    return std::cos(latitude_of_mercator_y(working.y()));
}

}  // namespace tarnquill

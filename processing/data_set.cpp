#include "processing/data_set.h"

#include "base/parallel.h"
#include "base/platform_memory.h"
#include "base/progress.h"

#include "processing/format_table.h"
#include "processing/geometry_rules.h"
#include "processing/simplify.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tarnquill {
namespace {

// GEOS's buffer of a polygon holds some 450 bytes per position at its height: the largest polygons (a
// continent's shore has hundreds of thousands) are buffered one at a time, so that the peak of a large file is
// not two of them at once.
constexpr std::size_t buffered_one_at_a_time_from = std::size_t{1} << 17;
constexpr std::int64_t copied_over_from = std::int64_t{1} << 21;

std::int64_t total_vertices(const PolygonList& polygons) {
    std::int64_t total = 0;
    for (const Geometry& g : polygons) total += fn_vertex_count(g.get());
    return total;
}

// Simplifies each geometry at the tolerance, in the given unit. Each geometry is handed over: those that keep
// every vertex travel on as they are.
void simplify(PolygonList& polygons, double tolerance, DistanceUnit unit, const CoordinateSystem& coordinates) {
    std::optional<GroundScale> ground;
    if (unit == DistanceUnit::ground_metres) ground.emplace(coordinates);
    polygons = map_each(polygons, [&](std::size_t i) {
        const double scaled = ground ? tolerance * ground->units_per_metre(polygons[i].get()) : tolerance;
        return simplify_keeping_topology(std::move(polygons[i]), scaled);
    });
}

// One polygon grown outward by the distance, scaled to it when metres on the ground are asked.
Geometry grown_by(const GEOSGeometry* g, double distance, int arc_segments, const std::optional<GroundScale>& ground) {
    return buffer_outward(g, ground ? distance * ground->units_per_metre(g) : distance, arc_segments);
}

}  // namespace

void BatchPreparation::step(PolygonList& batch) {
    const std::size_t first = polygons_before;
    polygons_before += batch.size();
    if (projection_failure) return;
    if (!decided) {
        // The first polygon of the file decides for all of them.
        projected = is_projected(bounds_of(batch.front().get()));
        decided = true;
    }
    if (!projected) {
        try {
            batch = project_polygons(batch, Direction::lon_lat_to_web_mercator, first);
        } catch (...) {
            projection_failure = std::current_exception();
            return;
        }
    }
    if (count_failure) return;
    try {
        input_vertices += total_vertices(batch);
    } catch (...) {
        count_failure = std::current_exception();
        return;
    }
    if (!simplify_tolerance || simplify_failure || defers_simplification()) return;
    try {
        simplify(batch, *simplify_tolerance, unit, {CoordinateSystem::Kind::web_mercator, {}});
        vertices += total_vertices(batch);
    } catch (...) {
        simplify_failure = std::current_exception();
    }
}

bool BatchPreparation::failed() const { return projection_failure || count_failure || simplify_failure; }

void BatchPreparation::rethrow_failure() const {
    for (const std::exception_ptr& failure : {projection_failure, count_failure, simplify_failure}) {
        if (failure) std::rethrow_exception(failure);
    }
}

void BatchPreparation::simplify_deferred(PolygonList& polygons, const CoordinateSystem& coordinates) {
    simplify(polygons, *simplify_tolerance, unit, coordinates);
    vertices = total_vertices(polygons);
}

DataSet load_data_set(const std::string& path, std::optional<double> simplify_tolerance, DistanceUnit unit) {
    BatchPreparation preparation;
    preparation.simplify_tolerance = simplify_tolerance;
    preparation.unit = unit;
    SpatialData read = load_spatial_data(path, [&](PolygonList& batch) { preparation.step(batch); });
    preparation.rethrow_failure();
    DataSet data;
    data.polygons = std::move(read.polygons);
    data.coordinates = preparation.coordinates(read.declared_coordinate_system);
    data.input_vertices = preparation.input_vertices;
    data.vertices = preparation.input_vertices;
    if (simplify_tolerance && preparation.defers_simplification())
        preparation.simplify_deferred(data.polygons, data.coordinates);
    if (simplify_tolerance) data.vertices = preparation.vertices;
    return data;
}

PolygonList buffer_polygons(const PolygonList& polygons, double distance, int arc_segments,
                            const std::optional<GroundScale>& ground) {
    return map_each(
        polygons,
        [&](std::size_t i) {
            Geometry buffer = grown_by(polygons[i].get(), distance, arc_segments, ground);
            progress_advance(1);
            return buffer;
        },
        buffered_one_at_a_time_from);
}

std::int64_t buffer_vertices(const PolygonList& buffers) {
    // Buffers are Polygons and MultiPolygons, whose positions are all ring positions.
    std::int64_t total = 0;
    for (const Geometry& g : buffers) total += std::max(GEOSGetNumCoordinates_r(geos().handle(), g.get()), 0);
    return total;
}

DataSet buffer_data_set(const DataSet& data, double distance, int arc_segments, DistanceUnit unit) {
    DataSet grown;
    grown.coordinates = data.coordinates;
    grown.input_vertices = data.input_vertices;
    std::optional<GroundScale> ground;
    if (unit == DistanceUnit::ground_metres) ground.emplace(data.coordinates);
    grown.polygons = buffer_polygons(data.polygons, distance, arc_segments, ground);
    grown.vertices = buffer_vertices(grown.polygons);
    return grown;
}

CompactSet buffer_compactly(DataSet& data, double distance, int arc_segments, DistanceUnit unit) {
    CompactSet grown;
    grown.coordinates = data.coordinates;
    std::optional<GroundScale> ground;
    if (unit == DistanceUnit::ground_metres) ground.emplace(data.coordinates);
    grown.polygons.resize(data.polygons.size());
    std::vector<std::size_t> weights(data.polygons.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = work_weight(data.polygons[i].get());
    // The simplified polygons were made on the reading threads, in heaps that the buffering threads don't draw
    // from. Copied on the buffering threads, what each frees as it goes is what its buffers then reuse; the
    // originals' memory goes back to the system at once. Not worth its pages for a small set.
    if (data.vertices >= copied_over_from) {
        parallel_for(weights, [&](std::size_t i) {
            data.polygons[i] = adopt(GEOSGeom_clone_r(geos().handle(), data.polygons[i].get()), "Copying a polygon");
        });
        platform::release_kept_memory();
    }
    parallel_for(
        weights,
        [&](std::size_t i) {
            Geometry simplified = std::move(data.polygons[i]);
            const Geometry buffer = grown_by(simplified.get(), distance, arc_segments, ground);
            simplified.reset();
            grown.polygons[i] = compact_of(buffer.get());
            progress_advance(1);
        },
        buffered_one_at_a_time_from);
    data.polygons.clear();
    for (const CompactPolygon& p : grown.polygons) grown.vertices += static_cast<std::int64_t>(p.xy.size() / 2);
    return grown;
}

}  // namespace tarnquill

#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "processing/geometry_rules.h"
#include "processing/projection.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill {

// A set of polygons on its way through a run, with what its coordinates are and its vertex totals.
struct DataSet {
    PolygonList polygons;
    CoordinateSystem coordinates;
    // Positions of the polygons as read (fn_vertex_count, summed).
    std::int64_t input_vertices = 0;
    // Positions of the polygons now.
    std::int64_t vertices = 0;
};

// How a run's tolerance and buffer distance are meant: in the units of the set's coordinates, or as metres on
// the ground, which each polygon turns into its own units (GroundScale).
enum class DistanceUnit { coordinate_units, ground_metres };

// Reads the input's valid polygons and brings them into working coordinates: the first polygon's bounds decide
// for all; in longitude and latitude they are projected to Web Mercator, otherwise they are used as they are
// (see system_of_projected_input). With a tolerance each polygon is also simplified, keeping its topology,
// while the file is still being read. Failures count as in a plain run that reads the whole file, then
// projects, counts and simplifies the whole list: the reader's first, then each step's for its earliest polygon.
DataSet load_data_set(const std::string& path, std::optional<double> simplify_tolerance,
                      DistanceUnit unit = DistanceUnit::coordinate_units);

// The steps that go batch by batch up to simplification, done on each batch of a file's valid polygons while
// the reader reads on: the first polygon's bounds decide whether the set is in longitude and latitude, to be
// projected to Web Mercator, or projected already (see system_of_projected_input); then its positions are
// counted and, with a tolerance, each polygon is simplified, keeping its topology. Failures are kept, each
// step's for its earliest polygon, and the steps after a failed one skip the batches that follow.
struct BatchPreparation {
    std::optional<double> simplify_tolerance;
    DistanceUnit unit = DistanceUnit::coordinate_units;
    bool decided = false;
    bool projected = false;
    std::size_t polygons_before = 0;
    // Positions as read, and once simplified.
    std::int64_t input_vertices = 0;
    std::int64_t vertices = 0;
    std::exception_ptr projection_failure;
    std::exception_ptr count_failure;
    std::exception_ptr simplify_failure;

    // Replaces the batch's polygons by what the steps make of them.
    void step(PolygonList& batch);
    bool failed() const;
    // The failure of the earliest step that failed, as a plain run over the whole list meets it.
    void rethrow_failure() const;

    // Ground metres in an input's own projected system need the system the file declares, known for certain
    // only once the whole file has been read: such polygons are simplified by simplify_deferred then.
    bool defers_simplification() const { return projected && unit == DistanceUnit::ground_metres; }
    void simplify_deferred(PolygonList& polygons, const CoordinateSystem& coordinates);

    // The working coordinates, once the first polygon has decided, given what the file declared.
    CoordinateSystem coordinates(const std::string& declared) const {
        return projected ? system_of_projected_input(declared)
                         : CoordinateSystem{CoordinateSystem::Kind::web_mercator, {}};
    }
};

// Each polygon grown outward by the distance (scaled to each polygon by ground when given), with round corners
// of arc_segments per quarter circle; entry i comes from entry i.
PolygonList buffer_polygons(const PolygonList& polygons, double distance, int arc_segments,
                            const std::optional<GroundScale>& ground);
// The positions of a list of buffers.
std::int64_t buffer_vertices(const PolygonList& buffers);

// Each polygon grown outward by the distance, with round corners of arc_segments per quarter circle; entry i
// comes from entry i.
DataSet buffer_data_set(const DataSet& data, double distance, int arc_segments = default_arc_segments,
                        DistanceUnit unit = DistanceUnit::coordinate_units);

// A buffered set held compactly while it waits to be written.
struct CompactSet {
    std::vector<CompactPolygon> polygons;
    CoordinateSystem coordinates;
    std::int64_t vertices = 0;
};

// Grows each polygon as buffer_data_set does, freeing each simplified polygon once it is grown and holding each
// buffer compactly: a large set's buffers take five times its positions.
CompactSet buffer_compactly(DataSet& data, double distance, int arc_segments, DistanceUnit unit);

}  // namespace tarnquill

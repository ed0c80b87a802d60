#pragma once

#include "base/geometry.h"
#include "processing/geometry_rules.h"
#include "processing/projection.h"

#include <cstdint>
#include <optional>
#include <string>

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

// Each polygon grown outward by the distance, with round corners of arc_segments per quarter circle; entry i
// comes from entry i.
DataSet buffer_data_set(const DataSet& data, double distance, int arc_segments = default_arc_segments,
                        DistanceUnit unit = DistanceUnit::coordinate_units);

}  // namespace tarnquill

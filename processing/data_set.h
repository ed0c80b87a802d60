#pragma once

#include "base/geometry.h"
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

// Reads the input's valid polygons and brings them into working coordinates: the first polygon's bounds decide
// for all; in longitude and latitude they are projected to Web Mercator, otherwise they are used as they are
// (see system_of_projected_input). With a tolerance each polygon is also simplified, keeping its topology,
// while the file is still being read. Failures count as in a plain run that reads the whole file, then
// projects, counts and simplifies the whole list: the reader's first, then each step's for its earliest polygon.
DataSet load_data_set(const std::string& path, std::optional<double> simplify_tolerance);

// Each polygon grown outward by the distance, in the set's own units; entry i comes from entry i.
DataSet buffer_data_set(const DataSet& data, double distance);

}  // namespace tarnquill

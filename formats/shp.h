#pragma once

#include "processing/geometry.h"
#include "processing/polygon_stream.h"

#include <string>

namespace tarnquill {

// Every valid shape of the Shapefile in file order: polygon shapes as Polygons or MultiPolygons (clockwise
// rings outer, counter-clockwise rings holes), point and line shapes as points and lines, 2-D only. Null
// shapes and shapes GEOS finds invalid are left out. Needs the .shp and its .shx, not the .dbf.
PolygonList parse_shp(const std::string& path, const BatchStep& step = {});

// Writes a polygon Shapefile (.shp, .shx and a .dbf with the one field "ID" holding "1") under the path with
// its extension removed, one shape per geometry. Existing files are replaced only once all three are complete.
void write_shp(const PolygonList& polygons, const std::string& path);

}  // namespace tarnquill

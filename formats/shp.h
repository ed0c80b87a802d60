#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/polygon_writer.h"

#include <memory>
#include <string>

namespace tarnquill {

// Every shape of the Shapefile as one feature, in file order: polygon shapes as Polygons or MultiPolygons
// (clockwise rings outer, counter-clockwise rings holes), point and line shapes as points and lines, 2-D
// only; null shapes and shapes with positions beyond the workable range describe no geometry. The .prj beside
// it, when there is one, is declared as the file's coordinate system. Needs the .shp and its .shx, not the
// .dbf.
void parse_shp(const std::string& path, FeatureSink& sink);

// Writes a polygon Shapefile (.shp, .shx and a .dbf with the one field "ID" holding "1") under the path with
// its extension removed, one shape per geometry. The three files are one transaction (base/output_transaction.h):
// existing files are replaced only once all three are complete, and never so that old and new files stand
// together under the target's names: the old files are moved aside, the main file first, then the new ones take
// their names, the main file last.
void write_shp(const PolygonList& polygons, const std::string& path);
// The same a list at a time.
std::unique_ptr<PolygonWriter> open_shp_writer(const std::string& path, const WriterSettings& settings = {});

}  // namespace tarnquill

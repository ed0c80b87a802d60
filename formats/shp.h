#pragma once

#include "processing/geometry.h"

#include <string>

namespace tarnquill {

PolygonList parse_shp(const std::string& path);
void write_shp(const PolygonList& polygons, const std::string& path);

}  // namespace tarnquill

#pragma once

#include "processing/geometry.h"

#include <string>

namespace tarnquill {

PolygonList parse_kml(const std::string& path);
void write_kml(const PolygonList& polygons, const std::string& path);

}  // namespace tarnquill

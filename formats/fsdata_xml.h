#pragma once

#include "processing/geometry.h"
#include "processing/polygon_stream.h"

#include <random>
#include <string>
#include <string_view>

namespace tarnquill {

PolygonList parse_xml(const std::string& path, const BatchStep& step = {});
// The same for a document held in memory.
PolygonList parse_xml_text(std::string_view document);
void write_xml(const PolygonList& polygons, const std::string& path);
// The same for polygons in working coordinates: each outline ring is converted to longitude and latitude on
// its way out, with no converted copy of the whole list.
void write_xml_from_working(const PolygonList& polygons, const std::string& path);

// A version 4 UUID in canonical lower-case form, without braces.
std::string random_uuid_v4(std::random_device& random);

}  // namespace tarnquill

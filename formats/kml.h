#pragma once

#include "processing/geometry.h"
#include "processing/polygon_stream.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnquill {

// Every Polygon element of the file (matched by the ending of its local name, in any namespace) as one
// Polygon, in document order; rings come from the coordinates elements inside it, the first being the
// exterior. GEOS-invalid polygons are left out.
PolygonList parse_kml(const std::string& path, const BatchStep& step = {});
// The same for a document held in memory.
PolygonList parse_kml_text(std::string_view document);

// One placemark per geometry holding its outline ring, in longitude and latitude.
void write_kml(const PolygonList& polygons, const std::string& path);
// The same for polygons in working coordinates: each outline ring is converted to longitude and latitude on
// its way out, with no converted copy of the whole list.
void write_kml_from_working(const PolygonList& polygons, const std::string& path);

// Room for the longest text format_shortest_number writes ("-2.2250738585072014e-308" and the like), and for
// the fixed-size copies it writes with.
inline constexpr std::size_t shortest_number_capacity = 40;

// Writes v in the shortest text that reads back as the same double: plain decimal with at least one digit
// after the point when the decimal exponent lies in [-4, 15] (12.0, -0.5, 0.0001), otherwise scientific with
// a point only when more digits follow and at least two exponent digits (1e-05, 1.5e+16); nan, inf, -inf.
// Returns the number of characters written.
std::size_t format_shortest_number(double v, std::span<char, shortest_number_capacity> out);

}  // namespace tarnquill

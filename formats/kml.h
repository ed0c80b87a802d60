#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/output_file.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnquill {

// Every Polygon element of the file (matched by the ending of its local name, in any namespace) as one
// feature, in document order; rings come from the coordinates elements inside it, the first being the
// exterior.
void parse_kml(const std::string& path, FeatureSink& sink);
// The same for a document held in memory.
void parse_kml_text(std::string_view document, FeatureSink& sink);

// One placemark per geometry holding its outline ring, in longitude and latitude: each outline goes through
// convert on its way out when one is given.
void write_kml(const PolygonList& polygons, const std::string& path, const RingConversion& convert = {});

// Room for the longest text format_shortest_number writes ("-2.2250738585072014e-308" and the like), and for
// the fixed-size copies it writes with.
inline constexpr std::size_t shortest_number_capacity = 40;

// Writes v in the shortest text that reads back as the same double: plain decimal with at least one digit
// after the point when the decimal exponent lies in [-4, 15] (12.0, -0.5, 0.0001), otherwise scientific with
// a point only when more digits follow and at least two exponent digits (1e-05, 1.5e+16); nan, inf, -inf.
// Returns the number of characters written.
std::size_t format_shortest_number(double v, std::span<char, shortest_number_capacity> out);

}  // namespace tarnquill

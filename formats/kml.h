#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/number_format.h"
#include "formats/outlines.h"
#include "formats/polygon_writer.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnquill {

// Every Polygon element of the file (matched by the ending of its local name, in any namespace) as one
// feature, in document order; rings come from the coordinates elements inside it, the first being the
// exterior.
void parse_kml(const std::string& path, FeatureSink& sink);
// The same for a document held in memory.
void parse_kml_text(std::string_view document, FeatureSink& sink);
// The same for a document read from a source of bytes (an archive's entry), named in messages by source_name:
// read and source_name as read_xml_stream (formats/xml_reader) takes them.
void parse_kml_stream(const std::function<std::size_t(char* buffer, std::size_t capacity)>& read,
                      const std::string& source_name, FeatureSink& sink);

// One placemark per geometry holding its outline ring, in longitude and latitude: each outline goes through
// convert on its way out when one is given.
void write_kml(const PolygonList& polygons, const std::string& path, const RingConversion& convert = {});
// The same a list at a time.
std::unique_ptr<PolygonWriter> open_kml_writer(const std::string& path, const WriterSettings& settings = {});

// Appends the Placemark of a Polygon or MultiPolygon with every ring: a Polygon with its holes as
// innerBoundaryIs, a MultiPolygon's members as the Polygons of a MultiGeometry; each ring goes through convert
// (as polygon number `number`) on its way out when one is given.
void append_kml_every_ring_placemark(std::string& text, const GEOSGeometry* g, std::size_t number,
                                     const RingConversion& convert);

// Appends the text of the Placemark of one outline ring in longitude and latitude that a part of the ring gives:
// its positions, the text before them when it is the first part, the text after them when it is the last.
void append_kml_placemark(std::string& text, const Coords& positions, const RingPart& part);

}  // namespace tarnquill

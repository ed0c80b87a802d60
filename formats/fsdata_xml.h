#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/number_format.h"
#include "formats/outlines.h"
#include "formats/polygon_writer.h"

#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace tarnquill {

// Every Polygon element below the document element, in document order, as one feature with the ring its
// Vertex elements give.
void parse_xml(const std::string& path, FeatureSink& sink);
// The same for a document held in memory.
void parse_xml_text(std::string_view document, FeatureSink& sink);

// One Polygon element per geometry holding its outline ring, in longitude and latitude: each outline goes
// through convert on its way out when one is given.
void write_xml(const PolygonList& polygons, const std::string& path, const RingConversion& convert = {});
// The same a list at a time.
std::unique_ptr<PolygonWriter> open_xml_writer(const std::string& path, const WriterSettings& settings = {});

// Writes a random version 4 UUID at out in canonical lower-case form, without braces: 36 characters.
char* write_random_uuid_v4(char* out, std::random_device& random);

// Appends the lines of the Polygon element of one outline ring in longitude and latitude that a part of the ring
// gives: the Vertex lines of its positions, the lines before them when it is the first part, the line after
// them when it is the last.
void append_fsdata_polygon(std::string& text, const Coords& positions, const RingPart& part,
                           std::random_device& random);

}  // namespace tarnquill

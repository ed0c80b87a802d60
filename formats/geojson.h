#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/outlines.h"
#include "formats/polygon_writer.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnquill {

// Reads GeoJSON (RFC 7946): one JSON text, or a sequence of them, one a line (GeoJSON Lines) or each after a
// record separator 0x1E (RFC 8142). Both are told apart by nothing but their content and read alike, whatever
// the file's extension: each text is a FeatureCollection, a Feature or a bare geometry, and each Feature (a bare
// geometry counts as one) is one feature of the file, in file order.
//
// A Polygon gives a Polygon (first ring the exterior, the rest its holes), a MultiPolygon a MultiPolygon, and a
// GeometryCollection one polygon of its polygonal members, or one MultiPolygon of several (nested collections
// included). Any other geometry, a null one, a polygonal one without polygons (empty coordinates), and one whose
// coordinates don't nest as its type needs, describes no geometry. Positions are longitude, latitude; numbers
// after the second (altitudes) are dropped, and every number reads as the nearest double. Open rings are closed;
// a ring with fewer than 4 positions once closed fails the reading, as in KML. Properties and members GeoJSON
// doesn't define are skipped without being held.
//
// A crs member at the top level, as GDAL writes the older GeoJSON (a "name" such as
// "urn:ogc:def:crs:EPSG::3857"), is declared to the sink as it stands, unless it names longitude and latitude
// (CRS84, EPSG:4326); it must come before the first feature or say the same as the one in force. A file that
// can't be read, isn't JSON or isn't GeoJSON fails with an Error naming the file, line and column.
//
// With several worker threads a FeatureCollection file is cut at the commas between its features into pieces of
// about 1 MB, read by parsers of their own at once and handed on in file order, after the members before the
// features were read by one parser. Where the cutting isn't sure of what follows (members after the features,
// a collection that isn't the top level, sequences), and from a piece that fails on, one parser reads the file
// instead, so that the features, the first error and its place are one parser's whatever the thread count.
void parse_geojson(const std::string& path, FeatureSink& sink);
// The same for a text held in memory (tests and fuzzing).
void parse_geojson_text(std::string_view text, FeatureSink& sink);

// For tests: the piece size of parse_geojson (0 for the default), and the pieces joined and the files read on by
// one parser after pieces began, since the program started.
void force_geojson_piece_bytes(std::size_t bytes);
struct GeoJsonReadCounts {
    std::size_t pieces_joined = 0;
    std::size_t reads_on = 0;
};
GeoJsonReadCounts geojson_read_counts();

// Writes a FeatureCollection of one Feature per geometry, in list order, each with empty properties and its
// geometry as a Polygon or MultiPolygon with every ring, in longitude and latitude: each ring goes through convert
// on its way out when one is given. Outer rings run counter-clockwise and holes clockwise (the right-hand rule),
// a ring that runs the other way is reversed. An empty geometry gives a Feature with a null geometry, so that
// feature i is geometry i. Numbers are the shortest texts that read back as the same doubles; a coordinate that
// isn't finite fails, as JSON can't hold it. UTF-8 without a byte order mark, one Feature a line.
void write_geojson(const PolygonList& polygons, const std::string& path, const RingConversion& convert = {});
// The same a list at a time.
std::unique_ptr<PolygonWriter> open_geojson_writer(const std::string& path, const WriterSettings& settings = {});

}  // namespace tarnquill

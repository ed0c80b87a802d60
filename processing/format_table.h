#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/outlines.h"
#include "processing/data_set.h"
#include "processing/polygon_stream.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill {

enum class Format { shapefile, kml, fsdata_xml };

struct FormatRow {
    Format format;
    std::string_view label;
    std::string_view extension;
    void (*read)(const std::string& path, FeatureSink& sink);
    // Writes polygons whose outlines, when the format carries longitude and latitude, go through convert.
    void (*write)(const PolygonList& polygons, const std::string& path, const RingConversion& convert);
    // Whether the format carries longitude and latitude; otherwise the coordinates are written as they are.
    bool lon_lat;
};

// In drop-down order.
const std::array<FormatRow, 3>& format_table();

const FormatRow& format_row(Format format);

// The format a label names; none for a label the table doesn't hold.
std::optional<Format> format_of_label(std::string_view label);

// The extension of a format label; ".shp" for a label the table doesn't hold.
std::string_view ext_map(std::string_view label);

// What an input file holds: its valid polygons in file order, and what it says about their coordinates.
struct SpatialData {
    PolygonList polygons;
    // The file's own description of its coordinate system (a Shapefile's .prj); empty when it has none.
    std::string declared_coordinate_system;
};

// Reads the input with the reader its extension (any letter case) picks; never gives an empty list.
// step, when given, works on each batch of polygons while the reader reads on.
SpatialData load_spatial_data(const std::string& path, const BatchStep& step = {});

// Writes one output in the format. Formats in longitude and latitude get the polygons converted from the data
// set's coordinates on the way; Shapefiles are written as they are.
void export_file(const DataSet& data, const std::string& output_path, Format format);

}  // namespace tarnquill

#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/outlines.h"
#include "formats/polygon_writer.h"
#include "processing/data_set.h"
#include "processing/polygon_stream.h"

#include <array>
#include <memory>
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
    // A writer of the format for the target path.
    std::unique_ptr<PolygonWriter> (*open_writer)(const std::string& path);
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

// What reading an input that holds no valid polygon fails with.
inline constexpr const char* no_valid_polygons = "No valid polygon features found in this file.";

// Reads the input with the reader its extension (any letter case) picks; never gives an empty list.
// step, when given, works on each batch of polygons while the reader reads on.
SpatialData load_spatial_data(const std::string& path, const BatchStep& step = {});

// The reader its extension (any letter case) picks for an input, or the message that refuses it.
const FormatRow& input_row(const std::string& path);

}  // namespace tarnquill

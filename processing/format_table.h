#pragma once

#include "processing/geometry.h"
#include "processing/polygon_stream.h"

#include <array>
#include <string>
#include <string_view>

namespace tarnquill {

struct FormatRow {
    std::string_view label;
    std::string_view extension;
    PolygonList (*read)(const std::string& path, const BatchStep& step);
    void (*write)(const PolygonList& polygons, const std::string& path);
    // For formats written in longitude and latitude: writes polygons held in working coordinates, converting
    // on the way. Null where working coordinates are written unchanged.
    void (*write_from_working)(const PolygonList& polygons, const std::string& path);
};

// In drop-down order.
const std::array<FormatRow, 3>& format_table();

// The extension of a format label; ".shp" for a label the table doesn't hold.
std::string_view ext_map(std::string_view label);

// Reads the input with the reader its extension (any letter case) picks; never gives an empty list.
// step, when given, works on each batch of polygons while the reader reads on.
PolygonList load_spatial_data(const std::string& path, const BatchStep& step = {});

// Writes one output with the writer the label picks. Unless is_wgs84, KML and FSData outputs are converted
// from EPSG:3857 to EPSG:4326 on the way; Shapefiles are written as they are.
void export_file(const PolygonList& polygons, const std::string& output_path, std::string_view format_type,
                 bool is_wgs84 = true);

}  // namespace tarnquill

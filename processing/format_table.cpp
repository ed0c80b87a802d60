#include "processing/format_table.h"

#include "base/error.h"
#include "base/names.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/shp.h"

namespace tarnquill {
const std::array<FormatRow, 3>& format_table() {
    static const std::array<FormatRow, 3> table{{
        {Format::shapefile, "Shapefile (.shp)", ".shp", &parse_shp, &open_shp_writer, false},
        {Format::kml, "KML (.kml)", ".kml", &parse_kml, &open_kml_writer, true},
        {Format::fsdata_xml, "XML (.xml)", ".xml", &parse_xml, &open_xml_writer, true},
    }};
    return table;
}

const FormatRow& format_row(Format format) {
    for (const FormatRow& row : format_table()) {
        if (row.format == format) return row;
    }
    throw Error("Unknown output format.");
}

std::optional<Format> format_of_label(std::string_view label) {
    for (const FormatRow& row : format_table()) {
        if (row.label == label) return row.format;
    }
    return std::nullopt;
}

std::string_view ext_map(std::string_view label) {
    for (const FormatRow& row : format_table()) {
        if (row.label == label) return row.extension;
    }
    return ".shp";
}

const FormatRow& input_row(const std::string& path) {
    const std::string extension = ascii_lowercase(extension_of(path));
    for (const FormatRow& row : format_table()) {
        if (row.extension == extension) return row;
    }
    throw Error("Unsupported input format. Please select a .shp, .kml, or .xml file.");
}

SpatialData load_spatial_data(const std::string& path, const BatchStep& step) {
    const FormatRow& row = input_row(path);
    PolygonStream stream(step);
    SpatialData data{stream.read([&](FeatureSink& sink) { row.read(path, sink); }), {}};
    if (data.polygons.empty()) throw Error(no_valid_polygons);
    data.declared_coordinate_system = stream.declared_coordinate_system();
    return data;
}

}  // namespace tarnquill

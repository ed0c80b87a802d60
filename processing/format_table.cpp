#include "processing/format_table.h"

#include "base/error.h"
#include "base/names.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "processing/projection.h"

namespace tarnquill {
namespace {

// Shapefiles carry no conversion: they keep the working coordinates and every ring.
void write_shp_as_it_is(const PolygonList& polygons, const std::string& path, const RingConversion&) {
    write_shp(polygons, path);
}

}  // namespace

const std::array<FormatRow, 3>& format_table() {
    static const std::array<FormatRow, 3> table{{
        {Format::shapefile, "Shapefile (.shp)", ".shp", &parse_shp, &write_shp_as_it_is, false},
        {Format::kml, "KML (.kml)", ".kml", &parse_kml, &write_kml, true},
        {Format::fsdata_xml, "XML (.xml)", ".xml", &parse_xml, &write_xml, true},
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

SpatialData load_spatial_data(const std::string& path, const BatchStep& step) {
    std::string extension(extension_of(path));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FormatRow& row : format_table()) {
        if (row.extension != extension) continue;
        PolygonStream stream(step);
        SpatialData data{stream.read([&](FeatureSink& sink) { row.read(path, sink); }), {}};
        if (data.polygons.empty()) throw Error("No valid polygon features found in this file.");
        data.declared_coordinate_system = stream.declared_coordinate_system();
        return data;
    }
    throw Error("Unsupported input format. Please select a .shp, .kml, or .xml file.");
}

void export_file(const DataSet& data, const std::string& output_path, Format format) {
    const FormatRow& row = format_row(format);
    row.write(data.polygons, output_path, row.lon_lat ? to_lon_lat(data.coordinates) : RingConversion());
}

}  // namespace tarnquill

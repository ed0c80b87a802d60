#include "processing/format_table.h"

#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "processing/error.h"
#include "processing/names.h"

namespace tarnquill {

const std::array<FormatRow, 3>& format_table() {
    static const std::array<FormatRow, 3> table{{
        {"Shapefile (.shp)", ".shp", &parse_shp, &write_shp, nullptr},
        {"KML (.kml)", ".kml", &parse_kml, &write_kml, &write_kml_from_working},
        {"XML (.xml)", ".xml", &parse_xml, &write_xml, &write_xml_from_working},
    }};
    return table;
}

std::string_view ext_map(std::string_view label) {
    for (const FormatRow& row : format_table()) {
        if (row.label == label) return row.extension;
    }
    return ".shp";
}

PolygonList load_spatial_data(const std::string& path, const BatchStep& step) {
    std::string extension(extension_of(path));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FormatRow& row : format_table()) {
        if (row.extension != extension) continue;
        PolygonList polygons = row.read(path, step);
        if (polygons.empty()) throw Error("No valid polygon features found in this file.");
        return polygons;
    }
    throw Error("Unsupported input format. Please select a .shp, .kml, or .xml file.");
}

void export_file(const PolygonList& polygons, const std::string& output_path, std::string_view format_type,
                 bool is_wgs84) {
    for (const FormatRow& row : format_table()) {
        if (row.label != format_type) continue;
        if (row.write_from_working != nullptr && !is_wgs84) {
            row.write_from_working(polygons, output_path);
        } else {
            row.write(polygons, output_path);
        }
        return;
    }
    throw Error("Unsupported output format: " + std::string(format_type));
}

}  // namespace tarnquill

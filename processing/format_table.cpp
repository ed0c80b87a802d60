/*
 * Holds one table of file formats and answers the program's questions about them from it: which
 * can be read or written, which row a label, name or path selects, what texts and file filters a
 * user sees, and which files an output consists of. Whether a row has a reader or a writer decides
 * the lists it appears in, and the lookups search those lists, so a new row reaches menus,
 * messages and lookups together. Loading picks a row by the path's extension and runs its reader
 * into a polygon stream, which hands batches to the caller's step.
 */
#include "processing/format_table.h"

#include "base/error.h"
#include "base/names.h"
#include "formats/fsdata_xml.h"
#include "formats/geojson.h"
#include "formats/gpkg.h"
#include "formats/kml.h"
#include "formats/kmz.h"
#include "formats/shp.h"

#include <algorithm>
#include <array>

namespace tarnquill {
namespace {

constexpr std::array<std::string_view, 1> shp_extensions{".shp"};
// The order here is the order in which output_files lists them after the main file;
// declares_in_prj looks for the ".prj" entry.
constexpr std::array<std::string_view, 3> shp_companions{".shx", ".dbf", ".prj"};
constexpr std::array<std::string_view, 1> kml_extensions{".kml"};
constexpr std::array<std::string_view, 1> xml_extensions{".xml"};
// input_row accepts each of these, so a plain .json file is read as GeoJSON.
constexpr std::array<std::string_view, 4> geojson_extensions{".geojson", ".json", ".geojsonl", ".geojsons"};
constexpr std::array<std::string_view, 1> kmz_extensions{".kmz"};

// The readers of formats of one layer, which need nothing else.
template <void (*read)(const std::string&, FeatureSink&)>
void read_one_layer(const std::string& path, FeatureSink& sink, const ReaderSettings&) {
    // The parser is a template argument, so each instantiation is a plain function with the
    // signature the table's read field takes; the settings are dropped.
    read(path, sink);
}

// Unlike the one-layer readers, this one passes on the caller's choice of layers.
void read_gpkg(const std::string& path, FeatureSink& sink, const ReaderSettings& settings) {
    parse_gpkg(path, sink, settings.layers);
}

constexpr std::array<std::string_view, 1> gpkg_extensions{".gpkg"};

// In drop-down order, the formats that are only read after them.
const std::array<FormatRow, 6> rows{{
    {.name = "shp",
     .label = "Shapefile (.shp)",
     .files_label = "Shapefiles",
     .extensions = shp_extensions,
     .companions = shp_companions,
     .read = &read_one_layer<&parse_shp>,
     .open_writer = &open_shp_writer,
     .written_part = WrittenPart::whole,
     .holds_holes = true,
     .lon_lat = false,
     .vertex_limit = std::nullopt,
     .feature_name = "record",
     .features_name = "records"},
    {.name = "kml",
     .label = "KML (.kml)",
     .files_label = "KML Files",
     .extensions = kml_extensions,
     .companions = {},
     .read = &read_one_layer<&parse_kml>,
     .open_writer = &open_kml_writer,
     .written_part = WrittenPart::outline,
     .holds_holes = true,
     .lon_lat = true,
     .vertex_limit = std::nullopt,
     .feature_name = "Polygon element",
     .features_name = "Polygon elements"},
    {.name = "xml",
     .label = "XML (.xml)",
     .files_label = "XML Files",
     .extensions = xml_extensions,
     .companions = {},
     .read = &read_one_layer<&parse_xml>,
     .open_writer = &open_xml_writer,
     .written_part = WrittenPart::outline,
     .holds_holes = false,
     .lon_lat = true,
     .vertex_limit = simulator_vertex_limit,
     .feature_name = "Polygon element",
     .features_name = "Polygon elements"},
    {.name = "geojson",
     .label = "GeoJSON (.geojson)",
     .files_label = "GeoJSON Files",
     .extensions = geojson_extensions,
     .companions = {},
     .read = &read_one_layer<&parse_geojson>,
     .open_writer = &open_geojson_writer,
     .written_part = WrittenPart::whole,
     .holds_holes = true,
     .lon_lat = true,
     .vertex_limit = std::nullopt,
     .feature_name = "feature",
     .features_name = "features"},
    {.name = "gpkg",
     .label = "GeoPackage (.gpkg)",
     .files_label = "GeoPackage Files",
     .extensions = gpkg_extensions,
     .companions = {},
     .read = &read_gpkg,
     .open_writer = &open_gpkg_writer,
     .written_part = WrittenPart::whole,
     .holds_holes = true,
     .lon_lat = false,
     .vertex_limit = std::nullopt,
     .feature_name = "feature",
     .features_name = "features"},
    // Read only: Google Earth's zipped KML.
    {.name = "kmz",
     .label = "KMZ (.kmz)",
     .files_label = "KMZ Files",
     .extensions = kmz_extensions,
     .companions = {},
     .read = &read_one_layer<&parse_kmz>,
     .open_writer = nullptr,
     .written_part = WrittenPart::outline,
     .holds_holes = true,
     .lon_lat = true,
     .vertex_limit = std::nullopt,
     .feature_name = "Polygon element",
     .features_name = "Polygon elements"},
}};

// ".shp, .kml, or .xml": each readable format's own extension.
std::string readable_extensions_in_words() {
    const std::vector<const FormatRow*> formats = input_formats();
    std::string words;
    for (std::size_t k = 0; k < formats.size(); ++k) {
        // The last separator depends on the count: two formats give "a or b", three give "a, b, or
        // c". The first word gets none.
        if (k > 0) words += formats.size() == 2 ? " or " : k + 1 == formats.size() ? ", or " : ", ";
        words += formats[k]->extension();
    }
    return words;
}

}  // namespace

// The rows live as long as the program, so the pointers and references handed out below stay valid
// and needn't be freed.
std::span<const FormatRow> format_table() { return rows; }

std::vector<const FormatRow*> output_formats() {
    std::vector<const FormatRow*> formats;
    for (const FormatRow& row : rows) {
        // Leaves out KMZ, whose writer is null.
        if (row.open_writer != nullptr) formats.push_back(&row);
    }
    return formats;
}

std::vector<const FormatRow*> input_formats() {
    std::vector<const FormatRow*> formats;
    for (const FormatRow& row : rows) {
        if (row.read != nullptr) formats.push_back(&row);
    }
    return formats;
}

// The comparison is exact, case included. Only writable formats are searched, so the KMZ label
// gives null just as an unknown one does.
const FormatRow* format_of_label(std::string_view label) {
    for (const FormatRow* row : output_formats()) {
        if (row->label == label) return row;
    }
    return nullptr;
}

// Names are tried over all writable rows before labels are; null when neither matches.
const FormatRow* format_of_name(std::string_view name_or_label) {
    for (const FormatRow* row : output_formats()) {
        if (row->name == name_or_label) return row;
    }
    return format_of_label(name_or_label);
}

std::string_view ext_map(std::string_view label) {
    const FormatRow* row = format_of_label(label);
    // A label that no writable format has, KMZ's included, falls back to the Shapefile extension.
    return row != nullptr ? row->extension() : ".shp";
}

const FormatRow& input_row(const std::string& path) {
    // Lowercased because the table's extensions are lowercase: "A.SHP" has to find ".shp".
    const std::string extension = ascii_lowercase(extension_of(path));
    for (const FormatRow* row : input_formats()) {
        for (std::string_view known : row->extensions) {
            if (known == extension) return *row;
        }
    }
    throw Error(unsupported_input_message());
}

std::string unsupported_input_message() {
    return "Unsupported input format. Please select a " + readable_extensions_in_words() + " file.";
}

std::string input_heading() {
    std::string list;
    for (const FormatRow* row : input_formats()) list += (list.empty() ? "" : ", ") + std::string(row->extension());
    return "Select Input File (" + list + "):";
}

std::vector<FileFilter> browse_filters() {
    // The first filter starts empty and collects every format's patterns in the loop.
    std::vector<FileFilter> filters{{"All Supported Files", {}}};
    for (const FormatRow* row : input_formats()) {
        FileFilter own{std::string(row->files_label), {}};
        for (std::string_view extension : row->extensions) {
            std::string pattern(1, '*');
            pattern += extension;
            own.patterns.push_back(std::move(pattern));
            // Copied from the stored pattern, since the local one has just been moved from.
            // filters.front() is looked up anew each time because the push_back below may
            // reallocate the vector.
            filters.front().patterns.push_back(own.patterns.back());
        }
        filters.push_back(std::move(own));
    }
    filters.push_back({"All Files", {"*.*"}});
    return filters;
}

bool declares_in_prj(const FormatRow& format) {
    return std::find(format.companions.begin(), format.companions.end(), ".prj") != format.companions.end();
}

std::vector<std::string> output_files(const std::string& path, const FormatRow& format) {
    // A format of one file keeps the path exactly as given, whatever its extension.
    if (format.companions.empty()) return {path};
    // A set of files is named after the path's base name, the main file with the format's own extension.
    const std::string base = path.substr(0, path.size() - extension_of(path).size());
    // For a Shapefile, "a.SHP" becomes a.shp, a.shx, a.dbf and a.prj: the main file comes first
    // and the extension given is replaced.
    std::vector<std::string> files{base + std::string(format.extension())};
    for (std::string_view companion : format.companions) files.push_back(base + std::string(companion));
    return files;
}

SpatialData load_spatial_data(const std::string& path, const BatchStep& step) {
    // Chosen before the stream is set up, so an unsupported extension throws before the step sees
    // a batch.
    const FormatRow& row = input_row(path);
    PolygonStream stream(step);
    // The reader gets default settings. The declared system starts empty and is filled in below,
    // once the whole file has been read.
    SpatialData data{stream.read([&](FeatureSink& sink) { row.read(path, sink, {}); }), {}};
    // Thrown before load_data_set rethrows the failures its steps kept, so a file without valid
    // polygons is reported as such; past this point the list has at least one polygon.
    if (data.polygons.empty()) throw Error(no_valid_polygons);
    data.declared_coordinate_system = stream.declared_coordinate_system();
    return data;
}

}  // namespace tarnquill

#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/polygon_writer.h"
#include "processing/cut.h"
#include "processing/polygon_stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The formats the program reads and writes: one row each, the one place a format is described. Everything that
// names or lists formats (the drop-down, the Browse filters, the heading, the command line's names and help,
// messages, the checks for existing outputs) is made from the rows.
namespace tarnquill {

// The simulator that reads FSData XML does not display a polygon with more vertices than this.
inline constexpr std::int64_t simulator_vertex_limit = 13107;

struct FormatRow {
    // The command line's name for the format ("shp").
    std::string_view name;
    // The drop-down's label, which the outputs' messages name too ("Shapefile (.shp)").
    std::string_view label;
    // The Browse dialog's name for its files ("Shapefiles").
    std::string_view files_label;
    // The extensions of its files, taken in any letter case when read; an output gets the first.
    std::span<const std::string_view> extensions;
    // Extensions of the files written beside the main file under its name (a Shapefile's index and table).
    std::span<const std::string_view> companions;
    // Null for a format that is not read, or not written.
    void (*read)(const std::string& path, FeatureSink& sink, const ReaderSettings& settings);
    std::unique_ptr<PolygonWriter> (*open_writer)(const std::string& path, const WriterSettings& settings);
    // What its writer writes of each geometry, unless every ring is asked for.
    WrittenPart written_part;
    // Whether it holds holes and multi-polygons, so that every ring is written as it is; a format of one ring per
    // polygon gets pieces without holes that tile each polygon instead.
    bool holds_holes;
    // Whether it carries longitude and latitude; otherwise the working coordinates are written as they are.
    bool lon_lat;
    // The most vertices of a polygon that the program reading such files displays, where it has a limit.
    std::optional<std::int64_t> vertex_limit;
    // What the user calls one of its features, and several ("record", "records"), counted from 1 in the file.
    std::string_view feature_name;
    std::string_view features_name;

    std::string_view extension() const { return extensions.front(); }
};

std::span<const FormatRow> format_table();

// The rows that are written, in the drop-down's order, and those that are read.
std::vector<const FormatRow*> output_formats();
std::vector<const FormatRow*> input_formats();

// The written format a label names; null for a label the table doesn't hold.
const FormatRow* format_of_label(std::string_view label);
// The written format a short name or a label names; null for any other text.
const FormatRow* format_of_name(std::string_view name_or_label);

// The extension of a format label; ".shp" for a label the table doesn't hold.
std::string_view ext_map(std::string_view label);

// The reader its extension (any letter case) picks for an input, or the message that refuses it.
const FormatRow& input_row(const std::string& path);
// That message: "Unsupported input format. Please select a .shp, .kml, or .xml file."
std::string unsupported_input_message();
// The window's heading over the path: "Select Input File (.shp, .kml, .xml):".
std::string input_heading();

// The Browse dialog's filters, in order: every readable file, each readable format's, every file.
struct FileFilter {
    std::string label;
    std::vector<std::string> patterns;  // "*.shp"
};
std::vector<FileFilter> browse_filters();

// Whether the format's coordinate system is a .prj file beside it.
bool declares_in_prj(const FormatRow& format);

// The files an output of the format at this path consists of: the path itself, or for a format with companions
// its main file and the companions under the path's base name.
std::vector<std::string> output_files(const std::string& path, const FormatRow& format);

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

}  // namespace tarnquill

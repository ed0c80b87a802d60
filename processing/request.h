#pragma once

#include "processing/geometry_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill {

// What a run does beyond the window's three controls; at their defaults a run makes the plain outputs.
struct RunOptions {
    // Every polygon as written with more vertices than this is cut into pieces of at most this many.
    std::optional<std::int64_t> max_vertices;
    // The tolerance and the buffer distance are metres on the ground, not units of the working coordinates.
    bool ground_metres = false;
    // Segments per quarter circle in the buffer's round corners.
    int arc_segments = default_arc_segments;
    // Formats that write one outline ring per polygon write every ring and every member instead: KML its holes
    // and parts, FSData XML pieces without holes that tile each polygon.
    bool every_ring = false;
    // An invalid polygon is repaired rather than left out.
    bool repair = false;
    // The layers of an input of several (a GeoPackage's tables) to read; all where empty.
    std::vector<std::string> layers;

    bool operator==(const RunOptions&) const = default;
};

// One run as a front end asks for it: the input's path, the output format's label and the buffer distance as
// the user gave them (the run checks them and reports what it refuses), and the options.
struct RunRequest {
    std::string input;
    std::string format_label;
    std::string distance_text;
    RunOptions options;
};

}  // namespace tarnquill

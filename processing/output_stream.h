#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "formats/polygon_writer.h"
#include "processing/cut.h"
#include "processing/format_table.h"
#include "processing/projection.h"
#include "processing/request.h"
#include "processing/run_display.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnquill {

// What one output holds as it was written.
struct WrittenOutput {
    // Polygons over the format's vertex limit, where it has one.
    std::int64_t over_vertex_limit = 0;
    std::size_t polygons_cut = 0;
    std::size_t pieces = 0;
    // Holes (islands) and members of multi-polygons after the first that an outline writer left out.
    std::int64_t holes_not_written = 0;
    std::int64_t parts_not_written = 0;
};

// Where an output shows what it writes: the display and the set it is there, or no display.
struct OutputDisplay {
    RunDisplay* display = nullptr;
    DisplayedSet set = DisplayedSet::simplified;
};

// One output of a run written a list of polygons at a time, each list first cut to the vertex limit when one is
// given (and, with every ring, to one ring a piece for a format of one ring per polygon), its polygons counted
// against the format's own limit as written, and what the format leaves out of them counted. Each list as
// written goes to the display, if any, with each polygon's number in the file and whether it is a piece of a
// cut polygon or over the format's limit. Made, and committed, on one thread where a JointCommit is to take it;
// written and finished on one thread (see PolygonWriter).
class OutputStream {
public:
    OutputStream(const std::string& path, const FormatRow& format, const RunOptions& options,
                 OutputDisplay display = {});

    // Appends the polygons, in the given coordinates (the same for every list), with their numbers in the file
    // (as many, or none without a display). A list whose polygons are not kept hands them to the cut instead of
    // a copy.
    void write(PolygonList& polygons, std::span<const std::uint64_t> numbers, bool keep_polygons,
               const CoordinateSystem& coordinates);
    // The same for compact polygons, written in place unless they are to be cut.
    void write(std::span<const CompactPolygon> polygons, std::span<const std::uint64_t> numbers,
               const CoordinateSystem& coordinates);
    void finish() { writer_->finish(); }
    void commit() { writer_->commit(); }

    const WrittenOutput& written() const { return written_; }

private:
    const RingConversion& conversion(const CoordinateSystem& coordinates);
    // Whether a polygon as written is over the format's own limit, and counts it.
    bool over_limit(std::int64_t written_vertices);

    const FormatRow& format_;
    OutputDisplay display_;
    std::optional<std::int64_t> max_vertices_;
    // What the writer writes of each polygon, and whether what it can't write as one ring is cut to one ring a
    // piece first.
    WrittenPart part_;
    bool single_rings_;
    std::unique_ptr<PolygonWriter> writer_;
    std::optional<RingConversion> convert_;
    std::size_t polygons_before_ = 0;
    WrittenOutput written_;
};

}  // namespace tarnquill

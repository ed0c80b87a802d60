#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "processing/format_table.h"
#include "processing/output_stream.h"
#include "processing/projection.h"
#include "processing/request.h"
#include "processing/run_display.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The steps of a run, written once: read and simplify, write the simplified set, buffer, write the buffered set.
// The window's run (processing/run.h) takes them one after the other with a save prompt between them; the
// command line's streamed run (processing/streamed_run.h) takes them a stretch of the file at a time. Both keep
// their failures in StepFailures, which decides which one is reported.
namespace tarnquill {

// The steps in the order a plain run takes them, over the whole file one after the other.
enum class Step : std::size_t {
    read,           // the reader, and building each feature
    find_polygons,  // at least one valid polygon
    project,        // into working coordinates
    count,          // the vertex total
    simplify,
    write_simplified,  // making the output, writing it and putting it in place
    buffer,
    write_buffered,
};
inline constexpr std::size_t step_count = static_cast<std::size_t>(Step::write_buffered) + 1;

// The failures of a run's steps. A step keeps the first failure it meets, which is its earliest polygon's: the
// steps take a file's polygons in file order, and the parallel maps rethrow the lowest-numbered failure of a
// list. The run fails with the earliest step's failure, as a plain run over the whole file would. Steps may fail
// on several threads at once.
class StepFailures {
public:
    // Whether the step is to be skipped: it or an earlier step has failed.
    bool skips(Step step) const;
    bool any() const { return skips(Step::write_buffered); }
    // Keeps a failure of the step unless it has one already.
    void keep(Step step, std::exception_ptr failure);
    // Runs work unless the step is to be skipped, and keeps what it fails with.
    template <class Work>
    void attempt(Step step, const Work& work) {
        if (skips(step)) return;
        try {
            work();
        } catch (...) {
            keep(step, std::current_exception());
        }
    }
    // Rethrows the failure of the earliest step that failed; returns when none has.
    void rethrow() const;

private:
    mutable std::mutex mutex_;
    std::array<std::exception_ptr, step_count> failures_;
};

// Every run simplifies at one metre.
inline constexpr double simplify_tolerance_metres = 1.0;

// How a run's tolerance and buffer distance are meant: in the units of the set's coordinates, or as metres on
// the ground, which each polygon turns into its own units (GroundScale).
enum class DistanceUnit { coordinate_units, ground_metres };
DistanceUnit unit_of(const RunOptions& options);

// A set of polygons on its way through a run, with what its coordinates are and its vertex totals.
struct DataSet {
    PolygonList polygons;
    // Each polygon's number in the input file.
    std::vector<std::uint64_t> numbers;
    CoordinateSystem coordinates;
    // The input's features that reach no output.
    FeatureLosses losses;
    // Positions of the polygons as read (fn_vertex_count, summed).
    std::int64_t input_vertices = 0;
    // Positions of the polygons now.
    std::int64_t vertices = 0;
};

// What the read step hands on of each batch of a file's polygons as they come, in working coordinates and
// simplified, in file order, with their numbers in the file, on the stream's worker: the polygons it leaves in
// the batch stay with the set.
using TakeBatch =
    std::function<void(PolygonList& batch, std::vector<std::uint64_t>& numbers, const CoordinateSystem& coordinates)>;

// The first step: reads the input's valid polygons (the progress stage "Reading"; with repair the invalid ones
// repaired, see PolygonStream) and brings them into working coordinates while the reader reads on: the first
// polygon's bounds decide for all; in longitude and latitude they are projected to Web Mercator (a polygon with
// positions the projection can't map is left out), otherwise they are used as they are (see
// system_of_projected_input). Then their positions are counted and, with a tolerance, each polygon is
// simplified, keeping its topology. Failures go to `failures`, each step's for its earliest polygon; the steps
// after a failed one skip what follows. Ground metres in an input's own projected system need the system the
// file declares, known for certain only once the whole file has been read: such polygons are simplified then,
// and stay with the set rather than go to take. A display, where given, is told the working coordinates once
// the first polygon has decided them, and shown each batch as the input (projected, with its vertices before
// and after simplification) and the invalid polygons left out from then on (projected where they can be).
struct ReadSettings {
    std::optional<double> simplify_tolerance;
    DistanceUnit unit = DistanceUnit::coordinate_units;
    bool repair = false;
    ReaderSettings reader;
};
DataSet read_step(const std::string& input, const ReadSettings& settings, StepFailures& failures,
                  const TakeBatch& take = {}, RunDisplay* display = nullptr);
// The read step's settings for a run's options.
ReadSettings read_settings(const RunOptions& options);

// A buffered set: held compactly (a third of GEOS's memory) for an output that writes compact polygons in place,
// as GEOS geometries for one that wants geometries (a Shapefile, or a set to be cut to a vertex limit).
struct BufferedSet {
    std::vector<CompactPolygon> compact;
    PolygonList geometries;
    std::int64_t vertices = 0;
};

// The buffer step: each simplified polygon grown outward by the distance (scaled to each polygon when ground
// metres are asked), with round corners of the options' arc segments per quarter circle; entry i comes from
// entry i. The simplified polygons go as they are grown. Held in the form the output format takes best.
BufferedSet buffer_step(PolygonList& simplified, const CoordinateSystem& coordinates, double distance,
                        const RunOptions& options, const FormatRow& format);

// Each polygon grown outward by the distance (scaled to each polygon by ground when given), with round corners
// of arc_segments per quarter circle; entry i comes from entry i.
PolygonList buffer_polygons(const PolygonList& polygons, double distance, int arc_segments,
                            const std::optional<GroundScale>& ground);

// The write steps: a set appended to its output, in the set's coordinates, with its polygons' numbers in the
// file. A list whose polygons are not kept hands them over; a buffered set goes a stretch at a time, each freed
// once written.
void write_step(OutputStream& output, PolygonList& polygons, std::span<const std::uint64_t> numbers, bool keep_polygons,
                const CoordinateSystem& coordinates);
void write_step(OutputStream& output, BufferedSet& buffered, std::span<const std::uint64_t> numbers,
                const CoordinateSystem& coordinates);

}  // namespace tarnquill

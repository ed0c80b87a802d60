#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "base/polygon_facts.h"
#include "processing/projection.h"

#include <span>

namespace tarnquill {

// The sets of a run that a display shows.
enum class DisplayedSet { input, simplified, buffered };

// What the working coordinates of a run are, as a display needs to know them.
struct DisplayedCoordinates {
    CoordinateSystem working;
    // The input was in longitude and latitude, and the run projected it to Web Mercator.
    bool from_lon_lat = false;
    // What the input's coordinates are is known: they were in longitude and latitude, or the file declares its
    // system. An input in metres that declares none is taken as Web Mercator, which may be wrong.
    bool known = false;
};

// Watches a run's sets as they pass, for showing them: the run hands each stretch over as it has it, in working
// coordinates, and goes on; the display copies what it needs. A run without one costs nothing more. Calls come
// from the run's threads, one at a time for each set, calls for different sets possibly at once. A call that
// fails is the failure of the step that passed the polygons; a display that should not fail the run keeps its
// own failures.
class RunDisplay {
public:
    virtual ~RunDisplay() = default;
    // Once, before the first polygon.
    virtual void coordinates(const DisplayedCoordinates& coordinates) = 0;
    // Polygons of a set with their facts, as many facts as polygons: the input's as read and projected, before
    // simplification, a batch at a time in file order, with those left out as invalid among them (skipped, with
    // GEOS's reason); an output's as written, a cut polygon's pieces in its place (cut, with their number),
    // those the format's program won't show marked over the limit.
    virtual void add(DisplayedSet set, std::span<const CompactPolygon> polygons,
                     std::span<const PolygonFacts> facts) = 0;
    virtual void add(DisplayedSet set, std::span<const Geometry> polygons, std::span<const PolygonFacts> facts) = 0;
};

}  // namespace tarnquill

#pragma once

#include "base/parallel.h"

#include <geos_c.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnquill {

// One GEOS context per thread; its error handler keeps GEOS's last message for our errors. A stop request
// (base/progress.h) reaches into running GEOS calls through GEOS's interrupt, where GEOS looks for one.
class GeosContext {
public:
    GeosContext();
    ~GeosContext();
    GeosContext(const GeosContext&) = delete;
    GeosContext& operator=(const GeosContext&) = delete;

    // The handle for the next call. The text of an earlier call's failure is cleared, so that a failure reports
    // its own message and never an earlier one.
    GEOSContextHandle_t handle() {
        last_error_.clear();
        out_of_memory_ = false;
        interrupted_ = false;
        return handle_;
    }
    // The handle for freeing what GEOS made, which reports nothing and keeps the text of a failure just met.
    GEOSContextHandle_t handle_for_freeing() const { return handle_; }
    // Fails for a call that returned GEOS's failure value: with std::bad_alloc when GEOS ran out of memory
    // (its C API turns each exception into an error message), with Stopped when a stop request ended it
    // through GEOS's interrupt, else with an Error that says what failed and gives GEOS's text since the
    // handle was last taken, or "unknown GEOS error" when it said nothing.
    [[noreturn]] void fail(const std::string& what) const;

private:
    static void on_error(const char* message, void* self);
    GEOSContextHandle_t handle_;
    std::string last_error_;
    bool out_of_memory_ = false;
    bool interrupted_ = false;
};

// The calling thread's context.
GeosContext& geos();

struct GeometryDeleter {
    void operator()(GEOSGeometry* g) const;
};
struct CoordSeqDeleter {
    void operator()(GEOSCoordSequence* s) const;
};

using Geometry = std::unique_ptr<GEOSGeometry, GeometryDeleter>;
using CoordSeq = std::unique_ptr<GEOSCoordSequence, CoordSeqDeleter>;
using PolygonList = std::vector<Geometry>;

// Takes ownership of a GEOS result; a null result becomes an Error naming `what` and GEOS's text.
Geometry adopt(GEOSGeometry* g, const char* what);

// x,y pairs, one after the other.
using Coords = std::vector<double>;

// Closes an open ring by appending its first position and checks that it has at least 4 positions.
void close_ring(Coords& ring);
// Fails unless a closed ring of that many positions can be a polygon's ring: 4 or more.
void check_ring_positions(std::size_t positions);

// Builds a Polygon from closed rings (the first is the exterior). The rings must each hold at least 4
// positions (see close_ring).
Geometry make_polygon(std::span<const Coords> rings);

// Builds a collection of the given GEOS type (GEOS_MULTIPOLYGON, ...) from the members, which it takes over.
Geometry make_collection(int type, std::vector<Geometry> members);

// GEOS's arithmetic overflows on sums and differences of positions near the largest double: simplifying such
// a polygon never ends and buffering it crashes. No map comes anywhere near this bound, so a polygon beyond it
// is taken as invalid, like one through NaN or infinity.
inline constexpr double largest_workable_coordinate = 1e300;

// True when the value is a number within the workable range.
inline bool is_workable(double value) { return std::fabs(value) <= largest_workable_coordinate; }
// True when every value is.
bool within_workable_range(std::span<const double> values);

// The rings of one polygon as read from a file, exterior first, each closed with close_ring. A polygon element
// that had no ring has none.
using RingSet = std::vector<Coords>;

// The polygon of a ring set as read: null for a set without rings or with positions beyond the workable range
// (GEOS can't even build a ring through NaN or infinity, and NaN never closes), for the validity test to drop.
Geometry polygon_of_ring_set(const RingSet& rings);

bool is_valid(const GEOSGeometry* g);
// Why GEOS finds the geometry invalid, as it words it ("Ring Self-intersection[10 20]"); "Valid Geometry" for
// a valid one.
std::string invalidity_reason(const GEOSGeometry* g);

// GEOS's name of the geometry's kind ("Polygon", "Point", ...).
std::string geometry_kind(const GEOSGeometry* g);

// The positions of a coordinate sequence as x,y pairs.
Coords copy_coords(const GEOSCoordSequence* seq);

// A new coordinate sequence holding the x,y pairs.
CoordSeq make_coord_seq(std::span<const double> xy);

// Calls visit(ring) for every ring of a Polygon or MultiPolygon, members in order, exterior before its
// holes. Other kinds fail with an Error.
void for_each_ring(const GEOSGeometry* g, const std::function<void(const GEOSGeometry* ring)>& visit);

// A copy of a Polygon or MultiPolygon whose ring coordinates went through change(xy), which edits the x,y
// pairs of one ring in place (keeping their count). Other kinds fail with an Error.
Geometry map_rings(const GEOSGeometry* g, const std::function<void(Coords& xy)>& change);

// The work a geometry's processing takes, roughly: its positions, more for many rings, which slow down
// validity tests and buffering far beyond their share of positions.
std::size_t work_weight(const GEOSGeometry* g);

// Entry i of the result is change(i), a new geometry made from polygons[i]; the entries are worked on in
// parallel, heaviest first; those of at least one_at_a_time_from weight one at a time, as parallel_for has it.
PolygonList map_each(const PolygonList& polygons, const std::function<Geometry(std::size_t i)>& change,
                     std::size_t one_at_a_time_from = no_weight_limit);

}  // namespace tarnquill

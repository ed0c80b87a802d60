#pragma once

#include "base/error.h"
#include "base/geometry.h"
#include "formats/outlines.h"

#include <proj.h>

#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace tarnquill {

enum class Direction { lon_lat_to_web_mercator, web_mercator_to_lon_lat };

// What a position the projection can't map fails with.
class UnmappablePosition : public Error {
public:
    using Error::Error;
};

struct ProjContextDeleter {
    void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct ProjDeleter {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using ProjHandle = std::unique_ptr<PJ, ProjDeleter>;

// A context with PROJ's database whose failures reach the user through our own errors, not PROJ's log on
// stderr.
std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> quiet_context();

// PROJ's C API turns each exception into a logged message and a failure value. Whether such a message on this
// thread, since the last call, said that memory ran out.
bool proj_ran_out_of_memory();

// What PROJ made, or null when it made nothing for a reason other than memory: that fails with std::bad_alloc.
template <class Made>
Made* proj_made(Made* made) {
    if (proj_ran_out_of_memory() && made == nullptr) throw std::bad_alloc();
    return made;
}

// The context's last failure as PROJ words it.
std::string proj_message(PJ_CONTEXT* context);

// Makes sure the context can open PROJ's database, proj.db: where PROJ itself looks for it, else in `fallback`
// (the program passes share/proj beside its own folder). Fails naming the file and the folders tried.
void find_proj_database(PJ_CONTEXT* context, const std::filesystem::path& fallback);

// One transformation between EPSG:4326 (longitude first) and EPSG:3857, with a context of its own; use it
// from one thread at a time.
class Projection {
public:
    explicit Projection(Direction direction);
    // From a projected coordinate system as PROJ reads its definition (WKT, or an authority code) to EPSG:4326,
    // longitude first.
    explicit Projection(const std::string& source_definition);
    // Transforms x,y pairs in place with one call for the whole ring.
    void transform(Coords& xy) const;
    // Whether the transformation runs as its Web Mercator step alone (see the constructor).
    bool runs_mercator_step_alone() const { return mercator_step_ != nullptr; }
    // The transformation as PROJ made it, whole, for comparison with the step run alone.
    void transform_whole(Coords& xy) const;

private:
    Direction direction_;
    std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> context_;
    std::unique_ptr<PJ, ProjDeleter> transformation_;
    std::unique_ptr<PJ, ProjDeleter> mercator_step_;
};

// Projects the x,y pairs of a ring of polygon number `polygon` (counted from 0) in place, with the calling
// thread's own transformation. Fails on a position the projection can't map (see project_polygons).
void project_ring(Coords& xy, Direction direction, std::size_t polygon);

// Every position of every ring projected; entry i comes from entry i. A position the projection can't map
// (latitude ±90, or metres mistaken for degrees) fails, since nothing downstream can work with it. Failures
// number the polygons from first_number, for lists that are part of a longer one.
PolygonList project_polygons(const PolygonList& polygons, Direction direction, std::size_t first_number = 0);

// Every position of every ring projected where the projection maps them all: entry i comes from entry i, null
// where a position of polygon i can't be mapped (latitude beyond ±90, or metres mistaken for degrees).
PolygonList project_where_possible(const PolygonList& polygons, Direction direction);

// What the coordinates of a set of polygons are.
struct CoordinateSystem {
    enum class Kind {
        lon_lat,       // EPSG:4326, longitude first
        web_mercator,  // EPSG:3857 metres: the working coordinates
        projected,     // a projected input's own coordinates, in its own units
    };
    Kind kind = Kind::web_mercator;
    // For projected: the input's own system as its file describes it, and where that is a .prj beside it, the
    // .prj's text, which a Shapefile output then carries as it is.
    std::string definition;
    std::string prj;
};

// The coordinate system of an input that the bounds test finds projected: the one its file declares when PROJ
// reads that as a projected system other than Web Mercator; otherwise, as with no declaration, its coordinates
// are taken as Web Mercator metres.
CoordinateSystem system_of_projected_input(const std::string& declared);
// Whether a file's declaration of its system (a .prj's text) is one PROJ reads as Web Mercator.
bool declares_web_mercator(const std::string& declared);

// Converts outlines in the given coordinates to longitude and latitude, with the calling thread's own
// transformation; none for coordinates in longitude and latitude already.
RingConversion to_lon_lat(const CoordinateSystem& coordinates);

// How many units of a set's coordinates make one metre on the ground around each of its geometries, for
// distances given as ground metres. Web Mercator stretches lengths by its scale factor 1/cos φ, taken at the
// latitude of the geometry's bounding box's centre; a projected input's own system is taken as true to scale,
// so a metre is its units per metre (3.28083 in US survey feet) wherever the geometry lies.
class GroundScale {
public:
    explicit GroundScale(const CoordinateSystem& coordinates);
    double units_per_metre(const GEOSGeometry* g) const;

private:
    // For a projected system; Web Mercator's depends on the geometry.
    std::optional<double> fixed_units_per_metre_;
};

}  // namespace tarnquill

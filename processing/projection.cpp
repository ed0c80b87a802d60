#include "processing/projection.h"

#include "base/error.h"
#include "base/platform_files.h"
#include "base/platform_processes.h"
#include "base/progress.h"
#include "processing/geometry_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>

namespace tarnquill {
namespace {

// PROJ's C API turns each exception into a logged message and a failure value. A message about memory (its
// own std::bad_alloc, or SQLite's "out of memory" from its database) is noted, on the thread of the call.
thread_local bool proj_found_no_memory = false;

void on_proj_log(void*, int level, const char* message) {
    if (level != PJ_LOG_ERROR || message == nullptr) return;
    if (std::strstr(message, std::bad_alloc().what()) != nullptr || std::strstr(message, "out of memory") != nullptr) {
        proj_found_no_memory = true;
    }
}

}  // namespace

bool proj_ran_out_of_memory() { return std::exchange(proj_found_no_memory, false); }

std::string proj_message(PJ_CONTEXT* context) {
    const char* text = proj_context_errno_string(context, proj_context_errno(context));
    return text != nullptr ? text : "unknown PROJ error";
}

namespace {

// An installed or unpacked copy of the program may carry its own PROJ data.
std::filesystem::path bundled_proj_data() {
    const std::filesystem::path share = platform::bundled_share_folder();
    return share.empty() ? share : share / "proj";
}

}  // namespace

void find_proj_database(PJ_CONTEXT* context, const std::filesystem::path& fallback) {
    if (proj_made(proj_context_get_database_path(context)) != nullptr) return;
    std::string message = "PROJ's database proj.db is missing: PROJ did not find it where it looks for its data";
    if (!fallback.empty()) {
        const std::string folder = platform::path_to_utf8(fallback.lexically_normal());
        const char* const paths[] = {folder.c_str()};
        proj_context_set_search_paths(context, 1, paths);
        if (proj_made(proj_context_get_database_path(context)) != nullptr) return;
        message += ", nor in \"" + folder + "\"";
    }
    throw Error(message + ". Reinstall Tarnquill, or install PROJ's data files.");
}

namespace {

// What PROJ makes of the two EPSG transformations: the Web Mercator step between radians and metres, and a
// unit conversion between degrees and radians.
constexpr std::string_view to_web_mercator =
    "proj=pipeline step proj=unitconvert xy_in=deg xy_out=rad step proj=webmerc lat_0=0 lon_0=0 x_0=0 y_0=0 "
    "ellps=WGS84";
constexpr std::string_view from_web_mercator =
    "proj=pipeline step inv proj=webmerc lat_0=0 lon_0=0 x_0=0 y_0=0 ellps=WGS84 step proj=unitconvert "
    "xy_in=rad xy_out=deg";
constexpr std::string_view mercator_step = "+proj=webmerc +lat_0=0 +lon_0=0 +x_0=0 +y_0=0 +ellps=WGS84";
// The unit conversion's factors, as it multiplies by them.
constexpr double radians_per_degree = std::numbers::pi / 180.0;
constexpr double degrees_per_radian = 180.0 / std::numbers::pi;
// WGS 84's semi-major axis, the sphere of Web Mercator.
constexpr double web_mercator_radius = 6378137.0;

void scale(Coords& xy, double factor) {
    for (double& v : xy) v *= factor;
}

}  // namespace

std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> quiet_context() {
    proj_found_no_memory = false;
    // Memory is PROJ's one reason to make no context.
    std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> context(proj_context_create());
    if (!context) throw std::bad_alloc();
    proj_log_level(context.get(), PJ_LOG_ERROR);
    proj_log_func(context.get(), nullptr, &on_proj_log);
    find_proj_database(context.get(), bundled_proj_data());
    return context;
}

Projection::Projection(Direction direction) : direction_(direction), context_(quiet_context()) {
    const bool forward = direction == Direction::lon_lat_to_web_mercator;
    std::unique_ptr<PJ, ProjDeleter> raw(proj_made(proj_create_crs_to_crs(
        context_.get(), forward ? "EPSG:4326" : "EPSG:3857", forward ? "EPSG:3857" : "EPSG:4326", nullptr)));
    if (!raw)
        throw Error("Could not set up the projection between EPSG:4326 and EPSG:3857: " + proj_message(context_.get()));
    // EPSG:4326 is latitude first by definition; the program's positions are longitude first.
    transformation_.reset(proj_made(proj_normalize_for_visualization(context_.get(), raw.get())));
    if (!transformation_) {
        throw Error("Could not set up the projection between EPSG:4326 and EPSG:3857: " + proj_message(context_.get()));
    }
    // The pipeline's dispatch costs more than its Web Mercator step itself. When PROJ made the transformation
    // of these two steps, the Web Mercator step runs alone and the unit conversion here, with the same
    // arithmetic: the results are the same to the bit.
    const char* definition = proj_pj_info(transformation_.get()).definition;
    if (definition != nullptr && definition == (forward ? to_web_mercator : from_web_mercator)) {
        mercator_step_.reset(proj_made(proj_create(context_.get(), std::string(mercator_step).c_str())));
    }
}

namespace {

// The system a definition describes when PROJ reads it as a projected one (or as one bound to WGS 84 by a
// datum shift, which is kept for the conversion); null otherwise.
ProjHandle projected_system(PJ_CONTEXT* context, const std::string& definition) {
    ProjHandle crs(proj_made(proj_create(context, definition.c_str())));
    if (!crs) return nullptr;
    PJ_TYPE type = proj_get_type(crs.get());
    if (type == PJ_TYPE_BOUND_CRS) {
        const ProjHandle base(proj_made(proj_get_source_crs(context, crs.get())));
        type = base ? proj_get_type(base.get()) : PJ_TYPE_UNKNOWN;
    }
    return type == PJ_TYPE_PROJECTED_CRS ? std::move(crs) : nullptr;
}

}  // namespace

Projection::Projection(const std::string& source_definition)
    : direction_(Direction::web_mercator_to_lon_lat), context_(quiet_context()) {
    const auto fail = [&] {
        throw Error("Could not set up the conversion from the input's coordinate system to longitude and latitude: " +
                    proj_message(context_.get()));
    };
    const ProjHandle source = projected_system(context_.get(), source_definition);
    const ProjHandle target(proj_made(proj_create(context_.get(), "EPSG:4326")));
    if (!source || !target) fail();
    const ProjHandle raw(
        proj_made(proj_create_crs_to_crs_from_pj(context_.get(), source.get(), target.get(), nullptr, nullptr)));
    if (!raw) fail();
    transformation_.reset(proj_made(proj_normalize_for_visualization(context_.get(), raw.get())));
    if (!transformation_) fail();
}

namespace {

// Whether a system PROJ read is Web Mercator, or as good as: one it can't compare counts as such.
bool is_web_mercator(PJ_CONTEXT* context, const PJ* crs) {
    const ProjHandle epsg_3857(proj_made(proj_create(context, "EPSG:3857")));
    return !epsg_3857 ||
           proj_is_equivalent_to_with_ctx(context, crs, epsg_3857.get(), PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS);
}

}  // namespace

bool declares_web_mercator(const std::string& declared) {
    if (declared.empty()) return false;
    const auto context = quiet_context();
    const ProjHandle crs = projected_system(context.get(), declared);
    return crs && is_web_mercator(context.get(), crs.get());
}

CoordinateSystem system_of_projected_input(const std::string& declared) {
    const CoordinateSystem web_mercator{};
    if (declared.empty()) return web_mercator;
    const auto context = quiet_context();
    const ProjHandle crs = projected_system(context.get(), declared);
    if (!crs || is_web_mercator(context.get(), crs.get())) return web_mercator;
    // A system that PROJ reads but can't convert to longitude and latitude counts as no declaration.
    const ProjHandle target(proj_made(proj_create(context.get(), "EPSG:4326")));
    if (!target || !ProjHandle(proj_made(
                       proj_create_crs_to_crs_from_pj(context.get(), crs.get(), target.get(), nullptr, nullptr)))) {
        return web_mercator;
    }
    CoordinateSystem own;
    own.kind = CoordinateSystem::Kind::projected;
    own.definition = declared;
    return own;
}

namespace {

// All x,y pairs in place, a stretch of them a call: a continent's outline takes PROJ a tenth of a second or
// more, and a stop is looked for between stretches.
void transform_pairs(PJ* transformation, PJ_DIRECTION direction, Coords& xy) {
    const std::size_t count = xy.size() / 2;
    constexpr std::size_t stride = 2 * sizeof(double);
    for (std::size_t first = 0; first < count; first += StopCheck::stop_check_units) {
        if (first > 0) stop_if_requested();
        const std::size_t n = std::min(StopCheck::stop_check_units, count - first);
        double* at = xy.data() + 2 * first;
        proj_trans_generic(transformation, direction, at, stride, n, at + 1, stride, n, nullptr, 0, 0, nullptr, 0, 0);
    }
}

}  // namespace

void Projection::transform_whole(Coords& xy) const { transform_pairs(transformation_.get(), PJ_FWD, xy); }

void Projection::transform(Coords& xy) const {
    if (!mercator_step_) {
        transform_whole(xy);
        return;
    }
    const bool forward = direction_ == Direction::lon_lat_to_web_mercator;
    if (forward) scale(xy, radians_per_degree);
    transform_pairs(mercator_step_.get(), forward ? PJ_FWD : PJ_INV, xy);
    if (!forward) scale(xy, degrees_per_radian);
}

namespace {

// Each worker thread makes its own transformation once: a PROJ context serves one thread.
const Projection& thread_projection(Direction direction) {
    if (direction == Direction::lon_lat_to_web_mercator) {
        return platform::per_thread([] { return Projection(Direction::lon_lat_to_web_mercator); });
    }
    return platform::per_thread([] { return Projection(Direction::web_mercator_to_lon_lat); });
}

// A position PROJ couldn't map comes back as infinity.
void check_mapped(const Coords& xy, std::size_t polygon, const char* what) {
    for (double v : xy) {
        if (!std::isfinite(v)) {
            throw UnmappablePosition("Polygon " + std::to_string(polygon + 1) + " has positions that " + what);
        }
    }
}

}  // namespace

void project_ring(Coords& xy, Direction direction, std::size_t polygon) {
    thread_projection(direction).transform(xy);
    check_mapped(xy, polygon,
                 "cannot be projected between longitude/latitude and Web Mercator (a latitude of 90 degrees or more, "
                 "or metres taken for degrees).");
}

namespace {

// The calling thread's conversion from the last projected system it converted from; a run converts from one.
const Projection& thread_projection_from(const std::string& definition) {
    struct Cached {
        std::string definition;
        std::unique_ptr<Projection> projection;
    };
    Cached& cached = platform::per_thread([] { return Cached(); });
    if (!cached.projection || cached.definition != definition) {
        cached.projection = std::make_unique<Projection>(definition);
        cached.definition = definition;
    }
    return *cached.projection;
}

}  // namespace

RingConversion to_lon_lat(const CoordinateSystem& coordinates) {
    switch (coordinates.kind) {
        case CoordinateSystem::Kind::lon_lat: return {};
        case CoordinateSystem::Kind::web_mercator:
            return
                [](Coords& xy, std::size_t polygon) { project_ring(xy, Direction::web_mercator_to_lon_lat, polygon); };
        case CoordinateSystem::Kind::projected:
            return [definition = coordinates.definition](Coords& xy, std::size_t polygon) {
                thread_projection_from(definition).transform(xy);
                check_mapped(xy, polygon,
                             "cannot be converted from the input's coordinate system to longitude/latitude.");
            };
    }
    return {};
}

GroundScale::GroundScale(const CoordinateSystem& coordinates) {
    if (coordinates.kind == CoordinateSystem::Kind::web_mercator) return;
    if (coordinates.kind == CoordinateSystem::Kind::lon_lat) {
        throw Error("Distances on the ground need coordinates in metres, not in degrees.");
    }
    const auto context = quiet_context();
    const ProjHandle crs = projected_system(context.get(), coordinates.definition);
    // A bound system's axes are those of the projected system it binds.
    const ProjHandle base(crs && proj_get_type(crs.get()) == PJ_TYPE_BOUND_CRS
                              ? proj_made(proj_get_source_crs(context.get(), crs.get()))
                              : nullptr);
    const ProjHandle axes(crs ? proj_made(proj_crs_get_coordinate_system(context.get(), base ? base.get() : crs.get()))
                              : nullptr);
    double metres_per_unit = 0.0;
    if (!axes || proj_cs_get_axis_count(context.get(), axes.get()) < 1 ||
        !proj_cs_get_axis_info(context.get(), axes.get(), 0, nullptr, nullptr, nullptr, &metres_per_unit, nullptr,
                               nullptr, nullptr) ||
        !(metres_per_unit > 0.0)) {
        throw Error("Could not find the unit of the input's coordinate system: " + proj_message(context.get()));
    }
    fixed_units_per_metre_ = 1.0 / metres_per_unit;
}

double GroundScale::units_per_metre(const GEOSGeometry* g) const {
    if (fixed_units_per_metre_) return *fixed_units_per_metre_;
    const Bounds b = bounds_of(g);
    // Web Mercator's northing is R ln tan(π/4 + φ/2), so 1/cos φ is cosh(northing / R).
    return std::cosh((b.miny + b.maxy) / 2.0 / web_mercator_radius);
}

PolygonList project_where_possible(const PolygonList& polygons, Direction direction) {
    return map_each(polygons, [&](std::size_t i) -> Geometry {
        try {
            return map_rings(polygons[i].get(), [&](Coords& xy) { project_ring(xy, direction, i); });
        } catch (const UnmappablePosition&) {
            return nullptr;
        }
    });
}

PolygonList project_polygons(const PolygonList& polygons, Direction direction, std::size_t first_number) {
    return map_each(polygons, [&](std::size_t i) {
        return map_rings(polygons[i].get(), [&](Coords& xy) { project_ring(xy, direction, first_number + i); });
    });
}

}  // namespace tarnquill

#include "processing/projection.h"

#include "processing/error.h"
#include "processing/platform.h"

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

namespace tarnquill {
namespace {

std::string proj_message(PJ_CONTEXT* context) {
    const char* text = proj_context_errno_string(context, proj_context_errno(context));
    return text != nullptr ? text : "unknown PROJ error";
}

// An installed or unpacked copy of the program may carry its own PROJ data.
std::filesystem::path bundled_proj_data() {
    const std::filesystem::path share = platform::bundled_share_folder();
    return share.empty() ? share : share / "proj";
}

}  // namespace

void find_proj_database(PJ_CONTEXT* context, const std::filesystem::path& fallback) {
    if (proj_context_get_database_path(context) != nullptr) return;
    std::string message = "PROJ's database proj.db is missing: PROJ did not find it where it looks for its data";
    if (!fallback.empty()) {
        const std::string folder = platform::path_to_utf8(fallback.lexically_normal());
        const char* const paths[] = {folder.c_str()};
        proj_context_set_search_paths(context, 1, paths);
        if (proj_context_get_database_path(context) != nullptr) return;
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

void scale(Coords& xy, double factor) {
    for (double& v : xy) v *= factor;
}

}  // namespace

Projection::Projection(Direction direction) : direction_(direction), context_(proj_context_create()) {
    if (!context_) throw Error("Could not start the projection library (PROJ).");
    // Failures reach the user through our own errors, not PROJ's log on stderr.
    proj_log_level(context_.get(), PJ_LOG_NONE);
    find_proj_database(context_.get(), bundled_proj_data());
    const bool forward = direction == Direction::lon_lat_to_web_mercator;
    std::unique_ptr<PJ, ProjDeleter> raw(proj_create_crs_to_crs(context_.get(), forward ? "EPSG:4326" : "EPSG:3857",
                                                                forward ? "EPSG:3857" : "EPSG:4326", nullptr));
    if (!raw)
        throw Error("Could not set up the projection between EPSG:4326 and EPSG:3857: " + proj_message(context_.get()));
    // EPSG:4326 is latitude first by definition; the program's positions are longitude first.
    transformation_.reset(proj_normalize_for_visualization(context_.get(), raw.get()));
    if (!transformation_) {
        throw Error("Could not set up the projection between EPSG:4326 and EPSG:3857: " + proj_message(context_.get()));
    }
    // The pipeline's dispatch costs more than its Web Mercator step itself. When PROJ made the transformation
    // of these two steps, the Web Mercator step runs alone and the unit conversion here, with the same
    // arithmetic: the results are the same to the bit.
    const char* definition = proj_pj_info(transformation_.get()).definition;
    if (definition != nullptr && definition == (forward ? to_web_mercator : from_web_mercator)) {
        mercator_step_.reset(proj_create(context_.get(), std::string(mercator_step).c_str()));
    }
}

namespace {

// All x,y pairs in place, in one call.
void transform_pairs(PJ* transformation, PJ_DIRECTION direction, Coords& xy) {
    const std::size_t count = xy.size() / 2;
    if (count == 0) return;
    constexpr std::size_t stride = 2 * sizeof(double);
    proj_trans_generic(transformation, direction, xy.data(), stride, count, xy.data() + 1, stride, count, nullptr, 0, 0,
                       nullptr, 0, 0);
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

}  // namespace

void project_ring(Coords& xy, Direction direction, std::size_t polygon) {
    thread_projection(direction).transform(xy);
    for (double v : xy) {
        if (!std::isfinite(v)) {
            throw Error("Polygon " + std::to_string(polygon + 1) +
                        " has positions that cannot be projected between longitude/latitude and Web Mercator (a "
                        "latitude of 90 degrees or more, or metres taken for degrees).");
        }
    }
}

PolygonList project_polygons(const PolygonList& polygons, Direction direction, std::size_t first_number) {
    return map_each(polygons, [&](std::size_t i) {
        return map_rings(polygons[i].get(), [&](Coords& xy) { project_ring(xy, direction, first_number + i); });
    });
}

}  // namespace tarnquill

#include "processing/written_system.h"

#include "base/error.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace tarnquill {
namespace {

struct ProjListDeleter {
    void operator()(PJ_OBJ_LIST* list) const { proj_list_destroy(list); }
};
struct ProjIntListDeleter {
    void operator()(int* list) const { proj_int_list_destroy(list); }
};

// proj_identify's grade of a candidate that matches in every parameter and most names.
constexpr int likely_match = 70;

// The EPSG system equivalent to the one given, or null where the register holds none. A system that names its
// EPSG code is looked up by it; one without, as an ESRI .prj describes UTM zones, is identified among those
// PROJ finds likely, each compared in full.
ProjHandle epsg_equivalent(PJ_CONTEXT* context, const PJ* crs) {
    const char* authority = proj_get_id_auth_name(crs, 0);
    const char* code = proj_get_id_code(crs, 0);
    if (authority != nullptr && code != nullptr && std::string_view(authority) == "EPSG") {
        return ProjHandle(proj_made(proj_clone(context, crs)));
    }
    int* raw_grades = nullptr;
    const std::unique_ptr<PJ_OBJ_LIST, ProjListDeleter> candidates(
        proj_made(proj_identify(context, crs, "EPSG", nullptr, &raw_grades)));
    const std::unique_ptr<int, ProjIntListDeleter> grades(raw_grades);
    if (!candidates || !grades) return nullptr;
    for (int k = 0, n = proj_list_get_count(candidates.get()); k < n && grades.get()[k] >= likely_match; ++k) {
        ProjHandle candidate(proj_made(proj_list_get(context, candidates.get(), k)));
        if (candidate && proj_is_equivalent_to_with_ctx(context, candidate.get(), crs,
                                                        PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS)) {
            return candidate;
        }
    }
    return nullptr;
}

std::string wkt_of(PJ_CONTEXT* context, const PJ* crs, PJ_WKT_TYPE type) {
    const char* const options[] = {"MULTILINE=NO", nullptr};
    // The text lives only until the next such call on the object.
    const char* text = proj_made(proj_as_wkt(context, crs, type, options));
    if (text == nullptr) {
        throw Error("Could not describe the output's coordinate system as WKT: " + proj_message(context));
    }
    return text;
}

}  // namespace

WrittenSystem describe_system(const CoordinateSystem& system) {
    const auto context = quiet_context();
    const std::string definition = system.kind == CoordinateSystem::Kind::lon_lat        ? "EPSG:4326"
                                   : system.kind == CoordinateSystem::Kind::web_mercator ? "EPSG:3857"
                                                                                         : system.definition;
    const ProjHandle crs(proj_made(proj_create(context.get(), definition.c_str())));
    if (!crs) throw Error("Could not read the output's coordinate system: " + proj_message(context.get()));
    const ProjHandle registered = epsg_equivalent(context.get(), crs.get());
    const PJ* described = registered ? registered.get() : crs.get();
    WrittenSystem written;
    if (const char* code = registered ? proj_get_id_code(registered.get(), 0) : nullptr) written.epsg = std::atoi(code);
    const char* name = proj_get_name(described);
    written.name = name != nullptr ? name : "";
    written.ogc_wkt = wkt_of(context.get(), described, PJ_WKT1_GDAL);
    written.esri_wkt = wkt_of(context.get(), described, PJ_WKT1_ESRI);
    return written;
}

}  // namespace tarnquill

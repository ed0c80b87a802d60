#include "base/geometry.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/platform_processes.h"
#include "base/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace tarnquill {
namespace {

// What GEOS's C API reports for a call that its interrupt ended.
constexpr const char* geos_interrupt_text = "InterruptedException: Interrupted!";

// GEOS calls this before each look at its interrupt flag, on every thread (its noding, overlay and buffer look
// often). GEOS 3.11 has one flag for all threads, cleared by the thread that sees it as its call ends, so a
// single request would end a single call: the flag is set again at every look for as long as the stop is
// requested, and each running call ends at its next look. The flag is a plain bool that threads set and clear
// without synchronisation, a race in the C++ sense; but a byte is stored and loaded whole, and a look that
// finds it just cleared by another thread sets it again.
void set_geos_interrupt_while_stop_requested() {
    if (stop_requested()) GEOS_interruptRequest();
}

}  // namespace

GeosContext::GeosContext() : handle_(GEOS_init_r()) {
    if (handle_ == nullptr) throw Error("Could not start the geometry engine (GEOS).");
    GEOSContext_setErrorMessageHandler_r(handle_, &GeosContext::on_error, this);
    // Before any thread's first GEOS call: each one passes the once flag, which orders the registration first.
    static std::once_flag registered;
    std::call_once(registered, [] { GEOS_interruptRegisterCallback(&set_geos_interrupt_while_stop_requested); });
}

GeosContext::~GeosContext() { GEOS_finish_r(handle_); }

void GeosContext::on_error(const char* message, void* self) {
    // Called from inside GEOS: nothing may escape, and keeping the text may itself find no memory.
    auto& context = *static_cast<GeosContext*>(self);
    context.out_of_memory_ = message != nullptr && std::strcmp(message, std::bad_alloc().what()) == 0;
    context.interrupted_ = message != nullptr && std::strcmp(message, geos_interrupt_text) == 0;
    try {
        context.last_error_ = message != nullptr ? message : "";
    } catch (...) {
    }
}

void GeosContext::fail(const std::string& what) const {
    if (out_of_memory_) throw std::bad_alloc();
    if (interrupted_ && stop_requested()) throw Stopped();
    throw Error(what + " failed: " + (last_error_.empty() ? std::string("unknown GEOS error") : last_error_));
}

GeosContext& geos() {
    return platform::per_thread([] { return GeosContext(); });
}

void GeometryDeleter::operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(geos().handle_for_freeing(), g); }

void CoordSeqDeleter::operator()(GEOSCoordSequence* s) const { GEOSCoordSeq_destroy_r(geos().handle_for_freeing(), s); }

Geometry adopt(GEOSGeometry* g, const char* what) {
    if (g == nullptr) geos().fail(what);
    return Geometry(g);
}

void close_ring(Coords& ring) {
    const std::size_t n = ring.size() / 2;
    if (n > 0 && (ring[0] != ring[2 * n - 2] || ring[1] != ring[2 * n - 1])) {
        ring.push_back(ring[0]);
        ring.push_back(ring[1]);
    }
    check_ring_positions(ring.size() / 2);
}

void check_ring_positions(std::size_t positions) {
    if (positions < 4) {
        throw Error("A ring has " + std::to_string(positions) +
                    " positions once closed; a polygon ring needs at least 4.");
    }
}

CoordSeq make_coord_seq(std::span<const double> xy) {
    GEOSCoordSequence* seq =
        GEOSCoordSeq_copyFromBuffer_r(geos().handle(), xy.data(), static_cast<unsigned>(xy.size() / 2), 0, 0);
    if (seq == nullptr) geos().fail("Building a coordinate sequence");
    return CoordSeq(seq);
}

Coords copy_coords(const GEOSCoordSequence* seq) {
    GEOSContextHandle_t h = geos().handle();
    unsigned size = 0;
    if (GEOSCoordSeq_getSize_r(h, seq, &size) == 0) geos().fail("Reading coordinates");
    Coords xy(2 * static_cast<std::size_t>(size));
    if (size > 0 && GEOSCoordSeq_copyToBuffer_r(h, seq, xy.data(), 0, 0) == 0) geos().fail("Reading coordinates");
    return xy;
}

namespace {

Geometry make_ring(std::span<const double> xy) {
    CoordSeq seq = make_coord_seq(xy);
    return adopt(GEOSGeom_createLinearRing_r(geos().handle(), seq.release()), "Building a ring");
}

Geometry polygon_from_rings(std::vector<Geometry> rings) {
    std::vector<GEOSGeometry*> holes;
    holes.reserve(rings.size() - 1);
    for (std::size_t i = 1; i < rings.size(); ++i) holes.push_back(rings[i].release());
    GEOSGeometry* shell = rings[0].release();
    // GEOS owns shell and holes from here on, whether it succeeds or not.
    return adopt(GEOSGeom_createPolygon_r(geos().handle(), shell, holes.data(), static_cast<unsigned>(holes.size())),
                 "Building a polygon");
}

Geometry map_polygon(const GEOSGeometry* polygon, const std::function<void(Coords&)>& change) {
    std::vector<Geometry> rings;
    for_each_ring(polygon, [&](const GEOSGeometry* ring) {
        Coords xy = copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring));
        change(xy);
        rings.push_back(make_ring(xy));
    });
    return polygon_from_rings(std::move(rings));
}

}  // namespace

Geometry make_polygon(std::span<const Coords> rings) {
    std::vector<Geometry> built;
    built.reserve(rings.size());
    for (const Coords& ring : rings) built.push_back(make_ring(ring));
    return polygon_from_rings(std::move(built));
}

std::string geometry_kind(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    char* raw = GEOSGeomType_r(h, g);
    if (raw == nullptr) return "unknown";
    std::string kind(raw);
    GEOSFree_r(h, raw);
    return kind;
}

bool is_valid(const GEOSGeometry* g) {
    const char result = GEOSisValid_r(geos().handle(), g);
    if (result == 2) geos().fail("The validity test");
    return result == 1;
}

std::string invalidity_reason(const GEOSGeometry* g) {
    const auto free_text = [](char* text) { GEOSFree_r(geos().handle_for_freeing(), text); };
    const std::unique_ptr<char, decltype(free_text)> reason(GEOSisValidReason_r(geos().handle(), g), free_text);
    if (!reason) geos().fail("The validity test");
    return reason.get();
}

bool within_workable_range(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), is_workable);
}

Geometry polygon_of_ring_set(const RingSet& rings) {
    if (rings.empty()) return nullptr;
    for (const Coords& ring : rings) {
        if (!within_workable_range(ring)) return nullptr;
    }
    return make_polygon(rings);
}

void for_each_ring(const GEOSGeometry* g, const std::function<void(const GEOSGeometry*)>& visit) {
    GEOSContextHandle_t h = geos().handle();
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: {
            visit(GEOSGetExteriorRing_r(h, g));
            const int holes = GEOSGetNumInteriorRings_r(h, g);
            for (int i = 0; i < holes; ++i) visit(GEOSGetInteriorRingN_r(h, g, i));
            return;
        }
        case GEOS_MULTIPOLYGON: {
            const int members = GEOSGetNumGeometries_r(h, g);
            for (int i = 0; i < members; ++i) for_each_ring(GEOSGetGeometryN_r(h, g, i), visit);
            return;
        }
        default: throw Error("A geometry of kind " + geometry_kind(g) + " has no polygon rings.");
    }
}

Geometry make_collection(int type, std::vector<Geometry> members) {
    std::vector<GEOSGeometry*> raw;
    raw.reserve(members.size());
    for (Geometry& m : members) raw.push_back(m.release());
    // GEOS owns the members from here on, whether it succeeds or not.
    return adopt(GEOSGeom_createCollection_r(geos().handle(), type, raw.data(), static_cast<unsigned>(raw.size())),
                 "Building a collection");
}

Geometry map_rings(const GEOSGeometry* g, const std::function<void(Coords&)>& change) {
    GEOSContextHandle_t h = geos().handle();
    if (GEOSGeomTypeId_r(h, g) != GEOS_MULTIPOLYGON) return map_polygon(g, change);
    std::vector<Geometry> members;
    const int count = GEOSGetNumGeometries_r(h, g);
    for (int i = 0; i < count; ++i) members.push_back(map_polygon(GEOSGetGeometryN_r(h, g, i), change));
    return make_collection(GEOS_MULTIPOLYGON, std::move(members));
}

std::size_t work_weight(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const int positions = GEOSGetNumCoordinates_r(h, g);
    int rings = 1;
    const int type = GEOSGeomTypeId_r(h, g);
    if (type == GEOS_POLYGON) rings += GEOSGetNumInteriorRings_r(h, g);
    if (type == GEOS_MULTIPOLYGON) rings += GEOSGetNumGeometries_r(h, g);
    return static_cast<std::size_t>(std::max(positions, 0)) * static_cast<std::size_t>(std::max(rings, 1));
}

PolygonList map_each(const PolygonList& polygons, const std::function<Geometry(std::size_t i)>& change,
                     std::size_t one_at_a_time_from) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) weights[i] = work_weight(polygons[i].get());
    PolygonList changed(polygons.size());
    parallel_for(
        weights, [&](std::size_t i) { changed[i] = change(i); }, one_at_a_time_from);
    return changed;
}

}  // namespace tarnquill

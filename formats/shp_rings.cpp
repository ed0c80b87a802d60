#include "formats/shp_rings.h"

#include "base/error.h"
#include "base/progress.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tarnquill {
namespace {

struct PreparedDestroyer {
    void operator()(const GEOSPreparedGeometry* p) const { GEOSPreparedGeom_destroy_r(geos().handle_for_freeing(), p); }
};
using Prepared = std::unique_ptr<const GEOSPreparedGeometry, PreparedDestroyer>;

struct Ring {
    Coords xy;     // closed
    double area2;  // signed, see signed_area2
    double minx, miny, maxx, maxy;
};

Ring measured(Coords xy) {
    Ring ring{std::move(xy), 0.0, 0.0, 0.0, 0.0, 0.0};
    ring.area2 = signed_area2(ring.xy);
    ring.minx = ring.maxx = ring.xy[0];
    ring.miny = ring.maxy = ring.xy[1];
    for (std::size_t i = 2; i < ring.xy.size(); i += 2) {
        ring.minx = std::min(ring.minx, ring.xy[i]);
        ring.maxx = std::max(ring.maxx, ring.xy[i]);
        ring.miny = std::min(ring.miny, ring.xy[i + 1]);
        ring.maxy = std::max(ring.maxy, ring.xy[i + 1]);
    }
    return ring;
}

bool box_within(const Ring& inner, const Ring& outer) {
    return inner.minx >= outer.minx && inner.maxx <= outer.maxx && inner.miny >= outer.miny && inner.maxy <= outer.maxy;
}

bool is_clockwise(const Ring& ring) { return ring.area2 < 0.0; }

Prepared prepare(const GEOSGeometry* g) {
    const GEOSPreparedGeometry* prepared = GEOSPrepare_r(geos().handle(), g);
    if (prepared == nullptr) geos().fail("Preparing a ring");
    return Prepared(prepared);
}

// A ring of the shape as the shell of a polygon, prepared for containment tests.
struct Shell {
    Geometry polygon;
    Prepared prepared;
};

bool shell_contains(const Shell& shell, const GEOSGeometry* ring) {
    const char result = GEOSPreparedContains_r(geos().handle(), shell.prepared.get(), ring);
    if (result == 2) geos().fail("The containment test");
    return result == 1;
}

// For every ring, the ring whose polygon it belongs to: a clockwise ring is an outer ring and belongs to itself;
// a counter-clockwise ring is a hole of the smallest outer ring that contains it, or an outer ring of its own
// when none does. When no ring runs clockwise, every ring is an outer ring.
std::vector<std::size_t> ring_owners(const std::vector<Ring>& rings) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<std::size_t> owners(rings.size());
    std::vector<std::size_t> outers;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        owners[i] = i;
        if (is_clockwise(rings[i])) outers.push_back(i);
    }
    if (outers.empty() || outers.size() == rings.size()) return owners;
    std::ranges::stable_sort(outers, {}, [&](std::size_t i) { return -rings[i].area2; });

    // Shells are built only for outer rings whose box could hold a hole.
    std::vector<Shell> shells(rings.size());
    // Every hole against every outer ring: a shape of many of both takes long.
    StopCheck stop_check;
    for (std::size_t hole = 0; hole < rings.size(); ++hole) {
        if (is_clockwise(rings[hole])) continue;
        stop_check.after(outers.size() + rings[hole].xy.size() / 2);
        const Geometry hole_ring =
            adopt(GEOSGeom_createLinearRing_r(h, make_coord_seq(rings[hole].xy).release()), "Building a ring");
        for (std::size_t outer : outers) {
            if (!box_within(rings[hole], rings[outer])) continue;
            Shell& shell = shells[outer];
            if (!shell.prepared) {
                shell.polygon = make_polygon(std::span<const Coords>(&rings[outer].xy, 1));
                shell.prepared = prepare(shell.polygon.get());
            }
            if (shell_contains(shell, hole_ring.get())) {
                owners[hole] = outer;
                break;
            }
        }
    }
    return owners;
}

}  // namespace

double signed_area2(std::span<const double> xy) {
    const std::size_t n = xy.size() / 2;
    double sum = 0.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double ax = xy[2 * i] - xy[0], ay = xy[2 * i + 1] - xy[1];
        const double bx = xy[2 * i + 2] - xy[0], by = xy[2 * i + 3] - xy[1];
        sum += ax * by - bx * ay;
    }
    return sum;
}

Geometry polygons_of_rings(std::vector<Coords> parts) {
    std::vector<Ring> rings;
    rings.reserve(parts.size());
    for (Coords& part : parts) rings.push_back(measured(std::move(part)));
    const std::vector<std::size_t> owners = ring_owners(rings);

    std::vector<std::vector<std::size_t>> holes(rings.size());
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (owners[i] != i) holes[owners[i]].push_back(i);
    }
    std::vector<Geometry> members;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (owners[i] != i) continue;
        std::vector<Coords> member_rings{std::move(rings[i].xy)};
        for (std::size_t hole : holes[i]) member_rings.push_back(std::move(rings[hole].xy));
        members.push_back(make_polygon(member_rings));
    }
    if (members.size() == 1) return std::move(members.front());
    return make_collection(GEOS_MULTIPOLYGON, std::move(members));
}

}  // namespace tarnquill

// Each writer against its reader: polygons built from the input are written, read back and compared. KML and
// FSData XML keep the outline ring of every geometry, Shapefile every ring of every member (in the
// orientation it prescribes). Coordinates are whole multiples of a power of two from 2^-6 to 2^10, which
// every format holds exactly, so the comparison is exact.

#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "fuzz_support.h"
#include "processing/error.h"
#include "processing/geometry.h"
#include "processing/geometry_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tarnquill;

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return bytes_.empty(); }
    std::uint8_t u8() {
        if (bytes_.empty()) return 0;
        const std::uint8_t b = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return b;
    }
    int i16() { return static_cast<std::int16_t>(u8() | u8() << 8); }

private:
    std::span<const std::uint8_t> bytes_;
};

// A ring around a centre with one radius per position at even angles, so that it is mostly simple; its
// positions rounded to whole units.
Coords star(ByteReader& in, double cx, double cy, double unit, int radius_divisor) {
    const int n = 3 + in.u8() % 29;
    Coords ring;
    for (int i = 0; i < n; ++i) {
        const double r = (1 + in.u8()) / static_cast<double>(radius_divisor);
        const double angle = 2.0 * std::numbers::pi * i / n;
        ring.push_back(std::round(cx + r * std::cos(angle)) * unit);
        ring.push_back(std::round(cy + r * std::sin(angle)) * unit);
    }
    return ring;
}

Coords raw_ring(ByteReader& in, double unit) {
    const int n = 3 + in.u8() % 12;
    Coords ring;
    for (int i = 0; i < 2 * n; ++i) ring.push_back(in.i16() * unit);
    return ring;
}

// Null when the rings can't make a polygon.
Geometry polygon_or_null(std::vector<Coords> rings) {
    try {
        for (Coords& ring : rings) close_ring(ring);
        return make_polygon(rings);
    } catch (const Error&) {
        return nullptr;
    }
}

Geometry star_polygon(ByteReader& in, double unit, int holes) {
    const double cx = in.i16(), cy = in.i16();
    std::vector<Coords> rings{star(in, cx, cy, unit, 1)};
    for (int i = 0; i < holes; ++i) rings.push_back(star(in, cx, cy, unit, 4 + i));
    return polygon_or_null(std::move(rings));
}

Geometry multipolygon(ByteReader& in, double unit, int members) {
    std::vector<GEOSGeometry*> raw;
    for (int i = 0; i < members; ++i) {
        Geometry member = star_polygon(in, unit, in.u8() % 2);
        if (member) raw.push_back(member.release());
    }
    return adopt(
        GEOSGeom_createCollection_r(geos().handle(), GEOS_MULTIPOLYGON, raw.data(), static_cast<unsigned>(raw.size())),
        "Building a multipolygon");
}

PolygonList polygons_from(ByteReader& in) {
    const double unit = std::ldexp(1.0, in.u8() % 17 - 6);
    PolygonList polygons;
    while (!in.empty() && polygons.size() < 16) {
        const std::uint8_t recipe = in.u8();
        Geometry g;
        switch (recipe % 4) {
            case 0: g = star_polygon(in, unit, recipe / 4 % 3); break;
            case 1: g = multipolygon(in, unit, 2 + recipe / 4 % 2); break;
            case 2: g = polygon_or_null({raw_ring(in, unit)}); break;
            default: g = adopt(GEOSGeom_createEmptyPolygon_r(geos().handle()), "Building an empty polygon");
        }
        if (g && is_valid(g.get())) polygons.push_back(std::move(g));
    }
    return polygons;
}

bool is_empty(const GEOSGeometry* g) { return GEOSisEmpty_r(geos().handle(), g) == 1; }

void expect(bool condition) {
    if (!condition) std::abort();
}

// The outlines the degree formats give back: one per non-empty geometry.
std::vector<Coords> outlines(const PolygonList& polygons) {
    std::vector<Coords> result;
    for (const Geometry& g : polygons) {
        if (!is_empty(g.get())) result.push_back(outline_ring(g.get()));
    }
    return result;
}

// A ring as a cycle of positions, counter-clockwise, starting at its smallest position: how a Shapefile
// may give it back.
std::vector<std::pair<double, double>> cycle(const Coords& closed) {
    std::vector<std::pair<double, double>> ring;
    for (std::size_t i = 0; i + 2 < closed.size(); i += 2) ring.emplace_back(closed[i], closed[i + 1]);
    double area2 = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& [ax, ay] = ring[i];
        const auto& [bx, by] = ring[(i + 1) % ring.size()];
        area2 += ax * by - bx * ay;
    }
    if (area2 < 0.0) std::reverse(ring.begin(), ring.end());
    auto smallest = ring;
    for (std::size_t shift = 1; shift < ring.size(); ++shift) {
        std::rotate(ring.begin(), ring.begin() + 1, ring.end());
        smallest = std::min(smallest, ring);
    }
    return smallest;
}

// Every member of every non-empty geometry as its ring cycles.
std::vector<std::vector<std::vector<std::pair<double, double>>>> members(const PolygonList& polygons) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<std::vector<std::vector<std::pair<double, double>>>> result;
    const auto add_member = [&](const GEOSGeometry* polygon) {
        auto& rings = result.emplace_back();
        for_each_ring(polygon, [&](const GEOSGeometry* ring) {
            rings.push_back(cycle(copy_coords(GEOSGeom_getCoordSeq_r(h, ring))));
        });
    };
    for (const Geometry& g : polygons) {
        if (is_empty(g.get())) continue;
        if (GEOSGeomTypeId_r(h, g.get()) == GEOS_POLYGON) {
            add_member(g.get());
        } else {
            for (int i = 0; i < GEOSGetNumGeometries_r(h, g.get()); ++i) add_member(GEOSGetGeometryN_r(h, g.get(), i));
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::use_one_thread();
    ByteReader in(std::span<const std::uint8_t>(data, size));
    const PolygonList polygons = polygons_from(in);

    const std::string kml = fuzzing::scratch().file("out.kml");
    write_kml(polygons, kml);
    expect(outlines(parse_kml(kml)) == outlines(polygons));

    const std::string xml = fuzzing::scratch().file("out.xml");
    write_xml(polygons, xml);
    expect(outlines(parse_xml(xml)) == outlines(polygons));

    const std::string shp = fuzzing::scratch().file("out.shp");
    write_shp(polygons, shp);
    expect(members(parse_shp(shp)) == members(polygons));
    return 0;
}

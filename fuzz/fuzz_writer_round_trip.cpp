// Each writer against its reader: polygons built from the input are written, read back and compared. KML and
// FSData XML keep the outline ring of every geometry, Shapefile and GeoJSON every ring of every member (in the
// orientation each prescribes). Coordinates are whole multiples of a power of two from 2^-6 to 2^10, which
// every format holds exactly, so the comparison is exact.

#include "base/error.h"
#include "base/geometry.h"
#include "formats/fsdata_xml.h"
#include "formats/geojson.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "fuzz_polygons.h"
#include "fuzz_support.h"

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
using fuzzing::ByteReader;
using fuzzing::polygons_from;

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
    expect(outlines(fuzzing::read_polygons([&](FeatureSink& sink) { parse_kml(kml, sink); })) == outlines(polygons));

    const std::string xml = fuzzing::scratch().file("out.xml");
    write_xml(polygons, xml);
    expect(outlines(fuzzing::read_polygons([&](FeatureSink& sink) { parse_xml(xml, sink); })) == outlines(polygons));

    const std::string shp = fuzzing::scratch().file("out.shp");
    write_shp(polygons, shp);
    expect(members(fuzzing::read_polygons([&](FeatureSink& sink) { parse_shp(shp, sink); })) == members(polygons));

    const std::string geojson = fuzzing::scratch().file("out.geojson");
    write_geojson(polygons, geojson);
    expect(members(fuzzing::read_polygons([&](FeatureSink& sink) { parse_geojson(geojson, sink); })) ==
           members(polygons));
    return 0;
}

#pragma once

// Valid polygons made from fuzzer bytes: stars with holes, multipolygons of them, free rings. Coordinates are
// whole multiples of a power of two from 2^-6 to 2^10, which every format holds exactly and which put
// positions exactly on lines and at exact distances often.

#include "base/error.h"
#include "base/geometry.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace tarnquill::fuzzing {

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
inline Coords star(ByteReader& in, double cx, double cy, double unit, int radius_divisor) {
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

inline Coords raw_ring(ByteReader& in, double unit) {
    const int n = 3 + in.u8() % 12;
    Coords ring;
    for (int i = 0; i < 2 * n; ++i) ring.push_back(in.i16() * unit);
    return ring;
}

// Null when the rings can't make a polygon.
inline Geometry polygon_or_null(std::vector<Coords> rings) {
    try {
        for (Coords& ring : rings) close_ring(ring);
        return make_polygon(rings);
    } catch (const Error&) {
        return nullptr;
    }
}

inline Geometry star_polygon(ByteReader& in, double unit, int holes) {
    const double cx = in.i16(), cy = in.i16();
    std::vector<Coords> rings{star(in, cx, cy, unit, 1)};
    for (int i = 0; i < holes; ++i) rings.push_back(star(in, cx, cy, unit, 4 + i));
    return polygon_or_null(std::move(rings));
}

inline Geometry multipolygon(ByteReader& in, double unit, int members) {
    std::vector<Geometry> built;
    for (int i = 0; i < members; ++i) {
        Geometry member = star_polygon(in, unit, in.u8() % 2);
        if (member) built.push_back(std::move(member));
    }
    return make_collection(GEOS_MULTIPOLYGON, std::move(built));
}

inline PolygonList polygons_from(ByteReader& in) {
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

}  // namespace tarnquill::fuzzing

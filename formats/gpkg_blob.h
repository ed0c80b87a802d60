#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The geometry blobs of a GeoPackage's feature tables: a header of their own ("GP", a version, flags, the
// coordinate system's id and an optional envelope), then the geometry as WKB.
namespace tarnquill {

// What a feature's geometry holds, as far as the program reads it.
enum class GpkgContent {
    polygons,                // a Polygon, a MultiPolygon, or the polygons of a collection
    empty,                   // no geometry, an empty one, or polygons without rings
    no_polygon,              // points, lines, curves and the like, and no polygon
    unreadable_coordinates,  // polygons with a position of NaN, infinity or beyond the workable range
};

struct GpkgGeometry {
    GpkgContent content = GpkgContent::empty;
    // For polygons: a Polygon where the WKB holds one, else a MultiPolygon; 2-D, every ring closed.
    Geometry polygons;
};

// Decodes a blob. The WKB may be ISO or extended WKB, in either byte order, with Z, M or both, which are
// dropped; a collection's polygons, at any depth, make one MultiPolygon, and what else it holds is left out.
// A damaged blob (a header or WKB that ends early or says what can't be, bytes after the geometry, a ring of
// fewer than 4 positions) fails with an Error that says what is wrong, to follow "Cannot read feature N ...: ".
GpkgGeometry decode_gpkg_blob(std::span<const unsigned char> blob);

// Roughly the work that decoding a blob and testing its polygons takes: its positions, times its rings where
// its WKB says how many. Never fails, and is at least 1.
std::size_t gpkg_blob_weight(std::span<const unsigned char> blob);

// Bounds of the positions of a geometry, in the order a blob's envelope holds them.
struct GpkgEnvelope {
    double minx, maxx, miny, maxy;
};

// Appends the blob of a polygon as a MultiPolygon (a Polygon becomes its one member; members and rings without
// positions are left out), positions as given, little-endian, with the xy envelope, and returns the envelope. A
// polygon without positions has no blob: nothing is appended, and none returned.
std::optional<GpkgEnvelope> append_gpkg_blob(std::vector<unsigned char>& blob, std::int32_t srs_id,
                                             const CompactPolygon& polygon);

}  // namespace tarnquill

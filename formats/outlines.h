#pragma once

#include "base/geometry.h"
#include "formats/output_file.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the text writers write of each geometry, its outline, and the ordered parallel writing that all writers
// share.
namespace tarnquill {

// Writers format geometries a batch at a time on the worker threads; a batch holds about this many positions.
inline constexpr std::size_t output_batch_weight = 1 << 17;

// The weight of each geometry for output batches: its positions.
std::vector<std::size_t> output_weights(const PolygonList& polygons);

// The polygon whose exterior is the one ring the KML and FSData writers emit: a Polygon itself, the first
// member of a MultiPolygon; null for any other geometry and where that polygon is empty.
const GEOSGeometry* outline_polygon(const GEOSGeometry* g);

// That ring, x,y pairs, closing position included; nothing where there is no outline polygon.
Coords outline_ring(const GEOSGeometry* g);

// Changes the x,y pairs of an outline of polygon number `polygon` (counted from 0) in place into the
// coordinates a file is written in, or fails; called on the worker threads.
using RingConversion = std::function<void(Coords& xy, std::size_t polygon)>;

// Appends the text of one outline's positions [begin, end) (counted in x,y pairs): the polygon's opening with
// the first stretch, its closing with the last; an empty outline comes in one call with begin = end = 0.
using OutlineFormat = std::function<void(std::string& text, const Coords& outline, std::size_t begin, std::size_t end)>;

// Writes a text for the outline ring of each polygon, in list order, formatted on the worker threads while the
// texts before are written. Outlines go through convert first when one is given, polygon i of the list as
// number first + i. An outline of more than an output batch's positions is formatted a batch of positions at a
// time, so that its text is never held whole.
void write_outlines(const PolygonList& polygons, std::size_t first, const RingConversion& convert, OutputFile& out,
                    const OutlineFormat& format);

}  // namespace tarnquill

#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "formats/output_file.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// The number of positions of a coordinate sequence.
std::size_t sequence_size(const GEOSCoordSequence* seq);
// Its positions from begin to end (end at most its size) as x,y pairs into xy, whose buffer serves again.
void copy_positions(const GEOSCoordSequence* seq, std::size_t begin, std::size_t end, Coords& xy);

// That ring, x,y pairs, closing position included; nothing where there is no outline polygon.
Coords outline_ring(const GEOSGeometry* g);

// Changes the x,y pairs of an outline of polygon number `polygon` (counted from 0) in place into the
// coordinates a file is written in, or fails; called on the worker threads. Each position changes on its own,
// so that a long outline may go through in stretches.
using RingConversion = std::function<void(Coords& xy, std::size_t polygon)>;

// Where the positions a writer is handed lie in their outline ring: a long ring goes out in parts, each formatted
// on its own, the parts of one ring on several threads at once.
struct RingPart {
    std::size_t begin = 0;  // the ring's position the part starts at
    bool first = true;      // the part opens the ring's text
    bool last = true;       // the part closes it
};

// A ring goes out in parts of about this many positions where it makes two of them or more.
inline constexpr std::size_t ring_part_positions = output_batch_weight / 32;

// The text writers write through a pointer at the end of a string, storing whole words that run past the
// characters they mean: the string is resized ahead of them. Makes room for `room` characters from `at`, a
// position in text (its end when null), growing the string when it has less; returns where `at` is now.
char* text_room(std::string& text, char* at, std::size_t room);

// Copies a text at `at` and returns its end: for texts whose length is known at compile time, a few plain stores.
inline char* put_text(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Cuts text after the last character written, at `end`.
inline void end_text(std::string& text, const char* end) { text.resize(static_cast<std::size_t>(end - text.data())); }

// Appends the text of one part of a ring to text.
using OutlineFormat = std::function<void(std::string& text, const Coords& positions, const RingPart& part)>;

// Writes a text for the outline ring of each polygon, in list order: format(text, positions, part) appends the
// text of one part of a ring, on the worker threads, while the texts before are written. Outlines go through
// convert first when one is given, polygon i of the list as number first + i.
void write_outlines(const PolygonList& polygons, std::size_t first, const RingConversion& convert, OutputFile& out,
                    const OutlineFormat& format);
// The same for compact polygons, whose outline is their first member's exterior ring as for a geometry.
void write_outlines(std::span<const CompactPolygon> polygons, std::size_t first, const RingConversion& convert,
                    OutputFile& out, const OutlineFormat& format);

// A compact polygon's outline, as x,y pairs; empty when it has none.
std::span<const double> compact_outline(const CompactPolygon& polygon);

}  // namespace tarnquill

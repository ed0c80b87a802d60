/*
 * Turns the outline rings of a polygon list into text, in list order, whether the polygons are
 * GEOS geometries or compact ones. Two small adapters give both kinds the same weights, size and
 * copy calls, so one template does the splitting and writing for them. It first cuts long rings
 * into parts with a weight each, then copies, converts and formats each part into text that goes
 * to the output file. The helpers above it pick the ring that stands for a geometry and copy its
 * coordinates as x, y pairs.
 */
#include "formats/outlines.h"

#include "base/parallel.h"
#include "base/platform_processes.h"
#include "base/progress.h"

#include <algorithm>
#include <string_view>

namespace tarnquill {

// The weight counts the positions of all rings. The floor of 1 gives an empty geometry some weight
// and keeps the -1 GEOS returns on failure from becoming a huge unsigned number.
std::vector<std::size_t> output_weights(const PolygonList& polygons) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        weights[i] = static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), polygons[i].get()), 1));
    }
    return weights;
}

// The result points into g, so it lives no longer than g. A MultiPolygon is represented by its
// first member alone: if that one is empty the result is null, even when later members hold
// positions.
const GEOSGeometry* outline_polygon(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const GEOSGeometry* polygon = g;
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: break;
        case GEOS_MULTIPOLYGON:
            if (GEOSGetNumGeometries_r(h, g) == 0) return nullptr;
            polygon = GEOSGetGeometryN_r(h, g, 0);
            break;
        default: return nullptr;
    }
    return GEOSisEmpty_r(h, polygon) == 1 ? nullptr : polygon;
}

std::size_t sequence_size(const GEOSCoordSequence* seq) {
    unsigned size = 0;
    if (GEOSCoordSeq_getSize_r(geos().handle(), seq, &size) == 0) geos().fail("Reading coordinates");
    return size;
}

// Needs begin <= end, as the unsigned difference would wrap otherwise. Positions 3 to 5 give four
// doubles: x3, y3, x4, y4.
void copy_positions(const GEOSCoordSequence* seq, std::size_t begin, std::size_t end, Coords& xy) {
    GEOSContextHandle_t h = geos().handle();
    xy.resize(2 * (end - begin));
    if (begin == 0 && end == sequence_size(seq)) {
        // The two zeros leave out Z and M, so exactly two doubles per position are written, which
        // is what xy was sized for.
        if (end > 0 && GEOSCoordSeq_copyToBuffer_r(h, seq, xy.data(), 0, 0) == 0) geos().fail("Reading coordinates");
        return;
    }
    // GEOS copies whole sequences alone.
    for (std::size_t k = 0; k < end - begin; ++k) {
        if (GEOSCoordSeq_getXY_r(h, seq, static_cast<unsigned>(begin + k), &xy[2 * k], &xy[2 * k + 1]) == 0) {
            geos().fail("Reading coordinates");
        }
    }
}

char* text_room(std::string& text, char* at, std::size_t room) {
    // The offset is taken before the resize, which may move the buffer and leave at dangling;
    // callers must go on with the returned pointer. With 100 characters, at 90 in and room 40, the
    // text grows to 130.
    const std::size_t offset = at == nullptr ? text.size() : static_cast<std::size_t>(at - text.data());
    if (text.size() - offset < room) text.resize(offset + room);
    return text.data() + offset;
}

namespace {

// A part of the outline ring of a polygon of the list; a whole ring when end is 0.
struct OutlinePart {
    std::size_t polygon;
    // One past the part's last position. A part cut from a longer ring ends above 0, which leaves
    // 0 free to mean the whole ring.
    std::size_t end;
    RingPart part;
};

// The exterior ring's coordinates of an outline polygon, and how many positions they hold.
const GEOSCoordSequence* outline_sequence(const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    return GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon));
}

// The whole outline ring into xy, whose buffer serves again.
void copy_outline(const GEOSGeometry* g, Coords& xy) {
    // Clearing first leaves xy empty, not holding the previous ring, when there is no outline.
    xy.clear();
    const GEOSGeometry* polygon = outline_polygon(g);
    if (polygon == nullptr) return;
    const GEOSCoordSequence* seq = outline_sequence(polygon);
    copy_positions(seq, 0, sequence_size(seq), xy);
}

// The outlines of a list of GEOS geometries.
struct GeometryOutlines {
    const PolygonList& polygons;

    std::vector<std::size_t> weights() const { return output_weights(polygons); }
    std::size_t size(std::size_t i) const {
        const GEOSGeometry* polygon = outline_polygon(polygons[i].get());
        return polygon != nullptr ? sequence_size(outline_sequence(polygon)) : 0;
    }
    // The positions from begin to end into xy, whose buffer serves again; the whole ring when end is 0.
    void copy(std::size_t i, std::size_t begin, std::size_t end, Coords& xy) const {
        const GEOSGeometry* g = polygons[i].get();
        if (end == 0) {
            copy_outline(g, xy);
            return;
        }
        // No null check is needed: a nonzero end comes from a size above 0, which requires an
        // outline polygon.
        copy_positions(outline_sequence(outline_polygon(g)), begin, end, xy);
    }
};

// The outlines of compact polygons, read in place.
struct CompactOutlines {
    std::span<const CompactPolygon> polygons;

    std::vector<std::size_t> weights() const { return position_weights(polygons); }
    std::size_t size(std::size_t i) const { return compact_outline(polygons[i]).size() / 2; }
    void copy(std::size_t i, std::size_t begin, std::size_t end, Coords& xy) const {
        const std::span<const double> outline = compact_outline(polygons[i]);
        // Positions count pairs, the span counts doubles: positions 10 to 15 are the 10 doubles
        // from index 20.
        const std::span<const double> part = end == 0 ? outline : outline.subspan(2 * begin, 2 * (end - begin));
        xy.assign(part.begin(), part.end());
    }
};

// Every outline as one part, or as parts of about ring_part_positions where it is longer: one long ring would
// keep one thread busy while the others wait.
template <class Outlines>
std::vector<OutlinePart> outline_parts(const Outlines& outlines, std::vector<std::size_t>& weights) {
    const std::vector<std::size_t> polygon_weights = outlines.weights();
    std::vector<OutlinePart> parts;
    parts.reserve(polygon_weights.size());
    weights.clear();
    weights.reserve(polygon_weights.size());
    for (std::size_t i = 0; i < polygon_weights.size(); ++i) {
        // The weight counts every ring, so a light geometry has an outline too short for two parts.
        const std::size_t size =
            polygon_weights[i] >= ring_part_positions + ring_part_positions / 2 ? outlines.size(i) : 0;
        // Rounds to the nearest number of parts: were ring_part_positions 1000, 1499 positions
        // would make one part and 1500 two.
        const std::size_t count = (size + ring_part_positions / 2) / ring_part_positions;
        if (count < 2) {
            parts.push_back({i, 0, {}});
            weights.push_back(polygon_weights[i]);
            continue;
        }
        for (std::size_t k = 0; k < count; ++k) {
            // Each part begins where the one before ended, and the last ends at size: 10 positions
            // in 3 parts split as 0-3, 3-6 and 6-10.
            const std::size_t begin = size * k / count;
            const std::size_t end = size * (k + 1) / count;
            parts.push_back({i, end, {begin, k == 0, k + 1 == count}});
            weights.push_back(end - begin);
        }
    }
    return parts;
}

template <class Outlines>
void write_outlines_of(const Outlines& outlines, std::size_t first, const RingConversion& convert, OutputFile& out,
                       const OutlineFormat& format) {
    std::vector<std::size_t> weights;
    const std::vector<OutlinePart> parts = outline_parts(outlines, weights);
    // The order of the parts matters beyond the order of polygons: a split ring's text is whole
    // only when its pieces follow one another.
    format_in_order(
        weights, output_batch_weight,
        [&](std::size_t k, std::string& text) {
            const OutlinePart& part = parts[k];
            Coords& positions = platform::per_thread([] { return Coords(); });
            outlines.copy(part.polygon, part.part.begin, part.end, positions);
            // A split ring is converted piece by piece, each call getting the same polygon number:
            // with first 500, index 2 is number 502.
            if (convert) convert(positions, first + part.polygon);
            format(text, positions, part.part);
            // Counted with the last part, so a split outline advances the progress by one.
            if (part.part.last) progress_advance(1);
        },
        [&](std::string_view text) { out.write(text); });
}

}  // namespace

std::span<const double> compact_outline(const CompactPolygon& polygon) {
    if (polygon.ring_ends.empty()) return {};
    return ring_positions(polygon, 0);
}

Coords outline_ring(const GEOSGeometry* g) {
    Coords xy;
    copy_outline(g, xy);
    return xy;
}

void write_outlines(const PolygonList& polygons, std::size_t first, const RingConversion& convert, OutputFile& out,
                    const OutlineFormat& format) {
    write_outlines_of(GeometryOutlines{polygons}, first, convert, out, format);
}

void write_outlines(std::span<const CompactPolygon> polygons, std::size_t first, const RingConversion& convert,
                    OutputFile& out, const OutlineFormat& format) {
    write_outlines_of(CompactOutlines{polygons}, first, convert, out, format);
}

}  // namespace tarnquill

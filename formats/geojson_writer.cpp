#include "formats/geojson.h"

#include "base/compact_polygon.h"
#include "base/error.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/platform_processes.h"
#include "base/progress.h"
#include "formats/number_format.h"
#include "formats/outlines.h"
#include "formats/output_file.h"
#include "formats/polygon_writer.h"
#include "formats/shp_rings.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {
namespace {

constexpr std::string_view collection_start = "{\"type\":\"FeatureCollection\",\"features\":[";
constexpr std::string_view collection_end = "]}";
// Empty properties rather than null: GDAL reads both alike, and scripts that look into properties find an object.
constexpr std::string_view feature_start = "{\"type\":\"Feature\",\"properties\":{},\"geometry\":";
constexpr std::string_view polygon_start = "{\"type\":\"Polygon\",\"coordinates\":[";
constexpr std::string_view multi_polygon_start = "{\"type\":\"MultiPolygon\",\"coordinates\":[";

// The polygons of a list of GEOS geometries, read in place. Ring 0 of a member is its exterior.
struct GeometryFeatures {
    const PolygonList& polygons;

    std::size_t size() const { return polygons.size(); }
    std::vector<std::size_t> weights() const { return output_weights(polygons); }
    bool multi(std::size_t i) const {
        return GEOSGeomTypeId_r(geos().handle(), polygons[i].get()) == GEOS_MULTIPOLYGON;
    }
    std::size_t members(std::size_t i) const {
        GEOSContextHandle_t h = geos().handle();
        const GEOSGeometry* g = polygons[i].get();
        switch (GEOSGeomTypeId_r(h, g)) {
            case GEOS_POLYGON: return GEOSisEmpty_r(h, g) == 1 ? 0 : 1;
            case GEOS_MULTIPOLYGON: return static_cast<std::size_t>(GEOSGetNumGeometries_r(h, g));
            default: throw Error("A " + geometry_kind(g) + " can't be written as a GeoJSON polygon.");
        }
    }
    std::size_t rings(std::size_t i, std::size_t member) const {
        return 1 + static_cast<std::size_t>(GEOSGetNumInteriorRings_r(geos().handle(), member_of(i, member)));
    }
    std::size_t ring_size(std::size_t i, std::size_t member, std::size_t ring) const {
        return sequence_size(sequence_of(i, member, ring));
    }
    // The positions from begin to end of a ring into xy, whose buffer serves again.
    void copy(std::size_t i, std::size_t member, std::size_t ring, std::size_t begin, std::size_t end,
              Coords& xy) const {
        copy_positions(sequence_of(i, member, ring), begin, end, xy);
    }

private:
    const GEOSGeometry* member_of(std::size_t i, std::size_t member) const {
        const GEOSGeometry* g = polygons[i].get();
        return multi(i) ? GEOSGetGeometryN_r(geos().handle(), g, static_cast<int>(member)) : g;
    }
    const GEOSCoordSequence* sequence_of(std::size_t i, std::size_t member, std::size_t ring) const {
        GEOSContextHandle_t h = geos().handle();
        const GEOSGeometry* polygon = member_of(i, member);
        const GEOSGeometry* linear_ring = ring == 0 ? GEOSGetExteriorRing_r(h, polygon)
                                                    : GEOSGetInteriorRingN_r(h, polygon, static_cast<int>(ring - 1));
        const GEOSCoordSequence* seq = linear_ring != nullptr ? GEOSGeom_getCoordSeq_r(h, linear_ring) : nullptr;
        if (seq == nullptr) geos().fail("Reading coordinates");
        return seq;
    }
};

// The same of compact polygons.
struct CompactFeatures {
    std::span<const CompactPolygon> polygons;

    std::size_t size() const { return polygons.size(); }
    std::vector<std::size_t> weights() const { return position_weights(polygons); }
    bool multi(std::size_t i) const { return polygons[i].multi; }
    std::size_t members(std::size_t i) const { return polygons[i].member_ends.size(); }
    std::size_t rings(std::size_t i, std::size_t member) const {
        return polygons[i].member_ends[member] - first_ring_of(polygons[i], member);
    }
    std::size_t ring_size(std::size_t i, std::size_t member, std::size_t ring) const {
        return positions(i, member, ring).size() / 2;
    }
    void copy(std::size_t i, std::size_t member, std::size_t ring, std::size_t begin, std::size_t end,
              Coords& xy) const {
        const std::span<const double> part = positions(i, member, ring).subspan(2 * begin, 2 * (end - begin));
        xy.assign(part.begin(), part.end());
    }

private:
    std::span<const double> positions(std::size_t i, std::size_t member, std::size_t ring) const {
        return ring_positions(polygons[i], first_ring_of(polygons[i], member) + ring);
    }
};

// Converts positions of polygon number `number` into the coordinates written, which must be finite.
void convert_positions(Coords& xy, std::size_t number, const RingConversion& convert, const std::string& path) {
    if (convert) convert(xy, number);
    for (const double v : xy) {
        if (!std::isfinite(v)) {
            throw Error("Cannot write \"" + path + "\": polygon " + std::to_string(number + 1) +
                        " has a coordinate that is not a finite number, which GeoJSON can't hold.");
        }
    }
}

// Rings go in the direction the right-hand rule asks, outer rings counter-clockwise and holes clockwise.
bool written_reversed(const Coords& xy, bool exterior) {
    const double area = signed_area2(xy);
    return exterior ? area < 0.0 : area > 0.0;
}

// Appends positions as [x,y] separated by commas, last to first when reversed; `continued` where they go on a
// ring whose text has begun.
void append_positions(std::string& text, const Coords& xy, bool reverse, bool continued) {
    // A position takes two numbers, its brackets and two commas.
    constexpr std::size_t position_room = 2 * shortest_number_capacity + 4;
    const std::size_t count = xy.size() / 2;
    char* p = text_room(text, nullptr, count * position_room);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = reverse ? count - 1 - k : k;
        *p = ',';
        p += continued || k > 0 ? 1 : 0;
        *p++ = '[';
        p = write_shortest(p, xy[2 * i]);
        *p++ = ',';
        p = write_shortest(p, xy[2 * i + 1]);
        *p++ = ']';
    }
    end_text(text, p);
}

void open_feature(std::string& text, std::size_t number) {
    if (number > 0) text += ',';
    text += platform::line_end;
    text += feature_start;
}

// `first` for the first member written, after which the others follow with a comma.
void open_member(std::string& text, bool first, bool multi) {
    text += !first ? "," : multi ? multi_polygon_start : polygon_start;
    if (multi) text += '[';
}

void close_member(std::string& text, bool multi) {
    if (multi) text += ']';
}

// A polygon whose members are all empty has a null geometry.
void close_feature(std::string& text, bool any_member) { text += any_member ? "]}}" : "null}"; }

// A member whose exterior has no positions is an empty polygon, which GeoJSON writes as nothing.
template <class Features>
bool is_empty_member(const Features& features, std::size_t i, std::size_t member) {
    return features.ring_size(i, member, 0) == 0;
}

// Appends the Feature of polygon i of the list, numbered `number`, each of its rings converted on the way.
template <class Features>
void append_feature(std::string& text, const Features& features, std::size_t i, std::size_t number,
                    const RingConversion& convert, const std::string& path) {
    open_feature(text, number);
    const bool multi = features.multi(i);
    bool written = false;
    for (std::size_t member = 0, members = features.members(i); member < members; ++member) {
        if (is_empty_member(features, i, member)) continue;
        open_member(text, !written, multi);
        for (std::size_t ring = 0, rings = features.rings(i, member); ring < rings; ++ring) {
            Coords& xy = platform::per_thread([] { return Coords(); });
            features.copy(i, member, ring, 0, features.ring_size(i, member, ring), xy);
            convert_positions(xy, number, convert, path);
            text += ring > 0 ? ",[" : "[";
            append_positions(text, xy, written_reversed(xy, ring == 0), false);
            text += ']';
        }
        close_member(text, multi);
        written = true;
    }
    close_feature(text, written);
}

// What a feature's text is cut into for the worker threads: a whole Feature, or, in a feature too long for one
// thread, a ring, or a part of a long ring, each with the text that opens or closes around it.
struct FeaturePart {
    std::size_t polygon = 0;
    bool whole = true;
    std::size_t member = 0;
    std::size_t ring = 0;
    std::size_t ring_size = 0;
    std::size_t begin = 0;  // the positions of the ring the part holds, counted in the order they are written
    std::size_t end = 0;
    std::size_t long_ring = no_long_ring;  // the ring's orientation in the long rings, where it is in parts
    bool opens_feature = false;
    bool first_member = false;  // its member is the first one written
    bool closes_member = false;
    bool closes_feature = false;

    static constexpr std::size_t no_long_ring = static_cast<std::size_t>(-1);
};

// A ring written in parts: whether its positions go out last to first, found from the whole ring before any part
// is formatted; or the failure converting it, which its parts rethrow.
struct LongRing {
    std::size_t polygon = 0;
    std::size_t member = 0;
    std::size_t ring = 0;
    bool reverse = false;
    std::exception_ptr failure;
};

// Every feature as one part where it is light, and as its rings, long rings in parts of about ring_part_positions,
// where it is heavier: one shore of a million positions would keep one thread busy while the others wait.
template <class Features>
std::vector<FeaturePart> feature_parts(const Features& features, std::vector<std::size_t>& weights,
                                       std::vector<LongRing>& long_rings) {
    const std::vector<std::size_t> polygon_weights = features.weights();
    std::vector<FeaturePart> parts;
    parts.reserve(polygon_weights.size());
    weights.reserve(polygon_weights.size());
    for (std::size_t i = 0; i < polygon_weights.size(); ++i) {
        const std::size_t first_part = parts.size();
        if (polygon_weights[i] >= ring_part_positions + ring_part_positions / 2) {
            bool first_member = true;
            for (std::size_t member = 0, members = features.members(i); member < members; ++member) {
                if (is_empty_member(features, i, member)) continue;
                const std::size_t rings = features.rings(i, member);
                for (std::size_t ring = 0; ring < rings; ++ring) {
                    const std::size_t size = features.ring_size(i, member, ring);
                    const std::size_t count =
                        std::max<std::size_t>(1, (size + ring_part_positions / 2) / ring_part_positions);
                    FeaturePart part{.polygon = i, .whole = false, .member = member, .ring = ring, .ring_size = size};
                    part.first_member = first_member;
                    if (count > 1) {
                        part.long_ring = long_rings.size();
                        long_rings.push_back({i, member, ring, false, nullptr});
                    }
                    for (std::size_t k = 0; k < count; ++k) {
                        part.begin = size * k / count;
                        part.end = size * (k + 1) / count;
                        part.closes_member = ring + 1 == rings && k + 1 == count;
                        parts.push_back(part);
                        weights.push_back(std::max<std::size_t>(1, part.end - part.begin));
                    }
                }
                first_member = false;
            }
        }
        // A light feature, or one whose members are all empty.
        if (parts.size() == first_part) {
            parts.push_back({.polygon = i});
            weights.push_back(polygon_weights[i]);
        }
        parts[first_part].opens_feature = true;
        parts.back().closes_feature = true;
    }
    return parts;
}

// Finds the orientation of every long ring, on the worker threads, each ring converted whole as a light
// feature's ring is.
template <class Features>
void orient_long_rings(const Features& features, std::vector<LongRing>& long_rings, std::size_t first,
                       const RingConversion& convert, const std::string& path) {
    std::vector<std::size_t> weights(long_rings.size());
    for (std::size_t k = 0; k < long_rings.size(); ++k) {
        weights[k] = features.ring_size(long_rings[k].polygon, long_rings[k].member, long_rings[k].ring);
    }
    parallel_for(weights, [&](std::size_t k) {
        LongRing& ring = long_rings[k];
        try {
            Coords& xy = platform::per_thread([] { return Coords(); });
            features.copy(ring.polygon, ring.member, ring.ring, 0, weights[k], xy);
            convert_positions(xy, first + ring.polygon, convert, path);
            ring.reverse = written_reversed(xy, ring.ring == 0);
        } catch (...) {
            ring.failure = std::current_exception();
        }
    });
}

// Appends the text of a part of a feature cut into its rings.
template <class Features>
void append_ring_part(std::string& text, const Features& features, const FeaturePart& part, std::size_t number,
                      const std::vector<LongRing>& long_rings, const RingConversion& convert, const std::string& path) {
    const bool multi = features.multi(part.polygon);
    if (part.opens_feature) open_feature(text, number);
    if (part.begin == 0) {
        if (part.ring == 0) open_member(text, part.first_member, multi);
        text += part.ring > 0 ? ",[" : "[";
    }
    Coords& xy = platform::per_thread([] { return Coords(); });
    bool reverse = false;
    if (part.long_ring != FeaturePart::no_long_ring) {
        const LongRing& ring = long_rings[part.long_ring];
        if (ring.failure) std::rethrow_exception(ring.failure);
        reverse = ring.reverse;
    }
    // Reversed, the positions written from begin to end are those from size - end to size - begin.
    const std::size_t begin = reverse ? part.ring_size - part.end : part.begin;
    features.copy(part.polygon, part.member, part.ring, begin, begin + (part.end - part.begin), xy);
    convert_positions(xy, number, convert, path);
    if (part.long_ring == FeaturePart::no_long_ring) reverse = written_reversed(xy, part.ring == 0);
    append_positions(text, xy, reverse, part.begin > 0);
    if (part.end == part.ring_size) text += ']';
    if (part.closes_member) close_member(text, multi);
    if (part.closes_feature) close_feature(text, true);
}

// Features go out as they are formatted on the worker threads, in list order.
class GeoJsonWriter final : public PolygonWriter {
public:
    explicit GeoJsonWriter(const std::string& path) : path_(path), out_(path) { out_.write(collection_start); }

    void write(const PolygonList& polygons, const RingConversion& convert) override {
        write_features(GeometryFeatures{polygons}, convert);
    }
    void write(std::span<const CompactPolygon> polygons, const RingConversion& convert) override {
        write_features(CompactFeatures{polygons}, convert);
    }
    void finish() override {
        if (written_ > 0) out_.write(platform::line_end);
        out_.write(collection_end);
        out_.write(platform::line_end);
    }
    void commit() override { out_.commit(); }

private:
    template <class Features>
    void write_features(const Features& features, const RingConversion& convert) {
        std::vector<std::size_t> weights;
        std::vector<LongRing> long_rings;
        const std::vector<FeaturePart> parts = feature_parts(features, weights, long_rings);
        orient_long_rings(features, long_rings, written_, convert, path_);
        format_in_order(
            weights, output_batch_weight,
            [&](std::size_t k, std::string& text) {
                const FeaturePart& part = parts[k];
                const std::size_t number = written_ + part.polygon;
                if (part.whole) {
                    append_feature(text, features, part.polygon, number, convert, path_);
                } else {
                    append_ring_part(text, features, part, number, long_rings, convert, path_);
                }
                if (part.closes_feature) progress_advance(1);
            },
            [&](std::string_view text) { out_.write(text); });
        written_ += features.size();
    }

    std::string path_;
    OutputFile out_;
    std::size_t written_ = 0;
};

}  // namespace

// GeoJSON holds every ring whatever is asked.
std::unique_ptr<PolygonWriter> open_geojson_writer(const std::string& path, const WriterSettings&) {
    return std::make_unique<GeoJsonWriter>(path);
}

void write_geojson(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    GeoJsonWriter writer(path);
    write_whole(writer, polygons, convert);
}

}  // namespace tarnquill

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

#include <cmath>
#include <span>
#include <string>
#include <string_view>

namespace tarnquill {
namespace {

constexpr std::string_view collection_start = "{\"type\":\"FeatureCollection\",\"features\":[";
constexpr std::string_view collection_end = "]}";
// Empty properties rather than null: GDAL reads both alike, and scripts that look into properties find an object.
constexpr std::string_view feature_start = "{\"type\":\"Feature\",\"properties\":{},\"geometry\":";
constexpr std::string_view polygon_start = "{\"type\":\"Polygon\",\"coordinates\":[";
constexpr std::string_view multi_polygon_start = "{\"type\":\"MultiPolygon\",\"coordinates\":[";

// A member whose exterior has no positions is an empty polygon, which GeoJSON writes as nothing.
bool is_empty_member(const CompactPolygon& polygon, std::size_t member) {
    return ring_positions(polygon, first_ring_of(polygon, member)).empty();
}

// Appends a ring in the direction the right-hand rule asks, outer rings counter-clockwise and holes clockwise.
void append_ring(std::string& text, const Coords& xy, bool exterior) {
    // A position takes two numbers, its brackets and two commas.
    constexpr std::size_t position_room = 2 * shortest_number_capacity + 4;
    const double area = signed_area2(xy);
    const bool reverse = exterior ? area < 0.0 : area > 0.0;
    const std::size_t count = xy.size() / 2;
    char* p = text_room(text, nullptr, 2 + count * position_room);
    *p++ = '[';
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = reverse ? count - 1 - k : k;
        *p = ',';
        p += k > 0 ? 1 : 0;
        *p++ = '[';
        p = write_shortest(p, xy[2 * i]);
        *p++ = ',';
        p = write_shortest(p, xy[2 * i + 1]);
        *p++ = ']';
    }
    *p++ = ']';
    end_text(text, p);
}

// Appends the Feature of polygon number `number`, each of its rings converted on the way.
void append_feature(std::string& text, const CompactPolygon& polygon, std::size_t number, const RingConversion& convert,
                    const std::string& path) {
    if (number > 0) text += ',';
    text += platform::line_end;
    text += feature_start;
    const std::size_t members = polygon.member_ends.size();
    bool written = false;
    for (std::size_t member = 0; member < members; ++member) {
        if (is_empty_member(polygon, member)) continue;
        text += written ? "," : polygon.multi ? multi_polygon_start : polygon_start;
        if (polygon.multi) text += '[';
        const std::size_t exterior = first_ring_of(polygon, member);
        for (std::size_t ring = exterior; ring < polygon.member_ends[member]; ++ring) {
            const std::span<const double> positions = ring_positions(polygon, ring);
            Coords& xy = platform::per_thread([] { return Coords(); });
            xy.assign(positions.begin(), positions.end());
            if (convert) convert(xy, number);
            for (const double v : xy) {
                if (!std::isfinite(v)) {
                    throw Error("Cannot write \"" + path + "\": polygon " + std::to_string(number + 1) +
                                " has a coordinate that is not a finite number, which GeoJSON can't hold.");
                }
            }
            if (ring > exterior) text += ',';
            append_ring(text, xy, ring == exterior);
        }
        if (polygon.multi) text += ']';
        written = true;
    }
    text += written ? "]}}" : "null}";
}

// Features go out as they are formatted on the worker threads, in list order.
class GeoJsonWriter final : public PolygonWriter {
public:
    explicit GeoJsonWriter(const std::string& path) : path_(path), out_(path) { out_.write(collection_start); }

    void write(const PolygonList& polygons, const RingConversion& convert) override {
        write_features(output_weights(polygons), convert, [&](std::size_t i) { return compact_of(polygons[i].get()); });
    }
    void write(std::span<const CompactPolygon> polygons, const RingConversion& convert) override {
        write_features(position_weights(polygons), convert,
                       [&](std::size_t i) -> const CompactPolygon& { return polygons[i]; });
    }
    void finish() override {
        if (written_ > 0) out_.write(platform::line_end);
        out_.write(collection_end);
        out_.write(platform::line_end);
    }
    void commit() override { out_.commit(); }

private:
    // compact(i) gives polygon i of the list as a compact polygon.
    template <class Compact>
    void write_features(const std::vector<std::size_t>& weights, const RingConversion& convert,
                        const Compact& compact) {
        format_in_order(
            weights, output_batch_weight,
            [&](std::size_t i, std::string& text) {
                append_feature(text, compact(i), written_ + i, convert, path_);
                progress_advance(1);
            },
            [&](std::string_view text) { out_.write(text); });
        written_ += weights.size();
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

#include "processing/output_stream.h"

#include "processing/cut.h"

#include <utility>

namespace tarnquill {

OutputStream::OutputStream(const std::string& path, const FormatRow& format, std::optional<std::int64_t> max_vertices)
    : format_(format), max_vertices_(max_vertices), writer_(format.open_writer(path)) {}

const RingConversion& OutputStream::conversion(const CoordinateSystem& coordinates) {
    if (!convert_) convert_ = format_.lon_lat ? to_lon_lat(coordinates) : RingConversion();
    return *convert_;
}

void OutputStream::write(PolygonList& polygons, bool keep_polygons, const CoordinateSystem& coordinates) {
    conversion(coordinates);
    const WrittenPart part = format_.written_part;
    const std::size_t count = polygons.size();
    const PolygonList* out = &polygons;
    CutPolygons cut;
    if (max_vertices_) {
        cut = keep_polygons ? cut_to_vertex_limit(polygons, *max_vertices_, part, polygons_before_)
                            : cut_to_vertex_limit(std::move(polygons), *max_vertices_, part, polygons_before_);
        written_.polygons_cut += cut.polygons_cut;
        written_.pieces += cut.pieces;
        out = &cut.polygons;
    }
    polygons_before_ += count;
    writer_->write(*out, *convert_);
    if (format_.vertex_limit) {
        for (const Geometry& g : *out) {
            if (written_vertices(g.get(), part) > *format_.vertex_limit) ++written_.over_vertex_limit;
        }
    }
}

void OutputStream::write(std::span<const CompactPolygon> polygons, const CoordinateSystem& coordinates) {
    if (max_vertices_) {
        PolygonList geometries = geometries_of(polygons);
        write(geometries, false, coordinates);
        return;
    }
    writer_->write(polygons, conversion(coordinates));
    polygons_before_ += polygons.size();
    if (format_.vertex_limit) {
        for (const CompactPolygon& p : polygons) {
            if (static_cast<std::int64_t>(compact_outline(p).size() / 2) > *format_.vertex_limit) {
                ++written_.over_vertex_limit;
            }
        }
    }
}

}  // namespace tarnquill

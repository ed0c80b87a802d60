/*
 * Feeds lists of polygons to one format's writer and tallies what was cut, left out or over the
 * vertex limit. A write settles the coordinate conversion, cuts where a limit or single rings ask
 * for it, writes, and last reports facts to the display if there is one. Compact polygons go
 * straight to the writer unless they must be cut; then they become geometries and take the other
 * overload. The conversion, the tallies and the number of earlier polygons carry over between
 * lists without a lock, so writes must not overlap.
 */
#include "processing/output_stream.h"

#include "processing/cut.h"
#include "processing/written_system.h"

#include <algorithm>
#include <utility>

namespace tarnquill {

namespace {

// The holes and the members after the first that an outline writer leaves out of a geometry.
void count_left_out(const GEOSGeometry* g, WrittenOutput& written) {
    GEOSContextHandle_t h = geos().handle();
    const int type = GEOSGeomTypeId_r(h, g);
    if (type == GEOS_POLYGON) {
        // GEOS answers -1 on failure; the clamp keeps that from lowering the tally.
        written.holes_not_written += std::max(GEOSGetNumInteriorRings_r(h, g), 0);
    } else if (type == GEOS_MULTIPOLYGON) {
        const int members = GEOSGetNumGeometries_r(h, g);
        written.parts_not_written += std::max(members - 1, 0);
        for (int i = 0; i < members; ++i)
            written.holes_not_written += std::max(GEOSGetNumInteriorRings_r(h, GEOSGetGeometryN_r(h, g, i)), 0);
    }
}

void count_left_out(const CompactPolygon& polygon, WrittenOutput& written) {
    // Each member has one exterior ring, so the rings beyond the members are holes: 2 members with
    // 5 rings add 1 part and 3 holes.
    const std::int64_t members = static_cast<std::int64_t>(polygon.member_ends.size());
    written.parts_not_written += std::max<std::int64_t>(members - 1, 0);
    written.holes_not_written += static_cast<std::int64_t>(polygon.ring_ends.size()) - members;
}

}  // namespace

// With every ring asked for, a format that holds holes is written whole, and one that doesn't gets
// single-ring pieces; otherwise the row's own part stands. The row is kept by reference, so it
// must outlive the stream.
OutputStream::OutputStream(const std::string& path, const FormatRow& format, const RunOptions& options,
                           OutputDisplay display)
    : format_(format),
      display_(display),
      max_vertices_(options.max_vertices),
      part_(options.every_ring && format.holds_holes ? WrittenPart::whole : format.written_part),
      single_rings_(options.every_ring && !format.holds_holes),
      writer_(format.open_writer(path, {options.every_ring})) {}

// Once, before the first polygon: how the coordinates are converted, and for a format that keeps the working
// coordinates, what system they are in. A Shapefile input's own .prj goes to a Shapefile output as it was.
const RingConversion& OutputStream::conversion(const CoordinateSystem& coordinates) {
    // The first call's coordinates fix the conversion; later calls get the stored one whatever
    // they pass.
    if (convert_) return *convert_;
    if (!format_.lon_lat) {
        WrittenSystem system = describe_system(coordinates);
        if (!coordinates.prj.empty()) system.esri_wkt = coordinates.prj;
        writer_->describe(system);
    }
    convert_ = format_.lon_lat ? to_lon_lat(coordinates) : RingConversion();
    return *convert_;
}

bool OutputStream::over_limit(std::int64_t written_vertices) {
    const bool over = format_.vertex_limit && written_vertices > *format_.vertex_limit;
    // The test also counts, so it must run just once for each written polygon.
    if (over) ++written_.over_vertex_limit;
    return over;
}

void OutputStream::write(PolygonList& polygons, std::span<const std::uint64_t> numbers, bool keep_polygons,
                         const CoordinateSystem& coordinates) {
    // Must come before the writer's write: it fills convert_, read below, and may first describe
    // the system to the writer.
    conversion(coordinates);
    const WrittenPart part = part_;
    if (part == WrittenPart::outline && !single_rings_) {
        // Counted on the uncut polygons, before the cut can take them over.
        for (const Geometry& g : polygons) count_left_out(g.get(), written_);
    }
    // Taken now because the list may be moved away below, while the facts still go by the original
    // polygons.
    const std::size_t count = polygons.size();
    const PolygonList* out = &polygons;
    CutPolygons cut;
    if (single_rings_) {
        cut = keep_polygons ? cut_to_single_rings(polygons, max_vertices_, polygons_before_)
                            : cut_to_single_rings(std::move(polygons), max_vertices_, polygons_before_);
    } else if (max_vertices_) {
        cut = keep_polygons ? cut_to_vertex_limit(polygons, *max_vertices_, part, polygons_before_)
                            : cut_to_vertex_limit(std::move(polygons), *max_vertices_, part, polygons_before_);
    }
    if (single_rings_ || max_vertices_) {
        written_.polygons_cut += cut.polygons_cut;
        written_.pieces += cut.pieces;
        out = &cut.polygons;
    }
    // Advances by original polygons, not pieces, and only after the cut has been given the earlier
    // total.
    polygons_before_ += count;
    writer_->write(*out, *convert_);
    std::vector<PolygonFacts> facts;
    if (display_.display) {
        // Each polygon's facts in its place, its pieces' where it was cut.
        facts.reserve(out->size());
        // Walks the cuts alongside the polygons, which needs them in ascending order of their
        // index in this list. If the second of three polygons became 4 pieces, the facts are
        // plain, four times cut, plain: 6 entries, matching the written list index for index.
        auto next_cut = cut.cuts.begin();
        for (std::size_t i = 0; i < count; ++i) {
            if (next_cut == cut.cuts.end() || next_cut->polygon != i) {
                facts.push_back({numbers[i], {}, {}, PolygonStatus::plain, 0, {}});
                continue;
            }
            const auto pieces = static_cast<std::uint32_t>(next_cut->pieces);
            for (std::size_t p = 0; p < next_cut->pieces; ++p)
                facts.push_back({numbers[i], {}, {}, PolygonStatus::cut, pieces, {}});
            ++next_cut;
        }
    }
    for (std::size_t i = 0; i < out->size(); ++i) {
        // over_limit stands before the display test so that the tally is kept without a display
        // too; facts is filled only with one.
        if (format_.vertex_limit && over_limit(written_vertices((*out)[i].get(), part)) && display_.display)
            facts[i].status = PolygonStatus::over_limit;
    }
    if (display_.display) display_.display->add(display_.set, std::span<const Geometry>(*out), facts);
}

void OutputStream::write(std::span<const CompactPolygon> polygons, std::span<const std::uint64_t> numbers,
                         const CoordinateSystem& coordinates) {
    // The other overload does all the counting and displaying itself, hence the return. The
    // geometries are made just for this call, so the cut may consume them.
    if (max_vertices_ || single_rings_) {
        PolygonList geometries = geometries_of(polygons);
        write(geometries, numbers, false, coordinates);
        return;
    }
    writer_->write(polygons, conversion(coordinates));
    polygons_before_ += polygons.size();
    if (part_ == WrittenPart::outline) {
        for (const CompactPolygon& p : polygons) count_left_out(p, written_);
    }
    std::vector<PolygonFacts> facts;
    if (display_.display) facts.reserve(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        // The outline holds two values a position, so 10 values count as 5 vertices.
        const bool over =
            format_.vertex_limit && over_limit(static_cast<std::int64_t>(compact_outline(polygons[i]).size() / 2));
        if (display_.display)
            facts.push_back({numbers[i], {}, {}, over ? PolygonStatus::over_limit : PolygonStatus::plain, 0, {}});
    }
    if (display_.display) display_.display->add(display_.set, polygons, facts);
}

}  // namespace tarnquill

#include "formats/kml.h"

#include "base/error.h"
#include "base/number_text.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/number_format.h"
#include "formats/outlines.h"
#include "formats/output_file.h"
#include "formats/polygon_writer.h"
#include "formats/xml_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill {
namespace {

// XML allows no other white space characters in text.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t find_space(std::string_view text, std::size_t from) {
    while (from < text.size() && !is_xml_space(text[from])) ++from;
    return from;
}

std::size_t skip_spaces(std::string_view text, std::size_t from) {
    while (from < text.size() && is_xml_space(text[from])) ++from;
    return from;
}

// Appends the position of one tuple "lon,lat[,altitude...]"; a tuple without two numbers there is skipped, and
// false says so.
bool append_tuple(std::string_view tuple, Coords& ring) {
    const std::size_t first_comma = tuple.find(',');
    if (first_comma == std::string_view::npos) return false;
    const std::string_view rest = tuple.substr(first_comma + 1);
    const std::optional<double> lon = parse_number_text(tuple.substr(0, first_comma));
    const std::optional<double> lat = parse_number_text(rest.substr(0, rest.find(',')));
    if (!lon || !lat) return false;
    ring.push_back(*lon);
    ring.push_back(*lat);
    return true;
}

// Reads the tuples of one coordinates text into a ring. The parser hands the text over in pieces, so a tuple
// cut at the end of a piece waits for the next one. Counts the tuples it skips.
class TupleReader {
public:
    void feed(std::string_view text, Coords& ring) {
        std::size_t pos = 0;
        if (!pending_.empty()) {
            pos = find_space(text, 0);
            pending_.append(text.substr(0, pos));
            if (pos == text.size()) return;
            take(pending_, ring);
            pending_.clear();
        }
        for (;;) {
            pos = skip_spaces(text, pos);
            if (pos == text.size()) return;
            const std::size_t end = find_space(text, pos);
            if (end == text.size()) {
                pending_.assign(text.substr(pos));
                return;
            }
            take(text.substr(pos, end - pos), ring);
            pos = end;
        }
    }

    void finish(Coords& ring) {
        if (pending_.empty()) return;
        take(pending_, ring);
        pending_.clear();
    }

    std::size_t skipped() const { return skipped_; }

private:
    void take(std::string_view tuple, Coords& ring) {
        if (!append_tuple(tuple, ring)) ++skipped_;
    }

    std::string pending_;
    std::size_t skipped_ = 0;
};

bool is_polygon(std::string_view local_name) { return local_name.ends_with("Polygon"); }
bool starts_feature(std::string_view local_name) { return is_polygon(local_name) || local_name == "Placemark"; }

// Collects the rings of every polygon element. A ring is the text of a coordinates element up to its first
// child; it belongs to every polygon element open around it, so nested polygon elements each get it.
class KmlHandler final : public XmlPieceHandler {
public:
    explicit KmlHandler(FeatureSink* sink) : ring_sets_(sink) {}

    // A piece starts at a placemark or a polygon element inside no polygon element: no polygon is open there,
    // so no coordinates are read, and none of the piece's rings belongs to a polygon before it.
    XmlCutRules cut_rules() const override { return {&starts_feature, &is_polygon}; }
    std::unique_ptr<XmlPieceHandler> piece_handler(bool) const override {
        return std::make_unique<KmlHandler>(nullptr);
    }
    // The bound on shared positions holds for the whole document: a piece read on its own counted only its own.
    bool join(XmlPieceHandler& other) override {
        KmlHandler& piece = static_cast<KmlHandler&>(other);
        if (shared_positions_ + piece.shared_positions_ > max_shared_positions) return false;
        shared_positions_ += piece.shared_positions_;
        ring_sets_.append(std::move(piece.ring_sets_));
        ring_sets_.between_polygons();
        return true;
    }

    void start_element(XmlName name, const XML_Char**) override {
        ++depth_;
        end_ring();
        if (name.local.ends_with("Polygon")) {
            open_.push_back({depth_, ring_sets_.open_slot(), {}, tuples_.skipped()});
        } else if (name.local.ends_with("coordinates") && !open_.empty()) {
            ring_depth_ = depth_;
        }
    }

    void end_element(XmlName) override {
        if (ring_depth_ == depth_) end_ring();
        if (!open_.empty() && open_.back().depth == depth_) close_polygon();
        --depth_;
    }

    void characters(std::string_view text) override {
        if (ring_depth_ != 0) tuples_.feed(text, ring_);
    }

    void finish() { ring_sets_.finish(); }

private:
    struct OpenPolygon {
        int depth;
        std::size_t slot;
        std::vector<Coords> rings;
        // The tuples skipped before it began.
        std::size_t skipped_before;
    };

    void end_ring() {
        if (ring_depth_ == 0) return;
        ring_depth_ = 0;
        tuples_.finish(ring_);
        if (ring_.empty()) return;
        shared_positions_ += (open_.size() - 1) * (ring_.size() / 2);
        if (shared_positions_ > max_shared_positions) {
            throw Error("The polygon elements nested around " + location() +
                        " share more than a million positions of their rings; polygons in KML don't nest.");
        }
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) open_[i].rings.push_back(ring_);
        open_.back().rings.push_back(std::move(ring_));
        ring_.clear();
    }

    void close_polygon() {
        OpenPolygon& polygon = open_.back();
        try {
            for (Coords& ring : polygon.rings) close_ring(ring);
        } catch (const Error& e) {
            throw Error("The polygon ending at " + location() + " can't be read: " + e.what());
        }
        // A polygon element of which no ring could be read, though it had coordinates, has unreadable ones.
        const bool unreadable = polygon.rings.empty() && tuples_.skipped() > polygon.skipped_before;
        ring_sets_.fill(polygon.slot, std::move(polygon.rings), unreadable);
        open_.pop_back();
        if (open_.empty()) ring_sets_.between_polygons();
    }

    // Every ring goes to each polygon element open around it, so n nested ones cost n^2 / 2 rings: a small
    // hostile file would take hours and all memory. Files that nest polygons at all are rare enough that a
    // fixed bound on the shared copies serves.
    static constexpr std::size_t max_shared_positions = 1 << 20;

    int depth_ = 0;
    std::vector<OpenPolygon> open_;
    std::size_t shared_positions_ = 0;
    // One set per polygon element in the order of their start tags; empty when it gave nothing.
    RingSetBatches ring_sets_;
    // Depth of the coordinates element whose text is being read, 0 when none.
    int ring_depth_ = 0;
    Coords ring_;
    TupleReader tuples_;
};

constexpr std::string_view declaration = "<?xml version='1.0' encoding='utf-8'?>";
constexpr std::string_view kml_start = "<kml xmlns=\"http://www.opengis.net/kml/2.2\">";
constexpr std::string_view placemark_start = "<Placemark><Polygon><outerBoundaryIs><LinearRing>";
constexpr std::string_view placemark_end = "</LinearRing></outerBoundaryIs></Polygon></Placemark>";

}  // namespace

namespace {

// A position takes two numbers, a space before it and ",0" after it.
constexpr std::size_t position_room = 2 * shortest_number_capacity + 4;

// The positions as "lon,lat,0" tuples, one space between two; `continued` where the positions go on a ring whose
// text has begun.
char* put_positions(char* p, const Coords& positions, bool continued) {
    const std::size_t count = positions.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        *p = ' ';
        p += continued || i > 0 ? 1 : 0;
        p = write_shortest(p, positions[2 * i]);
        *p++ = ',';
        p = write_shortest(p, positions[2 * i + 1]);
        p = put_text(p, ",0");
    }
    return p;
}

constexpr std::string_view coordinates_start = "<coordinates>";
constexpr std::string_view coordinates_end = "</coordinates>";
constexpr std::string_view empty_coordinates = "<coordinates />";

// One ring of a polygon with every ring: its LinearRing in the boundary element that holds it.
void append_ring(std::string& text, const Coords& positions, bool outer) {
    constexpr std::string_view outer_start = "<outerBoundaryIs><LinearRing>";
    constexpr std::string_view outer_end = "</LinearRing></outerBoundaryIs>";
    constexpr std::string_view inner_start = "<innerBoundaryIs><LinearRing>";
    constexpr std::string_view inner_end = "</LinearRing></innerBoundaryIs>";
    char* p = text_room(text, nullptr,
                        inner_start.size() + empty_coordinates.size() + coordinates_start.size() +
                            coordinates_end.size() + inner_end.size() + positions.size() / 2 * position_room);
    p = put_text(p, outer ? outer_start : inner_start);
    if (positions.empty()) {
        p = put_text(p, empty_coordinates);
    } else {
        p = put_text(p, coordinates_start);
        p = put_positions(p, positions, false);
        p = put_text(p, coordinates_end);
    }
    p = put_text(p, outer ? outer_end : inner_end);
    end_text(text, p);
}

// A Polygon element with every ring of a polygon, each through convert.
void append_polygon(std::string& text, const GEOSGeometry* polygon, std::size_t number, const RingConversion& convert) {
    text += "<Polygon>";
    GEOSContextHandle_t h = geos().handle();
    Coords xy;
    const auto ring = [&](const GEOSGeometry* linear_ring, bool outer) {
        xy = copy_coords(GEOSGeom_getCoordSeq_r(h, linear_ring));
        if (convert && !xy.empty()) convert(xy, number);
        append_ring(text, xy, outer);
    };
    if (GEOSisEmpty_r(h, polygon) == 1) {
        append_ring(text, {}, true);
    } else {
        ring(GEOSGetExteriorRing_r(h, polygon), true);
        for (int i = 0, n = GEOSGetNumInteriorRings_r(h, polygon); i < n; ++i)
            ring(GEOSGetInteriorRingN_r(h, polygon, i), false);
    }
    text += "</Polygon>";
}

}  // namespace

// Numbers hold no character that XML reserves, so the text needs no escaping.
void append_kml_placemark(std::string& text, const Coords& positions, const RingPart& part) {
    const std::size_t count = positions.size() / 2;
    char* p = text_room(text, nullptr,
                        placemark_start.size() + empty_coordinates.size() + coordinates_start.size() +
                            coordinates_end.size() + placemark_end.size() + count * position_room);
    const bool empty = part.first && part.last && positions.empty();
    if (part.first) {
        p = put_text(p, placemark_start);
        p = put_text(p, empty ? empty_coordinates : coordinates_start);
    }
    p = put_positions(p, positions, part.begin > 0);
    if (part.last) {
        if (!empty) p = put_text(p, coordinates_end);
        p = put_text(p, placemark_end);
    }
    end_text(text, p);
}

void append_kml_every_ring_placemark(std::string& text, const GEOSGeometry* g, std::size_t number,
                                     const RingConversion& convert) {
    GEOSContextHandle_t h = geos().handle();
    text += "<Placemark>";
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: append_polygon(text, g, number, convert); break;
        case GEOS_MULTIPOLYGON:
            text += "<MultiGeometry>";
            for (int i = 0, n = GEOSGetNumGeometries_r(h, g); i < n; ++i)
                append_polygon(text, GEOSGetGeometryN_r(h, g, i), number, convert);
            text += "</MultiGeometry>";
            break;
        default: throw Error("a " + geometry_kind(g) + " can't be written as a KML polygon.");
    }
    text += "</Placemark>";
}

namespace {

// The document element opens with the first polygon, so that a file without any gets an empty one.
class KmlWriter final : public PolygonWriter {
public:
    KmlWriter(const std::string& path, bool every_ring) : out_(path), every_ring_(every_ring) {
        out_.write(declaration);
        out_.write(platform::line_end);
        out_.write(kml_start);
    }

    void write(const PolygonList& polygons, const RingConversion& convert) override {
        if (every_ring_) {
            write_every_ring(polygons, convert);
        } else {
            write_list(polygons, convert);
        }
    }
    void write(std::span<const CompactPolygon> polygons, const RingConversion& convert) override {
        if (every_ring_) {
            PolygonWriter::write(polygons, convert);
        } else {
            write_list(polygons, convert);
        }
    }
    void finish() override {
        out_.write(written_ == 0 ? "<Document />" : "</Document>");
        out_.write("</kml>");
    }
    void commit() override { out_.commit(); }

private:
    template <class List>
    void write_list(const List& polygons, const RingConversion& convert) {
        if (polygons.empty()) return;
        if (written_ == 0) out_.write("<Document>");
        write_outlines(polygons, written_, convert, out_, append_kml_placemark);
        written_ += polygons.size();
    }

    void write_every_ring(const PolygonList& polygons, const RingConversion& convert) {
        if (polygons.empty()) return;
        if (written_ == 0) out_.write("<Document>");
        format_in_order(
            output_weights(polygons), output_batch_weight,
            [&](std::size_t i, std::string& text) {
                append_kml_every_ring_placemark(text, polygons[i].get(), written_ + i, convert);
                progress_advance(1);
            },
            [&](std::string_view text) { out_.write(text); });
        written_ += polygons.size();
    }

    OutputFile out_;
    bool every_ring_;
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<PolygonWriter> open_kml_writer(const std::string& path, const WriterSettings& settings) {
    return std::make_unique<KmlWriter>(path, settings.every_ring);
}

void write_kml(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    KmlWriter writer(path, false);
    write_whole(writer, polygons, convert);
}

void parse_kml(const std::string& path, FeatureSink& sink) {
    KmlHandler handler(&sink);
    read_xml_file(path, handler);
    handler.finish();
}

void parse_kml_text(std::string_view document, FeatureSink& sink) {
    KmlHandler handler(&sink);
    read_xml_document(document, handler);
    handler.finish();
}

void parse_kml_stream(const XmlByteSource& read, const std::string& source_name, FeatureSink& sink) {
    KmlHandler handler(&sink);
    read_xml_stream(read, source_name, handler);
    handler.finish();
}

}  // namespace tarnquill

#include "formats/kml.h"

#include "base/error.h"
#include "base/number_text.h"
#include "base/platform_files.h"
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

// Appends the position of one tuple "lon,lat[,altitude...]"; a tuple without two numbers there is skipped.
void append_tuple(std::string_view tuple, Coords& ring) {
    const std::size_t first_comma = tuple.find(',');
    if (first_comma == std::string_view::npos) return;
    const std::string_view rest = tuple.substr(first_comma + 1);
    const std::optional<double> lon = parse_number_text(tuple.substr(0, first_comma));
    const std::optional<double> lat = parse_number_text(rest.substr(0, rest.find(',')));
    if (!lon || !lat) return;
    ring.push_back(*lon);
    ring.push_back(*lat);
}

// Reads the tuples of one coordinates text into a ring. The parser hands the text over in pieces, so a tuple
// cut at the end of a piece waits for the next one.
class TupleReader {
public:
    void feed(std::string_view text, Coords& ring) {
        std::size_t pos = 0;
        if (!pending_.empty()) {
            pos = find_space(text, 0);
            pending_.append(text.substr(0, pos));
            if (pos == text.size()) return;
            append_tuple(pending_, ring);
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
            append_tuple(text.substr(pos, end - pos), ring);
            pos = end;
        }
    }

    void finish(Coords& ring) {
        if (pending_.empty()) return;
        append_tuple(pending_, ring);
        pending_.clear();
    }

private:
    std::string pending_;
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
            open_.push_back({depth_, ring_sets_.open_slot(), {}});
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
        ring_sets_.fill(polygon.slot, std::move(polygon.rings));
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

char* put_number(char* at, double v) {
    return at + format_shortest_number(v, std::span<char, shortest_number_capacity>(at, shortest_number_capacity));
}

}  // namespace

// Numbers hold no character that XML reserves, so the text needs no escaping.
void append_kml_placemark(std::string& text, const Coords& positions, const RingPart& part) {
    constexpr std::string_view coordinates_start = "<coordinates>";
    constexpr std::string_view coordinates_end = "</coordinates>";
    constexpr std::string_view empty_coordinates = "<coordinates />";
    // A position takes two numbers, a space before it and ",0" after it.
    constexpr std::size_t position_room = 2 * shortest_number_capacity + 4;
    const std::size_t count = positions.size() / 2;
    char* p = text_room(text, nullptr,
                        placemark_start.size() + empty_coordinates.size() + coordinates_start.size() +
                            coordinates_end.size() + placemark_end.size() + count * position_room);
    const bool empty = part.first && part.last && positions.empty();
    if (part.first) {
        p = put_text(p, placemark_start);
        p = put_text(p, empty ? empty_coordinates : coordinates_start);
    }
    for (std::size_t i = 0; i < count; ++i) {
        *p = ' ';
        p += part.begin + i > 0 ? 1 : 0;
        p = put_number(p, positions[2 * i]);
        *p++ = ',';
        p = put_number(p, positions[2 * i + 1]);
        p = put_text(p, ",0");
    }
    if (part.last) {
        if (!empty) p = put_text(p, coordinates_end);
        p = put_text(p, placemark_end);
    }
    end_text(text, p);
}

namespace {

// The document element opens with the first polygon, so that a file without any gets an empty one.
class KmlWriter final : public PolygonWriter {
public:
    explicit KmlWriter(const std::string& path) : out_(path) {
        out_.write(declaration);
        out_.write(platform::line_end);
        out_.write(kml_start);
    }

    void write(const PolygonList& polygons, const RingConversion& convert) override { write_list(polygons, convert); }
    void write(std::span<const CompactPolygon> polygons, const RingConversion& convert) override {
        write_list(polygons, convert);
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

    OutputFile out_;
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<PolygonWriter> open_kml_writer(const std::string& path) { return std::make_unique<KmlWriter>(path); }

void write_kml(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    KmlWriter writer(path);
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

}  // namespace tarnquill

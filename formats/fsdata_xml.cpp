#include "formats/fsdata_xml.h"

#include "base/error.h"
#include "base/names.h"
#include "base/number_text.h"
#include "base/platform_files.h"
#include "base/platform_processes.h"
#include "formats/number_format.h"
#include "formats/outlines.h"
#include "formats/output_file.h"
#include "formats/polygon_writer.h"
#include "formats/xml_reader.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

namespace tarnquill {
namespace {

bool is_polygon(std::string_view local_name) { return local_name == "Polygon"; }
bool splits_polygon(std::string_view holding_name, std::string_view child_name) {
    return holding_name == "Polygon" && child_name == "Vertex";
}

// Collects the outline of every Polygon element below the document element, in document order.
//
// A piece starts at a Polygon element (of any namespace) inside no other, where no polygon is open and the
// replayed start tags give the depth that "below the document element" asks; or, in a long polygon, at one of
// its Vertex elements, so that a continent's shore is read on several threads too. A polygon that goes on in
// the next piece is left open at a piece's end, and the next piece's handler takes the polygon replayed first
// as its continuation: joining them puts its positions after the ones before, and only the piece where it ends
// closes its ring.
class FsDataHandler final : public XmlPieceHandler {
public:
    explicit FsDataHandler(FeatureSink* sink, bool begins_inside = false)
        : ring_sets_(sink), begins_inside_(begins_inside) {}

    XmlCutRules cut_rules() const override { return {&is_polygon, &is_polygon, &splits_polygon}; }
    std::unique_ptr<XmlPieceHandler> piece_handler(bool begins_inside) const override {
        return std::make_unique<FsDataHandler>(nullptr, begins_inside);
    }
    void replaying(bool replaying) override { replaying_ = replaying; }
    void closing_piece() override { closing_ = true; }

    bool join(XmlPieceHandler& other) override {
        FsDataHandler& piece = static_cast<FsDataHandler&>(other);
        // The polygon the pieces before left open goes on in this piece, as its continuation.
        if (going_on_) {
            Coords& ring = going_on_->ring;
            const std::size_t before = ring.size();
            const Coords& more = piece.continuation_ended_ ? piece.continuation_ : piece.open_.front().ring;
            ring.insert(ring.end(), more.begin(), more.end());
            if (piece.continuation_ended_) {
                if (!ring.empty()) {
                    try {
                        close_ring(ring);
                    } catch (const Error&) {
                        // Read again by this handler, which then names the place where it ends.
                        ring.resize(before);
                        return false;
                    }
                    RingSet rings;
                    rings.push_back(std::move(ring));
                    ring_sets_.fill(going_on_->slot, std::move(rings));
                }
                going_on_.reset();
            }
        }
        const std::size_t first_slot = ring_sets_.append(std::move(piece.ring_sets_));
        if (!going_on_ && !piece.open_.empty()) {
            OpenPolygon& open = piece.open_.front();
            going_on_ = OpenPolygon{open.depth, first_slot + open.slot, std::move(open.ring)};
        }
        if (!going_on_) ring_sets_.between_polygons();
        return true;
    }

    void start_element(XmlName name, const XML_Char** attributes) override {
        ++depth_;
        if (!name.ns.empty()) return;
        if (name.local == "Polygon" && depth_ > 1) {
            if (replaying_ && going_on_) {
                // Reading on inside the polygon the joined pieces left open.
                open_.push_back(std::move(*going_on_));
                going_on_.reset();
            } else if (replaying_ && begins_inside_) {
                open_.push_back({depth_, continued, {}});
            } else {
                open_.push_back({depth_, ring_sets_.open_slot(), {}});
            }
        } else if (name.local == "Vertex" && !open_.empty() && open_.back().depth == depth_ - 1) {
            Coords& ring = open_.back().ring;
            ring.push_back(coordinate(attributes, "lon"));
            ring.push_back(coordinate(attributes, "lat"));
        }
    }

    void end_element(XmlName name) override {
        if (!closing_ && !open_.empty() && open_.back().depth == depth_ && name.ns.empty() && name.local == "Polygon") {
            OpenPolygon& polygon = open_.back();
            if (polygon.slot == continued) {
                continuation_ = std::move(polygon.ring);
                continuation_ended_ = true;
            } else if (!polygon.ring.empty()) {
                close_read_ring(polygon.ring);
                RingSet rings;
                rings.push_back(std::move(polygon.ring));
                ring_sets_.fill(polygon.slot, std::move(rings));
            }
            open_.pop_back();
            if (open_.empty()) ring_sets_.between_polygons();
        }
        --depth_;
    }

    void characters(std::string_view) override {}

    void finish() { ring_sets_.finish(); }

private:
    struct OpenPolygon {
        int depth;
        std::size_t slot;
        Coords ring;
    };
    // The slot of a piece's polygon that an earlier piece began.
    static constexpr std::size_t continued = static_cast<std::size_t>(-1);

    double coordinate(const XML_Char** attributes, const char* wanted) const {
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            if (std::strcmp(a[0], wanted) != 0) continue;
            const std::optional<double> value = parse_number_text(a[1]);
            if (!value) {
                throw Error("The " + std::string(wanted) + " value \"" + quoted_beginning(a[1]) + "\" of a Vertex at " +
                            location() + " is not a number.");
            }
            return *value;
        }
        throw Error("A Vertex at " + location() + " has no " + wanted + " attribute.");
    }

    void close_read_ring(Coords& ring) const {
        try {
            close_ring(ring);
        } catch (const Error& e) {
            throw Error("The Polygon ending at " + location() + " can't be read: " + e.what());
        }
    }

    int depth_ = 0;
    std::vector<OpenPolygon> open_;
    // One set per Polygon element; empty when it gave nothing.
    RingSetBatches ring_sets_;
    bool begins_inside_;
    bool replaying_ = false;
    bool closing_ = false;
    // A piece's positions of the polygon it continues, once that has ended in it.
    Coords continuation_;
    bool continuation_ended_ = false;
    // The polygon that the pieces joined so far left open, its slot among this handler's.
    std::optional<OpenPolygon> going_on_;
};

constexpr std::string_view attribute_lines_before_guid =
    "\t\t<Attribute name=\"UniqueGUID\" guid=\"{359C73E8-06BE-4FB2-ABCB-EC942F7761D0}\" type=\"GUID\" value=\"{";

constexpr std::array<std::string_view, 3> fixed_attributes = {
    "\t\t<Attribute name=\"IsWater\" guid=\"{684AFC09-9B38-4431-8D76-E825F54A4DFF}\" type=\"UINT8\" value=\"1\"/>",
    "\t\t<Attribute name=\"IsWaterExclusion\" guid=\"{972B7BAC-F620-4D6E-9724-E70BF8A450DD}\" type=\"UINT8\" "
    "value=\"1\"/>",
    "\t\t<Attribute name=\"WaterType\" guid=\"{3F8514F8-FAA8-4B94-AB7F-DC2078A4B888}\" type=\"UINT32\" value=\"5\"/>",
};

}  // namespace

char* write_random_uuid_v4(char* out, std::random_device& random) {
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = hex[bytes[i] >> 4];
        *out++ = hex[bytes[i] & 0x0f];
    }
    return out;
}

void parse_xml(const std::string& path, FeatureSink& sink) {
    FsDataHandler handler(&sink);
    read_xml_file(path, handler);
    handler.finish();
}

void parse_xml_text(std::string_view document, FeatureSink& sink) {
    FsDataHandler handler(&sink);
    read_xml_document(document, handler);
    handler.finish();
}

namespace {

constexpr std::string_view polygon_start = "\t<Polygon version=\"0.5.0\" groupIndex=\"16\" altitude=\"0.00000000\">";
constexpr std::string_view vertex_start = "\t\t<Vertex lat=\"";
constexpr std::string_view between_coordinates = "\" lon=\"";
constexpr std::string_view vertex_end = "\"/>";
constexpr std::string_view polygon_end = "\t</Polygon>";
constexpr std::size_t uuid_length = 36;

// Room for the lines before the vertices, and for the one after them.
constexpr std::size_t head_room = [] {
    std::size_t room = polygon_start.size() + attribute_lines_before_guid.size() + uuid_length + 4 +
                       (2 + fixed_attributes.size()) * platform::line_end.size();
    for (std::string_view line : fixed_attributes) room += line.size();
    return room;
}();
constexpr std::size_t tail_room = polygon_end.size() + platform::line_end.size();
// Room for a Vertex line of any two numbers, and for one of two degrees: 14 decimals below 10^5.
constexpr std::size_t vertex_room = vertex_start.size() + between_coordinates.size() + vertex_end.size() +
                                    platform::line_end.size() + 2 * fixed_number_capacity;
constexpr std::size_t degrees_vertex_room = vertex_room - 2 * fixed_number_capacity + 2 * (1 + 5 + 1 + 14);

}  // namespace

void append_fsdata_polygon(std::string& text, const Coords& positions, const RingPart& part,
                           std::random_device& random) {
    constexpr int decimals = 14;
    const std::size_t vertices = positions.size() / 2;
    char* p = text_room(text, nullptr, head_room + vertices * degrees_vertex_room + vertex_room + tail_room);
    const char* room_end = text.data() + text.size();
    if (part.first) {
        p = put_text(p, polygon_start);
        p = put_text(p, platform::line_end);
        p = put_text(p, attribute_lines_before_guid);
        p = write_random_uuid_v4(p, random);
        p = put_text(p, "}\"/>");
        p = put_text(p, platform::line_end);
        for (std::string_view line : fixed_attributes) {
            p = put_text(p, line);
            p = put_text(p, platform::line_end);
        }
    }
    for (std::size_t i = 0; i < vertices; ++i) {
        // Only numbers of 10^5 and more take more room than degrees do.
        if (static_cast<std::size_t>(room_end - p) < vertex_room + tail_room) [[unlikely]] {
            p = text_room(text, p, (vertices - i) * degrees_vertex_room + vertex_room + tail_room);
            room_end = text.data() + text.size();
        }
        p = put_text(p, vertex_start);
        p = write_fixed(p, positions[2 * i + 1], decimals);
        p = put_text(p, between_coordinates);
        p = write_fixed(p, positions[2 * i], decimals);
        p = put_text(p, vertex_end);
        p = put_text(p, platform::line_end);
    }
    if (part.last) {
        p = put_text(p, polygon_end);
        p = put_text(p, platform::line_end);
    }
    end_text(text, p);
}

namespace {

// The document's start as it opens, its end once every polygon is in.
class XmlWriter final : public PolygonWriter {
public:
    explicit XmlWriter(const std::string& path) : out_(path) {
        out_.write("<?xml version=\"1.0\"?>");
        out_.write(platform::line_end);
        out_.write("<FSData version=\"9.0\">");
        out_.write(platform::line_end);
    }

    void write(const PolygonList& polygons, const RingConversion& convert) override { write_list(polygons, convert); }
    void write(std::span<const CompactPolygon> polygons, const RingConversion& convert) override {
        write_list(polygons, convert);
    }
    void finish() override {
        out_.write("</FSData>");
        out_.write(platform::line_end);
    }
    void commit() override { out_.commit(); }

private:
    template <class List>
    void write_list(const List& polygons, const RingConversion& convert) {
        write_outlines(
            polygons, written_, convert, out_, [](std::string& text, const Coords& positions, const RingPart& part) {
                append_fsdata_polygon(text, positions, part, platform::per_thread([] { return std::random_device(); }));
            });
        written_ += polygons.size();
    }

    OutputFile out_;
    std::size_t written_ = 0;
};

}  // namespace

// Holding one ring a polygon, the format is handed pieces without holes where every ring is asked for.
std::unique_ptr<PolygonWriter> open_xml_writer(const std::string& path, const WriterSettings&) {
    return std::make_unique<XmlWriter>(path);
}

void write_xml(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    XmlWriter writer(path);
    write_whole(writer, polygons, convert);
}

}  // namespace tarnquill

#include "formats/fsdata_xml.h"

#include "base/error.h"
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
#include <random>

namespace tarnquill {
namespace {

// An attribute value as a message quotes it: a hostile file can hold megabytes in one. Cut at a character
// boundary of the UTF-8 text.
std::string beginning(std::string_view value) {
    constexpr std::size_t shown = 60;
    if (value.size() <= shown) return std::string(value);
    std::size_t end = shown;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
    return std::string(value.substr(0, end)) + "...";
}

// Collects the outline of every Polygon element below the document element, in document order.
class FsDataHandler : public XmlHandler {
public:
    explicit FsDataHandler(FeatureSink& sink) : ring_sets_(sink) {}

    void start_element(XmlName name, const XML_Char** attributes) override {
        ++depth_;
        if (!name.ns.empty()) return;
        if (name.local == "Polygon" && depth_ > 1) {
            open_.push_back({depth_, ring_sets_.open_slot(), {}});
        } else if (name.local == "Vertex" && !open_.empty() && open_.back().depth == depth_ - 1) {
            Coords& ring = open_.back().ring;
            ring.push_back(coordinate(attributes, "lon"));
            ring.push_back(coordinate(attributes, "lat"));
        }
    }

    void end_element(XmlName name) override {
        if (!open_.empty() && open_.back().depth == depth_ && name.ns.empty() && name.local == "Polygon") {
            OpenPolygon& polygon = open_.back();
            if (!polygon.ring.empty()) {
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

    double coordinate(const XML_Char** attributes, const char* wanted) const {
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            if (std::strcmp(a[0], wanted) != 0) continue;
            const std::optional<double> value = parse_number_text(a[1]);
            if (!value) {
                throw Error("The " + std::string(wanted) + " value \"" + beginning(a[1]) + "\" of a Vertex at " +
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

std::string random_uuid_v4(std::random_device& random) {
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0f]);
    }
    return text;
}

void parse_xml(const std::string& path, FeatureSink& sink) {
    FsDataHandler handler(sink);
    read_xml_file(path, handler);
    handler.finish();
}

void parse_xml_text(std::string_view document, FeatureSink& sink) {
    FsDataHandler handler(sink);
    read_xml_text(document, handler);
    handler.finish();
}

namespace {

// Appends the lines of the Polygon element of one outline for its positions [begin, end): the element's start
// and attribute lines with the first, its end tag with the last.
void format_polygon(std::string& text, const Coords& outline, std::size_t begin, std::size_t end,
                    std::random_device& random) {
    constexpr int decimals = 14;
    // The attribute lines take under 1 kB and a vertex line under 64 bytes; one allocation for the whole text.
    text.reserve(text.size() + 1024 + 64 * (end - begin));
    if (begin == 0) {
        text += "\t<Polygon version=\"0.5.0\" groupIndex=\"16\" altitude=\"0.00000000\">";
        text += platform::line_end;
        text += attribute_lines_before_guid;
        text += random_uuid_v4(random);
        text += "}\"/>";
        text += platform::line_end;
        for (std::string_view line : fixed_attributes) {
            text += line;
            text += platform::line_end;
        }
    }
    for (std::size_t i = 2 * begin; i < 2 * end; i += 2) {
        text += "\t\t<Vertex lat=\"";
        append_fixed(text, outline[i + 1], decimals);
        text += "\" lon=\"";
        append_fixed(text, outline[i], decimals);
        text += "\"/>";
        text += platform::line_end;
    }
    if (2 * end >= outline.size()) {
        text += "\t</Polygon>";
        text += platform::line_end;
    }
}

// The document's start as it opens, its end once every polygon is in.
class XmlWriter final : public PolygonWriter {
public:
    explicit XmlWriter(const std::string& path) : out_(path) {
        out_.write("<?xml version=\"1.0\"?>");
        out_.write(platform::line_end);
        out_.write("<FSData version=\"9.0\">");
        out_.write(platform::line_end);
    }

    void write(const PolygonList& polygons, const RingConversion& convert) override {
        write_outlines(polygons, written_, convert, out_,
                       [](std::string& text, const Coords& outline, std::size_t begin, std::size_t end) {
                           format_polygon(text, outline, begin, end,
                                          platform::per_thread([] { return std::random_device(); }));
                       });
        written_ += polygons.size();
    }
    void finish() override {
        out_.write("</FSData>");
        out_.write(platform::line_end);
    }
    void commit() override { out_.commit(); }

private:
    OutputFile out_;
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<PolygonWriter> open_xml_writer(const std::string& path) { return std::make_unique<XmlWriter>(path); }

void write_xml(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    XmlWriter writer(path);
    write_whole(writer, polygons, convert);
}

}  // namespace tarnquill

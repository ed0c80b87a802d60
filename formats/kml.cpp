#include "formats/kml.h"

#include "base/error.h"
#include "base/number_text.h"
#include "base/platform.h"
#include "formats/decimal_digits.h"
#include "formats/output_file.h"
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

// Collects the rings of every polygon element. A ring is the text of a coordinates element up to its first
// child; it belongs to every polygon element open around it, so nested polygon elements each get it.
class KmlHandler : public XmlHandler {
public:
    explicit KmlHandler(FeatureSink& sink) : ring_sets_(sink) {}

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

std::size_t copy_text(std::string_view text, std::span<char, shortest_number_capacity> out) {
    std::copy(text.begin(), text.end(), out.begin());
    return text.size();
}

// A decimal number: digits × 10^exponent.
struct ShortestDecimal {
    std::uint64_t digits;
    int exponent;
};

// The decimal with the fewest digits that reads back as v, the nearest of them to v, ties to an even last
// digit: the digit search of Ryu (Ulf Adams, 2018), on exact 128-bit products in place of its tables. Only for
// finite v with 1e-3 <= |v| < 1e15, where v = m × 2^e with e from -62 to -3: there the halfway points to the
// neighbouring doubles, in units of 10^-i, come out exactly as whole 128-bit products shifted right.
ShortestDecimal shortest_decimal(double v) {
    constexpr std::array<std::uint64_t, 28> powers_of_5 = powers_of<28>(5);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
    // The values that read back as v lie between the halfway points to the neighbours, (mm, mp) × 2^e2; the
    // gap below a power of two is half the gap above.
    const int shift = 1075 + 2 - biased_exponent;  // -e2, from 5 to 64 here
    const std::uint64_t mv = 4 * m;
    const std::uint64_t mp = mv + 2;
    const std::uint64_t mm = mv - (fraction != 0 ? 2 : 1);
    // q = floor(shift × log10 5) - 1, at least 2 here: mp and mm have one factor 2 at most, so their scaled
    // values are never whole, and whether a halfway point itself reads back as v (m even) never matters.
    const int q = static_cast<int>((static_cast<std::uint32_t>(shift) * 732923u) >> 20) - 1;
    const int i = shift - q;
    using u128 = unsigned __int128;
    std::uint64_t vr = static_cast<std::uint64_t>((u128{mv} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    std::uint64_t vp = static_cast<std::uint64_t>((u128{mp} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    std::uint64_t vm = static_cast<std::uint64_t>((u128{mm} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    // vr is v itself in units of 10^-i when mv × 5^i / 2^q is whole; 5^i is odd.
    bool vr_exact = (mv & ((std::uint64_t{1} << q) - 1)) == 0;
    int removed = 0;
    std::uint64_t last_removed_digit = 0;
    while (vp / 10 > vm / 10) {
        vr_exact = vr_exact && last_removed_digit == 0;
        last_removed_digit = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
    }
    // An exact half rounds to even.
    if (vr_exact && last_removed_digit == 5 && vr % 2 == 0) last_removed_digit = 4;
    const std::uint64_t digits = vr + ((vr == vm || last_removed_digit >= 5) ? 1 : 0);
    return {digits, removed - i};
}

// The decimal in plain form, for 1e-3 <= |value| < 1e15. The digits are written as 17 characters with leading
// zeros and moved into place by copies of fixed size, which need the room the capacity leaves.
std::size_t write_plain_decimal(bool negative, ShortestDecimal decimal, std::span<char, shortest_number_capacity> out) {
    // A double's shortest digits number 17 at most; zeros after them serve the whole numbers.
    std::array<char, 17 + 17> text;
    const std::uint64_t n = decimal.digits;
    constexpr std::uint64_t ten_to_8 = 100000000;
    text[0] = static_cast<char>('0' + n / (ten_to_8 * ten_to_8));
    write_eight_digits(text.data() + 1, static_cast<std::uint32_t>(n / ten_to_8 % ten_to_8));
    write_eight_digits(text.data() + 9, static_cast<std::uint32_t>(n % ten_to_8));
    std::memset(text.data() + 17, '0', 17);
    const int bit_width = 64 - std::countl_zero(n | 1);
    const int approximate = (bit_width * 1233) >> 12;
    const int count = approximate - (n < powers_of_10[static_cast<std::size_t>(approximate)] ? 1 : 0) + 1;
    const char* digits = text.data() + 17 - count;
    const int point = count + decimal.exponent;  // digits before the point

    char* o = out.data();
    *o = '-';
    o += negative ? 1 : 0;
    if (decimal.exponent >= 0) {
        // A whole number of 15 digits at most, the zeros after the digits included.
        std::memcpy(o, digits, 16);
        o[point] = '.';
        o[point + 1] = '0';
        return static_cast<std::size_t>(o + point + 2 - out.data());
    }
    if (point > 0) {
        std::memcpy(o, digits, 16);
        o[point] = '.';
        std::memcpy(o + point + 1, digits + point, 16);
        return static_cast<std::size_t>(o + count + 1 - out.data());
    }
    std::memcpy(o, "0.000", 5);
    std::memcpy(o + 2 - point, digits, 17);
    return static_cast<std::size_t>(o + 2 - point + count - out.data());
}

// digits as plain decimal with the decimal exponent given, at least one digit after the point.
std::size_t write_plain(bool negative, std::string_view digits, int exponent,
                        std::span<char, shortest_number_capacity> out) {
    char* o = out.data();
    if (negative) *o++ = '-';
    if (exponent < 0) {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, -exponent - 1, '0');
        o = std::copy(digits.begin(), digits.end(), o);
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            o = std::copy(digits.begin(), digits.end(), o);
            o = std::fill_n(o, whole - digits.size(), '0');
            *o++ = '.';
            *o++ = '0';
        } else {
            o = std::copy(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(whole), o);
            *o++ = '.';
            o = std::copy(digits.begin() + static_cast<std::ptrdiff_t>(whole), digits.end(), o);
        }
    }
    return static_cast<std::size_t>(o - out.data());
}

constexpr std::string_view declaration = "<?xml version='1.0' encoding='utf-8'?>";
constexpr std::string_view kml_start = "<kml xmlns=\"http://www.opengis.net/kml/2.2\">";
constexpr std::string_view placemark_start = "<Placemark><Polygon><outerBoundaryIs><LinearRing>";
constexpr std::string_view placemark_end = "</LinearRing></outerBoundaryIs></Polygon></Placemark>";

void append_number(std::string& text, double v) {
    std::array<char, shortest_number_capacity> digits;  // filled before it is read
    text.append(digits.data(), format_shortest_number(v, digits));
}

// Appends the Placemark of one outline ring. Numbers hold no character that XML reserves, so the text needs
// no escaping.
void format_placemark(std::string& text, const Coords& ring) {
    // Under 48 bytes a position; one allocation for the whole text.
    text.reserve(text.size() + placemark_start.size() + placemark_end.size() + 32 + 24 * ring.size());
    text += placemark_start;
    if (ring.empty()) {
        text += "<coordinates />";
    } else {
        text += "<coordinates>";
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
            if (i > 0) text += ' ';
            append_number(text, ring[i]);
            text += ',';
            append_number(text, ring[i + 1]);
            text += ",0";
        }
        text += "</coordinates>";
    }
    text += placemark_end;
}

}  // namespace

void write_kml(const PolygonList& polygons, const std::string& path, const RingConversion& convert) {
    OutputFile out(path);
    out.write(declaration);
    out.write(platform::line_end);
    out.write(kml_start);
    if (polygons.empty()) {
        out.write("<Document />");
    } else {
        out.write("<Document>");
        write_outlines(polygons, convert, out, format_placemark);
        out.write("</Document>");
    }
    out.write("</kml>");
    out.commit();
}

std::size_t format_shortest_number(double v, std::span<char, shortest_number_capacity> out) {
    if (std::isnan(v)) return copy_text("nan", out);
    if (std::isinf(v)) return copy_text(v < 0 ? "-inf" : "inf", out);

    // In this range the shortest digits always take the plain form (decimal exponent -4 to 15); every degree
    // of a coordinate lands here.
    const double magnitude = std::fabs(v);
    if (magnitude >= 1e-3 && magnitude < 1e15) {
        return write_plain_decimal(std::signbit(v), shortest_decimal(v), out);
    }

    // The shortest round-trip digits as d[.ddd]e±XX, already the scientific form we write.
    std::array<char, shortest_number_capacity> scientific{};
    const char* end =
        std::to_chars(scientific.data(), scientific.data() + scientific.size(), v, std::chars_format::scientific).ptr;
    const std::string_view text(scientific.data(), static_cast<std::size_t>(end - scientific.data()));
    const std::size_t e = text.find('e');
    const char* exponent_begin = text.data() + e + 1;
    if (*exponent_begin == '+') ++exponent_begin;
    int exponent = 0;
    std::from_chars(exponent_begin, end, exponent);
    if (exponent < -4 || exponent > 15) return copy_text(text, out);

    const bool negative = text.front() == '-';
    std::array<char, shortest_number_capacity> digits{};
    std::size_t count = 0;
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits[count++] = c;
    }
    return write_plain(negative, std::string_view(digits.data(), count), exponent, out);
}

void parse_kml(const std::string& path, FeatureSink& sink) {
    KmlHandler handler(sink);
    read_xml_file(path, handler);
    handler.finish();
}

void parse_kml_text(std::string_view document, FeatureSink& sink) {
    KmlHandler handler(sink);
    read_xml_text(document, handler);
    handler.finish();
}

}  // namespace tarnquill

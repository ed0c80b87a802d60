#include "formats/gpkg_blob.h"

#include "base/error.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace tarnquill {
namespace {

// Numbers go in and out of blobs as plain copies of their little-endian bytes: every machine the program is
// built for is little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr std::size_t header_size = 8;
// The envelope's bytes for each envelope code: none, xy, xyz, xym, xyzm; codes 5 to 7 are reserved.
constexpr std::array<std::size_t, 5> envelope_sizes = {0, 32, 48, 48, 64};
constexpr unsigned char little_endian_flag = 0x01;
constexpr unsigned char empty_flag = 0x10;
constexpr unsigned char extended_flag = 0x20;
constexpr unsigned char xy_envelope_code = 1;

template <class Number>
Number load(const unsigned char* at, bool little) {
    std::array<unsigned char, sizeof(Number)> bytes;
    std::memcpy(bytes.data(), at, bytes.size());
    if (!little) std::reverse(bytes.begin(), bytes.end());
    Number value;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

template <class Number>
void store(unsigned char* at, Number value) {
    std::memcpy(at, &value, sizeof value);
}

template <class Number>
void append(std::vector<unsigned char>& bytes, Number value) {
    bytes.resize(bytes.size() + sizeof value);
    store(bytes.data() + bytes.size() - sizeof value, value);
}

// Where the WKB of a blob starts, after its header and envelope.
std::size_t wkb_start(std::span<const unsigned char> blob) {
    const auto bytes = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    if (blob.size() < header_size) {
        throw Error("its geometry blob has " + bytes(blob.size()) + ", fewer than a GeoPackage blob's header.");
    }
    if (blob[0] != 'G' || blob[1] != 'P') {
        throw Error("its geometry blob begins with the bytes " + std::to_string(blob[0]) + " and " +
                    std::to_string(blob[1]) + ", not with \"GP\" as a GeoPackage blob does.");
    }
    if (blob[2] != 0) {
        throw Error("its geometry blob is of version " + std::to_string(blob[2]) + "; GeoPackages write version 0.");
    }
    const unsigned char flags = blob[3];
    if ((flags & extended_flag) != 0) throw Error("its geometry blob is of the extended kind, which holds no WKB.");
    const unsigned code = (flags >> 1) & 7u;
    if (code >= envelope_sizes.size()) {
        throw Error("its geometry blob has the envelope code " + std::to_string(code) + ", which is reserved.");
    }
    const std::size_t start = header_size + envelope_sizes[code];
    if (blob.size() < start) {
        throw Error("its geometry blob has " + bytes(blob.size()) + ", fewer than the " + bytes(start) +
                    " of its header and envelope.");
    }
    return start;
}

// The geometry kinds of WKB, by their ISO codes; 13 and 14 (Curve and Surface) are abstract.
enum Kind : std::uint32_t {
    wkb_point = 1,
    wkb_line_string = 2,
    wkb_polygon = 3,
    wkb_multi_polygon = 6,
    wkb_collection = 7,
    wkb_circular_string = 8,
    wkb_multi_surface = 12,
    wkb_triangle = 17,
};

bool is_kind(std::uint32_t kind) { return kind >= wkb_point && kind <= wkb_triangle && kind != 13 && kind != 14; }

// Deeper than any real collection nests, and a bound on the walk's recursion that a hostile blob could drive.
constexpr int deepest_nesting = 32;

// The bytes of a MultiPolygon's WKB before its members: the byte order, the type and the member count.
constexpr std::size_t multi_polygon_head = 9;

// Reads WKB, checking every count against the bytes left before it is used, and writes the 2-D little-endian
// WKB of the polygons it holds, one Polygon record after another.
class WkbWalk {
public:
    WkbWalk(std::span<const unsigned char> wkb, std::vector<unsigned char>& polygons)
        : wkb_(wkb), polygons_(polygons) {}

    // Walks one geometry and returns its kind. Its polygons are written where `collect` says so; elsewhere
    // (the faces of a surface, a triangle) they count as other content.
    Kind geometry(int depth, bool collect) {
        if (depth > deepest_nesting) {
            throw Error("its WKB nests collections more than " + std::to_string(deepest_nesting) + " deep.");
        }
        const Head head = read_head();
        const std::size_t position_bytes = 8 * head.dimensions;
        switch (head.kind) {
            case wkb_point: {
                need(position_bytes, "a point");
                // An empty point is one at NaN, NaN.
                const double x = load<double>(at(), head.little);
                const double y = load<double>(at() + 8, head.little);
                if (!std::isnan(x) || !std::isnan(y)) other_ = true;
                at_ += position_bytes;
                break;
            }
            case wkb_line_string:
            case wkb_circular_string:
                if (count(head.little, position_bytes, "positions") > 0) other_ = true;
                at_ += taken_;
                break;
            case wkb_polygon: walk_polygon(head, collect); break;
            case wkb_triangle: walk_polygon(head, false); break;
            case wkb_multi_polygon:
            case wkb_collection:
            case wkb_multi_surface: walk_members(head, depth, collect); break;
            // Multi points and lines, and curves and surfaces made of other geometries.
            default: walk_members(head, depth, false); break;
        }
        return head.kind;
    }

    std::size_t left() const { return wkb_.size() - at_; }
    std::uint32_t polygons_written() const { return polygons_written_; }
    // Whether a non-empty geometry other than a written polygon was met.
    bool other_content() const { return other_; }
    // Whether a written polygon has a position that can't be worked with.
    bool unreadable() const { return unreadable_; }

private:
    struct Head {
        Kind kind;
        bool little;
        std::size_t dimensions;
    };

    const unsigned char* at() const { return wkb_.data() + at_; }

    void need(std::size_t bytes, const char* what) const {
        if (bytes > left()) {
            throw Error("its WKB ends early: " + std::string(what) + " takes " + std::to_string(bytes) +
                        " bytes, and " + std::to_string(left()) + " are left.");
        }
    }

    Head read_head() {
        need(5, "a geometry's byte order and type");
        const unsigned char order = *at();
        if (order > 1) throw Error("its WKB has the byte order mark " + std::to_string(order) + ", not 0 or 1.");
        const bool little = order == 1;
        const std::uint32_t code = load<std::uint32_t>(at() + 1, little);
        at_ += 5;
        // Extended WKB marks Z, M and an SRID with high bits; ISO WKB adds 1000 for Z, 2000 for M, 3000 for both.
        const bool z_flag = (code & 0x80000000u) != 0;
        const bool m_flag = (code & 0x40000000u) != 0;
        const bool srid_flag = (code & 0x20000000u) != 0;
        const std::uint32_t iso = code & 0x1fffffffu;
        const std::uint32_t kind = iso % 1000;
        const std::uint32_t range = iso / 1000;
        if (range > 3 || !is_kind(kind)) {
            throw Error("its WKB has the geometry type " + std::to_string(code) + ", which WKB doesn't define.");
        }
        if (srid_flag) {
            need(4, "an SRID");
            at_ += 4;
        }
        const bool z = z_flag || range == 1 || range == 3;
        const bool m = m_flag || range == 2 || range == 3;
        return {static_cast<Kind>(kind), little, 2 + std::size_t{z} + std::size_t{m}};
    }

    // Reads a count of items that take at least `bytes_each` each, and notes in taken_ the bytes they take when
    // they take exactly that.
    std::uint32_t count(bool little, std::size_t bytes_each, const char* items) {
        need(4, "a count");
        const std::uint32_t n = load<std::uint32_t>(at(), little);
        at_ += 4;
        taken_ = n * bytes_each;
        if (taken_ > left()) {
            throw Error("its WKB ends early: " + std::to_string(n) + " " + items + " take at least " +
                        std::to_string(taken_) + " bytes, and " + std::to_string(left()) + " are left.");
        }
        return n;
    }

    void walk_members(const Head& head, int depth, bool collect) {
        // A member takes at least its byte order and type.
        const std::uint32_t members = count(head.little, 5, "members");
        for (std::uint32_t i = 0; i < members; ++i) geometry(depth + 1, collect);
    }

    // A polygon with an empty exterior is empty whatever its holes; empty holes are left out.
    void walk_polygon(const Head& head, bool collect) {
        const std::uint32_t rings = count(head.little, 4, "rings");
        const std::size_t start = polygons_.size();
        if (collect) {
            polygons_.push_back(1);
            append(polygons_, std::uint32_t{wkb_polygon});
            append(polygons_, std::uint32_t{0});
        }
        std::uint32_t written = 0;
        bool empty_exterior = false;
        for (std::uint32_t r = 0; r < rings; ++r) {
            const std::uint32_t positions = count(head.little, 8 * head.dimensions, "positions");
            const unsigned char* first = at();
            at_ += taken_;
            if (positions == 0) {
                empty_exterior = empty_exterior || r == 0;
            } else if (!empty_exterior && !collect) {
                other_ = true;
            } else if (!empty_exterior) {
                write_ring(first, positions, head);
                ++written;
            }
        }
        if (!collect) return;
        if (written == 0) {
            polygons_.resize(start);
            return;
        }
        store(polygons_.data() + start + 5, written);
        ++polygons_written_;
    }

    // Writes a ring's x,y pairs, closed, after its count.
    void write_ring(const unsigned char* first, std::uint32_t positions, const Head& head) {
        const std::size_t stride = 8 * head.dimensions;
        const std::size_t start = polygons_.size();
        // Room for a closing position.
        polygons_.resize(start + 4 + 16 * (std::size_t{positions} + 1));
        unsigned char* out = polygons_.data() + start + 4;
        bool workable = true;
        double x = 0.0, y = 0.0;
        for (std::size_t i = 0; i < positions; ++i) {
            x = load<double>(first + i * stride, head.little);
            y = load<double>(first + i * stride + 8, head.little);
            workable = workable && is_workable(x) && is_workable(y);
            store(out + 16 * i, x);
            store(out + 16 * i + 8, y);
        }
        std::size_t written = positions;
        if (!workable) {
            unreadable_ = true;
        } else {
            if (x != load<double>(out, true) || y != load<double>(out + 8, true)) {
                std::memcpy(out + 16 * written, out, 16);
                ++written;
            }
            check_ring_positions(written);
        }
        polygons_.resize(start + 4 + 16 * written);
        store(polygons_.data() + start, static_cast<std::uint32_t>(written));
    }

    std::span<const unsigned char> wkb_;
    std::size_t at_ = 0;
    std::size_t taken_ = 0;
    std::vector<unsigned char>& polygons_;
    std::uint32_t polygons_written_ = 0;
    bool other_ = false;
    bool unreadable_ = false;
};

struct WkbReaderDeleter {
    void operator()(GEOSWKBReader* reader) const { GEOSWKBReader_destroy_r(geos().handle_for_freeing(), reader); }
};

Geometry geometry_of_wkb(std::span<const unsigned char> wkb) {
    const std::unique_ptr<GEOSWKBReader, WkbReaderDeleter> reader(GEOSWKBReader_create_r(geos().handle()));
    if (!reader) geos().fail("Setting up GEOS's WKB reader");
    return adopt(GEOSWKBReader_read_r(geos().handle(), reader.get(), wkb.data(), wkb.size()), "Reading its WKB");
}

}  // namespace

GpkgGeometry decode_gpkg_blob(std::span<const unsigned char> blob) {
    const std::size_t start = wkb_start(blob);
    if ((blob[3] & empty_flag) != 0) return {};
    const std::span<const unsigned char> wkb = blob.subspan(start);
    // A MultiPolygon's head first, for the collections; a Polygon's record follows it alone.
    std::vector<unsigned char> polygons;
    polygons.reserve(multi_polygon_head + wkb.size());
    polygons.push_back(1);
    append(polygons, std::uint32_t{wkb_multi_polygon});
    append(polygons, std::uint32_t{0});
    WkbWalk walk(wkb, polygons);
    const Kind kind = walk.geometry(0, true);
    if (walk.left() > 0) throw Error(std::to_string(walk.left()) + " bytes follow the WKB of its geometry.");
    if (walk.unreadable()) return {GpkgContent::unreadable_coordinates, nullptr};
    if (walk.polygons_written() == 0)
        return {walk.other_content() ? GpkgContent::no_polygon : GpkgContent::empty, nullptr};
    if (kind == wkb_polygon) {
        return {GpkgContent::polygons, geometry_of_wkb(std::span(polygons).subspan(multi_polygon_head))};
    }
    store(polygons.data() + 5, walk.polygons_written());
    return {GpkgContent::polygons, geometry_of_wkb(polygons)};
}

std::size_t gpkg_blob_weight(std::span<const unsigned char> blob) {
    const std::size_t positions = std::max<std::size_t>(blob.size() / 16, 1);
    std::size_t start = 0;
    try {
        start = wkb_start(blob);
    } catch (const Error&) {
        return positions;
    }
    if (blob.size() < start + multi_polygon_head || blob[start] > 1) return positions;
    // The count after a Polygon's type is its rings', after a MultiPolygon's its members'.
    const std::size_t parts = load<std::uint32_t>(blob.data() + start + 5, blob[start] == 1);
    return positions * std::clamp<std::size_t>(parts, 1, positions);
}

std::optional<GpkgEnvelope> append_gpkg_blob(std::vector<unsigned char>& blob, std::int32_t srs_id,
                                             const CompactPolygon& polygon) {
    const auto ring_begin = [&](std::size_t ring) -> std::size_t {
        return ring == 0 ? 0 : polygon.ring_ends[ring - 1];
    };
    const auto member_begin = [&](std::size_t member) -> std::size_t {
        return member == 0 ? 0 : polygon.member_ends[member - 1];
    };
    // Members whose exterior has positions are written, with those of their rings that have any.
    const auto written = [&](std::size_t member) {
        const std::size_t exterior = member_begin(member);
        return exterior < polygon.member_ends[member] && polygon.ring_ends[exterior] > ring_begin(exterior);
    };
    std::uint32_t members = 0;
    GpkgEnvelope box{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (std::size_t m = 0; m < polygon.member_ends.size(); ++m) {
        if (!written(m)) continue;
        ++members;
        for (std::size_t r = member_begin(m); r < polygon.member_ends[m]; ++r) {
            for (std::size_t i = ring_begin(r); i < polygon.ring_ends[r]; ++i) {
                box.minx = std::min(box.minx, polygon.xy[2 * i]);
                box.maxx = std::max(box.maxx, polygon.xy[2 * i]);
                box.miny = std::min(box.miny, polygon.xy[2 * i + 1]);
                box.maxy = std::max(box.maxy, polygon.xy[2 * i + 1]);
            }
        }
    }
    if (members == 0) return std::nullopt;
    blob.push_back('G');
    blob.push_back('P');
    blob.push_back(0);
    blob.push_back(little_endian_flag | (xy_envelope_code << 1));
    append(blob, srs_id);
    for (double bound : {box.minx, box.maxx, box.miny, box.maxy}) append(blob, bound);
    blob.push_back(1);
    append(blob, std::uint32_t{wkb_multi_polygon});
    append(blob, members);
    for (std::size_t m = 0; m < polygon.member_ends.size(); ++m) {
        if (!written(m)) continue;
        std::uint32_t rings = 0;
        for (std::size_t r = member_begin(m); r < polygon.member_ends[m]; ++r)
            rings += polygon.ring_ends[r] > ring_begin(r);
        blob.push_back(1);
        append(blob, std::uint32_t{wkb_polygon});
        append(blob, rings);
        for (std::size_t r = member_begin(m); r < polygon.member_ends[m]; ++r) {
            const std::size_t begin = ring_begin(r);
            const std::uint32_t positions = polygon.ring_ends[r] - static_cast<std::uint32_t>(begin);
            if (positions == 0) continue;
            append(blob, positions);
            const std::size_t at = blob.size();
            blob.resize(at + 16 * std::size_t{positions});
            std::memcpy(blob.data() + at, polygon.xy.data() + 2 * begin, 16 * std::size_t{positions});
        }
    }
    return box;
}

}  // namespace tarnquill

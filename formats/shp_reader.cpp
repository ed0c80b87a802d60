#include "formats/shp.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/shapelib_layer.h"
#include "formats/shp_rings.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

// A record as the main file holds it, decoded as shapelib decodes it, 2-D: its type, and its positions as x,y
// pairs part by part (points and multipoints: one part of all of them).
struct RecordShape {
    int type = SHPT_NULL;
    std::vector<Coords> parts;
    std::size_t vertices = 0;
};

// The main file's numbers are little-endian but for the record header's.
std::uint32_t little_endian_32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t big_endian_32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
           static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
}

double little_endian_double(const unsigned char* p) {
    const std::uint64_t bits =
        static_cast<std::uint64_t>(little_endian_32(p)) | static_cast<std::uint64_t>(little_endian_32(p + 4)) << 32;
    return std::bit_cast<double>(bits);
}

// Appends `count` positions of 16 bytes each.
void append_positions(const unsigned char* from, std::size_t count, Coords& xy) {
    for (std::size_t i = 0; i < count; ++i) {
        xy.push_back(little_endian_double(from + 16 * i));
        xy.push_back(little_endian_double(from + 16 * i + 8));
    }
}

Error damaged(const std::string& what) { return Error("the file is damaged: " + what); }

bool has_parts(int shape_type) {
    switch (shape_type) {
        case SHPT_ARC:
        case SHPT_ARCZ:
        case SHPT_ARCM:
        case SHPT_POLYGON:
        case SHPT_POLYGONZ:
        case SHPT_POLYGONM:
        case SHPT_MULTIPATCH: return true;
        default: return false;
    }
}

bool has_z(int shape_type) {
    return shape_type == SHPT_ARCZ || shape_type == SHPT_POLYGONZ || shape_type == SHPT_MULTIPATCH ||
           shape_type == SHPT_MULTIPOINTZ || shape_type == SHPT_POINTZ;
}

// shapelib's bounds on a record's counts, whatever the record's size.
constexpr std::uint32_t max_record_vertices = 50'000'000;
constexpr std::uint32_t max_record_parts = 10'000'000;

// The parts of a line or polygon record (after its type and bounding box: part count, vertex count, part
// starts, positions). The part starts are all that indexes the positions: they must rise from 0 and stay below
// the vertex count.
void decode_parts(std::span<const unsigned char> content, RecordShape& shape) {
    constexpr std::size_t counts_end = 44;
    if (content.size() < counts_end) throw damaged("its record is too short for its part and vertex counts.");
    const std::uint32_t parts = little_endian_32(content.data() + 36);
    const std::uint32_t vertices = little_endian_32(content.data() + 40);
    const std::string counts = std::to_string(parts) + " parts and " + std::to_string(vertices) + " vertices";
    if (vertices > max_record_vertices || parts > max_record_parts) throw damaged("it claims " + counts + ".");
    // MultiPatch records carry a type for each part too.
    const std::uint64_t part_bytes = (shape.type == SHPT_MULTIPATCH ? 8u : 4u) * std::uint64_t{parts};
    const std::uint64_t needed = counts_end + part_bytes + 16 * std::uint64_t{vertices} +
                                 (has_z(shape.type) ? 16 + 8 * std::uint64_t{vertices} : 0);
    if (needed > content.size()) {
        throw damaged("its " + counts + " don't fit its record of " + std::to_string(content.size()) + " bytes.");
    }
    std::vector<std::uint32_t> starts(parts);
    for (std::uint32_t i = 0; i < parts; ++i) {
        const std::uint32_t start = little_endian_32(content.data() + counts_end + 4 * std::size_t{i});
        const bool fits = (i == 0 ? start == 0 : start > starts[i - 1]) && (start < vertices || vertices == 0);
        if (!fits || (vertices == 0 && i > 0)) {
            throw damaged("its " + std::to_string(parts) + " parts don't fit its " + std::to_string(vertices) +
                          " vertices.");
        }
        starts[i] = start;
    }
    const unsigned char* positions = content.data() + counts_end + part_bytes;
    shape.vertices = vertices;
    shape.parts.resize(parts);
    for (std::uint32_t i = 0; i < parts; ++i) {
        const std::uint32_t end = i + 1 < parts ? starts[i + 1] : vertices;
        Coords& xy = shape.parts[i];
        // With room for a closing position.
        xy.reserve(2 * std::size_t{end - starts[i]} + 2);
        append_positions(positions + 16 * std::size_t{starts[i]}, end - starts[i], xy);
    }
}

void decode_points(std::span<const unsigned char> content, RecordShape& shape) {
    constexpr std::size_t count_end = 40;
    if (content.size() < count_end) throw damaged("its record is too short for its vertex count.");
    const std::uint32_t vertices = little_endian_32(content.data() + 36);
    if (vertices > max_record_vertices) throw damaged("it claims " + std::to_string(vertices) + " vertices.");
    const std::uint64_t needed =
        count_end + 16 * std::uint64_t{vertices} + (has_z(shape.type) ? 16 + 8 * std::uint64_t{vertices} : 0);
    if (needed > content.size()) {
        throw damaged("its " + std::to_string(vertices) + " vertices don't fit its record of " +
                      std::to_string(content.size()) + " bytes.");
    }
    shape.vertices = vertices;
    append_positions(content.data() + count_end, vertices, shape.parts.emplace_back());
}

// A record's content (what follows its 8-byte header). Records of unknown types hold nothing to read.
RecordShape decode_record(std::span<const unsigned char> content) {
    RecordShape shape;
    if (content.size() < 4) throw damaged("its record is too short for a shape type.");
    shape.type = static_cast<int>(little_endian_32(content.data()));
    switch (shape.type) {
        case SHPT_MULTIPOINT:
        case SHPT_MULTIPOINTZ:
        case SHPT_MULTIPOINTM: decode_points(content, shape); break;
        case SHPT_POINT:
        case SHPT_POINTZ:
        case SHPT_POINTM:
            if (content.size() < (shape.type == SHPT_POINTZ ? 28u : 20u))
                throw damaged("its record is too short for a point.");
            shape.vertices = 1;
            append_positions(content.data() + 4, 1, shape.parts.emplace_back());
            break;
        default:
            if (has_parts(shape.type)) decode_parts(content, shape);
            break;
    }
    return shape;
}

Geometry line_shape(std::vector<Coords>& parts) {
    std::vector<Geometry> lines;
    lines.reserve(parts.size());
    for (const Coords& part : parts) {
        CoordSeq seq = make_coord_seq(part);
        lines.push_back(adopt(GEOSGeom_createLineString_r(geos().handle(), seq.release()), "Building a line"));
    }
    if (lines.size() == 1) return std::move(lines.front());
    return make_collection(GEOS_MULTILINESTRING, std::move(lines));
}

Geometry point(const Coords& xy, std::size_t i) {
    return adopt(GEOSGeom_createPointFromXY_r(geos().handle(), xy[2 * i], xy[2 * i + 1]), "Building a point");
}

Geometry multipoint_shape(const Coords& xy) {
    std::vector<Geometry> points;
    points.reserve(xy.size() / 2);
    for (std::size_t i = 0; i < xy.size() / 2; ++i) points.push_back(point(xy, i));
    return make_collection(GEOS_MULTIPOINT, std::move(points));
}

// The geometry a shape describes, 2-D; none for a shape without positions. A shape with a position of NaN,
// infinity or beyond the workable range has coordinates that can't be read: GEOS's tests throw on some of them
// (and leak as they do).
BuiltFeature shape_geometry(RecordShape shape) {
    if (shape.type == SHPT_NULL || shape.vertices == 0) return {nullptr, Loss::no_polygon};
    for (const Coords& part : shape.parts) {
        if (!within_workable_range(part)) return {nullptr, Loss::unreadable_coordinates};
    }
    if (shape.parts.empty()) return {nullptr, Loss::no_polygon};
    switch (shape.type) {
        case SHPT_POINT:
        case SHPT_POINTZ:
        case SHPT_POINTM: return {point(shape.parts.front(), 0)};
        case SHPT_MULTIPOINT:
        case SHPT_MULTIPOINTZ:
        case SHPT_MULTIPOINTM: return {multipoint_shape(shape.parts.front())};
        case SHPT_ARC:
        case SHPT_ARCZ:
        case SHPT_ARCM: return {line_shape(shape.parts)};
        case SHPT_POLYGON:
        case SHPT_POLYGONZ:
        case SHPT_POLYGONM:
            for (Coords& ring : shape.parts) close_ring(ring);
            return {polygons_of_rings(std::move(shape.parts))};
        default: throw Error(std::string("shapes of type ") + SHPTypeName(shape.type) + " can't be read.");
    }
}

// The size of the main file as opened, for checking the places the index gives.
std::uint64_t main_file_size(SHPInfo& shp, const std::string& path) {
    if (shp.sHooks.FSeek(shp.fpSHP, 0, SEEK_END) != 0) {
        throw Error("Cannot read the Shapefile \"" + path + "\": its size can't be measured.");
    }
    return shp.sHooks.FTell(shp.fpSHP);
}

// Where the index places a record: its offset in the main file and the size of its content.
struct RecordPlace {
    std::uint64_t offset;
    std::uint64_t size;
};

// The main file, whose records the threads that build the features read each for itself.
struct MainFile {
    std::string path;
    File file;
    std::uint64_t size;
};

// A record the index places past the end of the main file is damage; found before a buffer is sized by it.
// Like shapelib, this tolerates index sizes that also count the 8-byte record header.
void check_record_place(const RecordPlace& place, std::uint64_t file_size) {
    constexpr std::uint64_t header_size = 100;
    if (place.offset < header_size || place.offset > file_size || place.size > file_size - place.offset) {
        throw damaged("the index places it at bytes " + std::to_string(place.offset) + " to " +
                      std::to_string(place.offset + place.size + 8) + ", but the main file has " +
                      std::to_string(file_size) + ".");
    }
}

// The content of the record at a place, read as shapelib reads it: the index's size and the 8-byte header,
// or, where the index's size counted the header too and the file ends there, what the record's own header
// says.
std::vector<unsigned char> record_content(const MainFile& main, const RecordPlace& place) {
    check_record_place(place, main.size);
    constexpr std::size_t header_size = 8;
    std::vector<unsigned char> record(place.size + header_size);
    const std::int64_t got = platform::read_file_at(main.file.get(), place.offset, record.data(), record.size());
    if (got < 0) throw Error(std::strerror(errno));
    const std::uint64_t length = static_cast<std::uint64_t>(got);
    const bool header_counted = length == place.size && length >= header_size &&
                                2 * std::uint64_t{big_endian_32(record.data() + 4)} + header_size == length;
    if (length != record.size() && !header_counted) {
        throw damaged("its record of " + std::to_string(record.size()) + " bytes at byte " +
                      std::to_string(place.offset) + " is cut off after " + std::to_string(length) + ".");
    }
    record.resize(length);
    record.erase(record.begin(), record.begin() + header_size);
    return record;
}

// The text of the .prj beside the main file (the extension in either letter case); empty when there is none
// or it can't be read. Such a file holds one short line of WKT; a large one is no coordinate system.
std::string read_prj(const std::string& path) {
    constexpr std::size_t largest_prj = 1 << 16;
    const std::string base = path.substr(0, path.size() - extension_of(path).size());
    for (const char* extension : {".prj", ".PRJ"}) {
        const File file(platform::open_file_utf8(base + extension, "rb"));
        if (!file) continue;
        std::string text(largest_prj + 1, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), file.get()));
        if (std::ferror(file.get()) != 0 || text.size() > largest_prj) return {};
        return text;
    }
    return {};
}

}  // namespace

void parse_shp(const std::string& path, FeatureSink& sink) {
    SAHooks hooks = fresh_hooks();
    const ShpHandle shp(SHPOpenLL(path.c_str(), "rb", &hooks));
    if (!shp) throw Error("Cannot read the Shapefile \"" + path + "\": " + shapelib_message("it can't be opened."));
    const auto main =
        std::make_shared<const MainFile>(MainFile{path, open_file(path, "rb"), main_file_size(*shp, path)});
    int count = 0;
    SHPGetInfo(shp.get(), &count, nullptr, nullptr, nullptr);
    std::string prj = read_prj(path);
    if (!prj.empty()) sink.declare_coordinate_system(std::move(prj));
    // Progress counts the bytes of the main file: its header, then each record with its own header.
    constexpr std::uint64_t main_header_size = 100;
    constexpr std::uint64_t record_header_size = 8;
    progress_advance(main_header_size);

    // The index alone is read here; each record is read and decoded where the sink builds its feature, on any
    // thread, while the next batches are formed.
    for (int index = 0; index < count;) {
        const int first = index;
        std::vector<RecordPlace> places;
        FeatureBatch batch;
        for (std::size_t positions = 0; index < count && positions < feature_batch_positions; ++index) {
            places.push_back({shp->panRecOffset[index], shp->panRecSize[index]});
            // About 16 bytes a position.
            const std::size_t weight = std::max<std::size_t>(1, static_cast<std::size_t>(places.back().size / 16));
            positions += weight;
            batch.weights.push_back(weight);
        }
        batch.build = [main, places = std::move(places), first](std::size_t k) {
            try {
                BuiltFeature feature = shape_geometry(decode_record(record_content(*main, places[k])));
                progress_advance(record_header_size + places[k].size);
                return feature;
            } catch (const Stopped&) {
                throw;
            } catch (const Error& e) {
                throw Error("Cannot read shape " + std::to_string(first + k + 1) + " of the Shapefile \"" + main->path +
                            "\": " + e.what());
            }
        };
        sink.add(std::move(batch));
    }
}

}  // namespace tarnquill

#include "formats/shp.h"

#include "base/error.h"
#include "base/file.h"
#include "base/names.h"
#include "base/platform_files.h"
#include "base/progress.h"
#include "formats/shapelib_layer.h"
#include "formats/shp_rings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnquill {
namespace {

struct PartRange {
    int begin, end;
};

PartRange part_range(const SHPObject& shape, int part) {
    const int end = part + 1 < shape.nParts ? shape.panPartStart[part + 1] : shape.nVertices;
    return {shape.panPartStart[part], end};
}

// The positions of a part as x,y pairs, with room for a closing position.
Coords part_coords(const SHPObject& shape, PartRange range) {
    Coords xy;
    xy.reserve(2 * static_cast<std::size_t>(range.end - range.begin) + 2);
    for (int i = range.begin; i < range.end; ++i) {
        xy.push_back(shape.padfX[i]);
        xy.push_back(shape.padfY[i]);
    }
    return xy;
}

Geometry line_shape(const SHPObject& shape) {
    std::vector<Geometry> lines;
    lines.reserve(static_cast<std::size_t>(shape.nParts));
    for (int part = 0; part < shape.nParts; ++part) {
        CoordSeq seq = make_coord_seq(part_coords(shape, part_range(shape, part)));
        lines.push_back(adopt(GEOSGeom_createLineString_r(geos().handle(), seq.release()), "Building a line"));
    }
    if (lines.size() == 1) return std::move(lines.front());
    return make_collection(GEOS_MULTILINESTRING, std::move(lines));
}

Geometry point(const SHPObject& shape, int i) {
    return adopt(GEOSGeom_createPointFromXY_r(geos().handle(), shape.padfX[i], shape.padfY[i]), "Building a point");
}

Geometry multipoint_shape(const SHPObject& shape) {
    std::vector<Geometry> points;
    points.reserve(static_cast<std::size_t>(shape.nVertices));
    for (int i = 0; i < shape.nVertices; ++i) points.push_back(point(shape, i));
    return make_collection(GEOS_MULTIPOINT, std::move(points));
}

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

// The part starts are all that indexes the vertices: they must rise from 0 and stay within the vertex count.
void check_parts(const SHPObject& shape) {
    bool fits = shape.nVertices >= 0 && shape.nParts >= 0;
    if (fits && has_parts(shape.nSHPType)) {
        for (int i = 0; fits && i < shape.nParts; ++i) {
            const int start = shape.panPartStart[i];
            const int lowest = i == 0 ? 0 : shape.panPartStart[i - 1];
            fits = (i == 0 ? start == 0 : start >= lowest) && start <= shape.nVertices;
        }
    }
    if (!fits) {
        throw Error("the file is damaged: its " + std::to_string(shape.nParts) + " parts don't fit its " +
                    std::to_string(shape.nVertices) + " vertices.");
    }
}

// The geometry a shape describes, 2-D; none for a shape without positions. A shape with a position of NaN,
// infinity or beyond the workable range has coordinates that can't be read: GEOS's tests throw on some of them
// (and leak as they do).
BuiltFeature shape_geometry(const SHPObject& shape) {
    if (shape.nSHPType == SHPT_NULL || shape.nVertices == 0) return {nullptr, Loss::no_polygon};
    const std::size_t n = static_cast<std::size_t>(shape.nVertices);
    if (!within_workable_range({shape.padfX, n}) || !within_workable_range({shape.padfY, n}))
        return {nullptr, Loss::unreadable_coordinates};
    if (has_parts(shape.nSHPType) && shape.nParts == 0) return {nullptr, Loss::no_polygon};
    switch (shape.nSHPType) {
        case SHPT_POINT:
        case SHPT_POINTZ:
        case SHPT_POINTM: return {point(shape, 0)};
        case SHPT_MULTIPOINT:
        case SHPT_MULTIPOINTZ:
        case SHPT_MULTIPOINTM: return {multipoint_shape(shape)};
        case SHPT_ARC:
        case SHPT_ARCZ:
        case SHPT_ARCM: return {line_shape(shape)};
        case SHPT_POLYGON:
        case SHPT_POLYGONZ:
        case SHPT_POLYGONM: {
            std::vector<Coords> rings;
            rings.reserve(static_cast<std::size_t>(shape.nParts));
            for (int part = 0; part < shape.nParts; ++part) {
                rings.push_back(part_coords(shape, part_range(shape, part)));
                close_ring(rings.back());
            }
            return {polygons_of_rings(std::move(rings))};
        }
        default: throw Error(std::string("shapes of type ") + SHPTypeName(shape.nSHPType) + " can't be read.");
    }
}

// The size of the main file as opened, for checking the places the index gives.
std::uint64_t main_file_size(SHPInfo& shp, const std::string& path) {
    if (shp.sHooks.FSeek(shp.fpSHP, 0, SEEK_END) != 0) {
        throw Error("Cannot read the Shapefile \"" + path + "\": its size can't be measured.");
    }
    return shp.sHooks.FTell(shp.fpSHP);
}

// A record the index places past the end of the main file is damage; found before shapelib sizes a buffer
// by it. Like shapelib, this tolerates index sizes that also count the 8-byte record header.
void check_record_place(const SHPInfo& shp, int index, std::uint64_t file_size) {
    constexpr std::uint64_t header_size = 100;
    const std::uint64_t offset = shp.panRecOffset[index];
    const std::uint64_t size = shp.panRecSize[index];
    if (offset < header_size || offset > file_size || size > file_size - offset) {
        throw Error("the file is damaged: the index places it at bytes " + std::to_string(offset) + " to " +
                    std::to_string(offset + size + 8) + ", but the main file has " + std::to_string(file_size) + ".");
    }
}

Shape read_shape(SHPInfo& shp, int index, std::uint64_t file_size) {
    check_record_place(shp, index, file_size);
    forget_shapelib_error();
    Shape shape(SHPReadObject(&shp, index));
    if (!shape) throw Error(shapelib_message("shapelib could not read it."));
    check_parts(*shape);
    return shape;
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
    const std::uint64_t file_size = main_file_size(*shp, path);
    int count = 0;
    SHPGetInfo(shp.get(), &count, nullptr, nullptr, nullptr);
    std::string prj = read_prj(path);
    if (!prj.empty()) sink.declare_coordinate_system(std::move(prj));
    // Progress counts the bytes of the main file: its header, then each record with its own header.
    constexpr std::uint64_t main_header_size = 100;
    constexpr std::uint64_t record_header_size = 8;
    progress_advance(main_header_size);

    const auto failure = [path](int index, const Error& e) {
        return Error("Cannot read shape " + std::to_string(index + 1) + " of the Shapefile \"" + path +
                     "\": " + e.what());
    };
    // Shapes are read here and built where the sink builds them while the next ones are read.
    for (int index = 0; index < count;) {
        const int first = index;
        auto shapes = std::make_shared<std::vector<Shape>>();
        FeatureBatch batch;
        for (std::size_t vertices = 0; index < count && vertices < feature_batch_positions; ++index) {
            try {
                shapes->push_back(read_shape(*shp, index, file_size));
            } catch (const Error& e) {
                throw failure(index, e);
            }
            progress_advance(record_header_size + static_cast<std::uint64_t>(shp->panRecSize[index]));
            const SHPObject& shape = *shapes->back();
            vertices += static_cast<std::size_t>(shape.nVertices);
            batch.weights.push_back(static_cast<std::size_t>(shape.nVertices) *
                                    static_cast<std::size_t>(std::max(shape.nParts, 1)));
        }
        batch.build = [shapes, first, failure](std::size_t k) {
            const Shape shape = std::move((*shapes)[k]);
            try {
                return shape_geometry(*shape);
            } catch (const Stopped&) {
                throw;
            } catch (const Error& e) {
                throw failure(first + static_cast<int>(k), e);
            }
        };
        sink.add(std::move(batch));
    }
}

}  // namespace tarnquill

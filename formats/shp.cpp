#include "formats/shp.h"

#include "base/error.h"
#include "base/names.h"
#include "base/parallel.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/temporary_files.h"
#include "formats/feature_sink.h"
#include "formats/output_file.h"

#include "formats/shapelib_owners.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;

// shapelib reports through hooks that get no user pointer, so each of our calls collects what they report
// per thread.
struct ShapelibStatus {
    std::string error;  // shapelib's first message
    int io_errno = 0;   // set when a write or a close failed
};
ShapelibStatus& status() {
    return platform::per_thread([] { return ShapelibStatus(); });
}

// Paths are UTF-8; where shapelib's plain hooks would read them in another encoding (Windows), it has UTF-8 ones.
const SAHooks& default_hooks() {
    static const SAHooks hooks = [] {
        SAHooks h{};
#ifdef SHPAPI_UTF8_HOOKS
        SASetupUtf8Hooks(&h);
#else
        SASetupDefaultHooks(&h);
#endif
        return h;
    }();
    return hooks;
}

// Called from inside shapelib: nothing may escape.
void keep_error(const char* message) noexcept {
    try {
        std::string& error = status().error;
        if (error.empty()) error = message != nullptr ? message : "unknown shapelib error";
    } catch (...) {
    }
}

void note_io_failure() noexcept {
    int& io_errno = status().io_errno;
    if (io_errno == 0) io_errno = errno != 0 ? errno : EIO;
}

// shapelib seeks before every record it writes, nearly always to where the file already stands, and a stdio
// seek flushes the buffer with a system call each time. Between two writes a seek to the current position
// changes nothing, so it is skipped; files in such a run of writes are listed here with their position.
struct WritePosition {
    SAFile file;
    SAOffset position;
};
std::vector<WritePosition>& write_runs() {
    return platform::per_thread([] { return std::vector<WritePosition>(); });
}

std::vector<WritePosition>::iterator write_run_of(std::vector<WritePosition>& runs, SAFile file) {
    return std::find_if(runs.begin(), runs.end(), [&](const WritePosition& w) { return w.file == file; });
}

void end_write_run(SAFile file) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    const auto run = write_run_of(runs, file);
    if (run != runs.end()) runs.erase(run);
}

SAOffset tracked_write(void* data, SAOffset size, SAOffset count, SAFile file) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    auto run = write_run_of(runs, file);
    if (run == runs.end()) {
        try {
            runs.push_back({file, default_hooks().FTell(file)});
            run = runs.end() - 1;
        } catch (...) {
        }
    }
    const SAOffset written = default_hooks().FWrite(data, size, count, file);
    if (written != count) note_io_failure();
    if (run != runs.end()) run->position += written * size;
    return written;
}

SAOffset tracked_seek(SAFile file, SAOffset offset, int whence) noexcept {
    std::vector<WritePosition>& runs = write_runs();
    const auto run = write_run_of(runs, file);
    if (run != runs.end() && whence == SEEK_SET && run->position == offset) return 0;
    end_write_run(file);
    return default_hooks().FSeek(file, offset, whence);
}

SAOffset tracked_read(void* data, SAOffset size, SAOffset count, SAFile file) noexcept {
    end_write_run(file);
    return default_hooks().FRead(data, size, count, file);
}

int tracked_flush(SAFile file) noexcept {
    end_write_run(file);
    return default_hooks().FFlush(file);
}

// While a Shapefile is written into unnamed files, shapelib opens them by the names given here: a name
// opened for writing gets a fresh unnamed file, a name opened again another stream on it.
struct UnnamedSet {
    std::array<std::string, 3> names;
    std::array<File, 3> files;
    bool active = false;
};
UnnamedSet& unnamed_set() {
    return platform::per_thread([] { return UnnamedSet(); });
}

SAFile opened(const char* name, const char* mode) noexcept {
    UnnamedSet& set = unnamed_set();
    if (set.active && name != nullptr && mode != nullptr) {
        for (std::size_t k = 0; k < set.names.size(); ++k) {
            if (set.names[k] != name) continue;
            if (mode[0] == 'w') {
                set.files[k].reset(platform::open_unnamed_file(platform::path_from_utf8(name).parent_path()));
            } else if (!set.files[k]) {
                errno = ENOENT;
                return nullptr;
            }
            if (!set.files[k]) return nullptr;
            return reinterpret_cast<SAFile>(platform::open_again(set.files[k].get(), mode[0] == 'w' ? "w+b" : mode));
        }
    }
    return default_hooks().FOpen(name, mode);
}

int checked_close(SAFile file) noexcept {
    end_write_run(file);
    const int result = default_hooks().FClose(file);
    if (result != 0) note_io_failure();
    return result;
}

// Hooks for one read or write, with what earlier calls reported forgotten.
SAHooks fresh_hooks() {
    status() = ShapelibStatus();
    SAHooks hooks = default_hooks();
    hooks.Error = &keep_error;
    // shapelib leaves some writes unchecked and its closing functions report nothing: these note failures.
    hooks.FWrite = &tracked_write;
    hooks.FClose = &checked_close;
    hooks.FSeek = &tracked_seek;
    hooks.FRead = &tracked_read;
    hooks.FFlush = &tracked_flush;
    hooks.FOpen = &opened;
    return hooks;
}

bool shapelib_failed() {
    const ShapelibStatus& reported = status();
    return !reported.error.empty() || reported.io_errno != 0;
}

std::string shapelib_message(std::string_view fallback) {
    const ShapelibStatus& reported = status();
    if (!reported.error.empty()) return reported.error;
    if (reported.io_errno != 0) return std::strerror(reported.io_errno);
    return std::string(fallback);
}

struct PreparedDestroyer {
    void operator()(const GEOSPreparedGeometry* p) const { GEOSPreparedGeom_destroy_r(geos().handle_for_freeing(), p); }
};
using Prepared = std::unique_ptr<const GEOSPreparedGeometry, PreparedDestroyer>;

// Twice the signed area of a ring of x,y pairs, positive when it runs counter-clockwise. Taken relative to the
// first position, which keeps large metric coordinates precise.
double signed_area2(std::span<const double> xy) {
    const std::size_t n = xy.size() / 2;
    double sum = 0.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double ax = xy[2 * i] - xy[0], ay = xy[2 * i + 1] - xy[1];
        const double bx = xy[2 * i + 2] - xy[0], by = xy[2 * i + 3] - xy[1];
        sum += ax * by - bx * ay;
    }
    return sum;
}

// ---- Reading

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

struct Ring {
    Coords xy;     // closed
    double area2;  // signed, see signed_area2
    double minx, miny, maxx, maxy;
};

Ring read_ring(const SHPObject& shape, int part) {
    Ring ring{part_coords(shape, part_range(shape, part)), 0.0, 0.0, 0.0, 0.0, 0.0};
    close_ring(ring.xy);
    ring.area2 = signed_area2(ring.xy);
    ring.minx = ring.maxx = ring.xy[0];
    ring.miny = ring.maxy = ring.xy[1];
    for (std::size_t i = 2; i < ring.xy.size(); i += 2) {
        ring.minx = std::min(ring.minx, ring.xy[i]);
        ring.maxx = std::max(ring.maxx, ring.xy[i]);
        ring.miny = std::min(ring.miny, ring.xy[i + 1]);
        ring.maxy = std::max(ring.maxy, ring.xy[i + 1]);
    }
    return ring;
}

bool box_within(const Ring& inner, const Ring& outer) {
    return inner.minx >= outer.minx && inner.maxx <= outer.maxx && inner.miny >= outer.miny && inner.maxy <= outer.maxy;
}

bool is_clockwise(const Ring& ring) { return ring.area2 < 0.0; }

Prepared prepare(const GEOSGeometry* g) {
    const GEOSPreparedGeometry* prepared = GEOSPrepare_r(geos().handle(), g);
    if (prepared == nullptr) geos().fail("Preparing a ring");
    return Prepared(prepared);
}

// A ring of the shape as the shell of a polygon, prepared for containment tests.
struct Shell {
    Geometry polygon;
    Prepared prepared;
};

bool shell_contains(const Shell& shell, const GEOSGeometry* ring) {
    const char result = GEOSPreparedContains_r(geos().handle(), shell.prepared.get(), ring);
    if (result == 2) geos().fail("The containment test");
    return result == 1;
}

// For every ring, the ring whose polygon it belongs to: a clockwise ring is an outer ring and belongs to itself;
// a counter-clockwise ring is a hole of the smallest outer ring that contains it, or an outer ring of its own
// when none does. When no ring runs clockwise, every ring is an outer ring.
std::vector<std::size_t> ring_owners(const std::vector<Ring>& rings) {
    GEOSContextHandle_t h = geos().handle();
    std::vector<std::size_t> owners(rings.size());
    std::vector<std::size_t> outers;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        owners[i] = i;
        if (is_clockwise(rings[i])) outers.push_back(i);
    }
    if (outers.empty() || outers.size() == rings.size()) return owners;
    std::ranges::stable_sort(outers, {}, [&](std::size_t i) { return -rings[i].area2; });

    // Shells are built only for outer rings whose box could hold a hole.
    std::vector<Shell> shells(rings.size());
    for (std::size_t hole = 0; hole < rings.size(); ++hole) {
        if (is_clockwise(rings[hole])) continue;
        const Geometry hole_ring =
            adopt(GEOSGeom_createLinearRing_r(h, make_coord_seq(rings[hole].xy).release()), "Building a ring");
        for (std::size_t outer : outers) {
            if (!box_within(rings[hole], rings[outer])) continue;
            Shell& shell = shells[outer];
            if (!shell.prepared) {
                shell.polygon = make_polygon(std::span<const Coords>(&rings[outer].xy, 1));
                shell.prepared = prepare(shell.polygon.get());
            }
            if (shell_contains(shell, hole_ring.get())) {
                owners[hole] = outer;
                break;
            }
        }
    }
    return owners;
}

// One Polygon per outer ring, in the order of the outer rings, each with its holes in file order.
Geometry polygon_shape(const SHPObject& shape) {
    std::vector<Ring> rings;
    rings.reserve(static_cast<std::size_t>(shape.nParts));
    for (int part = 0; part < shape.nParts; ++part) rings.push_back(read_ring(shape, part));
    const std::vector<std::size_t> owners = ring_owners(rings);

    std::vector<std::vector<std::size_t>> holes(rings.size());
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (owners[i] != i) holes[owners[i]].push_back(i);
    }
    std::vector<Geometry> members;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (owners[i] != i) continue;
        std::vector<Coords> member_rings{std::move(rings[i].xy)};
        for (std::size_t hole : holes[i]) member_rings.push_back(std::move(rings[hole].xy));
        members.push_back(make_polygon(member_rings));
    }
    if (members.size() == 1) return std::move(members.front());
    return make_collection(GEOS_MULTIPOLYGON, std::move(members));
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

// The geometry a shape describes, 2-D; null for a shape without positions. A shape with a position of NaN,
// infinity or beyond the workable range is invalid: GEOS's tests throw on some of them (and leak as they do).
Geometry shape_geometry(const SHPObject& shape) {
    if (shape.nSHPType == SHPT_NULL || shape.nVertices == 0) return nullptr;
    const std::size_t n = static_cast<std::size_t>(shape.nVertices);
    if (!within_workable_range({shape.padfX, n}) || !within_workable_range({shape.padfY, n})) return nullptr;
    if (has_parts(shape.nSHPType) && shape.nParts == 0) return nullptr;
    switch (shape.nSHPType) {
        case SHPT_POINT:
        case SHPT_POINTZ:
        case SHPT_POINTM: return point(shape, 0);
        case SHPT_MULTIPOINT:
        case SHPT_MULTIPOINTZ:
        case SHPT_MULTIPOINTM: return multipoint_shape(shape);
        case SHPT_ARC:
        case SHPT_ARCZ:
        case SHPT_ARCM: return line_shape(shape);
        case SHPT_POLYGON:
        case SHPT_POLYGONZ:
        case SHPT_POLYGONM: return polygon_shape(shape);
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
    status().error.clear();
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

// ---- Writing

// The parts of one polygon shape as shapelib takes them.
struct ShapeParts {
    std::vector<double> x, y;
    std::vector<int> starts;
};

// Appends a ring as the next part, reversed when it doesn't run the way asked.
void append_ring(ShapeParts& parts, const GEOSGeometry* ring, bool clockwise) {
    const Coords xy = copy_coords(GEOSGeom_getCoordSeq_r(geos().handle(), ring));
    const std::size_t n = xy.size() / 2;
    if (n == 0) return;
    if (parts.x.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - n) {
        throw Error("it has more vertices than one shape can hold.");
    }
    parts.starts.push_back(static_cast<int>(parts.x.size()));
    const bool reverse = (signed_area2(xy) < 0.0) != clockwise;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = reverse ? n - 1 - k : k;
        parts.x.push_back(xy[2 * i]);
        parts.y.push_back(xy[2 * i + 1]);
    }
}

// Outer rings clockwise, holes counter-clockwise, as the Shapefile standard has them.
void append_polygon(ShapeParts& parts, const GEOSGeometry* polygon) {
    GEOSContextHandle_t h = geos().handle();
    append_ring(parts, GEOSGetExteriorRing_r(h, polygon), true);
    const int holes = GEOSGetNumInteriorRings_r(h, polygon);
    for (int i = 0; i < holes; ++i) append_ring(parts, GEOSGetInteriorRingN_r(h, polygon, i), false);
}

ShapeParts shape_parts(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    ShapeParts parts;
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: append_polygon(parts, g); break;
        case GEOS_MULTIPOLYGON:
            for (int i = 0, n = GEOSGetNumGeometries_r(h, g); i < n; ++i) {
                append_polygon(parts, GEOSGetGeometryN_r(h, g, i));
            }
            break;
        default: throw Error("a " + geometry_kind(g) + " can't be written as a polygon shape.");
    }
    return parts;
}

// One polygon shape; a null shape for an empty geometry, so that shapes and records stay paired.
Shape polygon_object(const GEOSGeometry* g) {
    ShapeParts parts = shape_parts(g);
    SHPObject* raw =
        parts.starts.empty()
            ? SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr)
            : SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(parts.starts.size()), parts.starts.data(), nullptr,
                              static_cast<int>(parts.x.size()), parts.x.data(), parts.y.data(), nullptr, nullptr);
    if (raw == nullptr) throw Error("shapelib could not build the shape.");
    return Shape(raw);
}

void write_shape(SHPInfo& shp, DBFInfo& dbf, int index, SHPObject& shape) {
    if (DBFWriteStringAttribute(&dbf, index, 0, "1") == 0) throw Error(shapelib_message("its record failed."));
    if (SHPWriteObject(&shp, -1, &shape) < 0) throw Error(shapelib_message("its shape failed."));
}

// Writes the three files under the base name and closes them; any failure shapelib or the system reported on
// the way fails the call.
void write_files(const PolygonList& polygons, const std::string& base) {
    SAHooks hooks = fresh_hooks();
    // shapelib replaces the extension it is given, so the base name gets one to lose.
    ShpHandle shp(SHPCreateLL((base + ".shp").c_str(), SHPT_POLYGON, &hooks));
    if (!shp) throw Error(shapelib_message("the main file could not be created."));
    DbfHandle dbf(DBFCreateLL((base + ".dbf").c_str(), "LDID/87", &hooks));
    if (!dbf) throw Error(shapelib_message("the attribute table could not be created."));
    if (DBFAddField(dbf.get(), "ID", FTString, 50, 0) < 0) throw Error(shapelib_message("adding the ID field failed."));
    // shapelib ends the table with its end-of-file mark after every record it writes, then seeks back over it
    // for the next one. The mark goes in once, with the last record as the table closes.
    DBFSetWriteEndOfFileChar(dbf.get(), 0);
    if (polygons.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Error("there are more geometries than a Shapefile can hold.");
    }
    const auto failure = [](std::size_t i, const Error& e) {
        return Error("geometry " + std::to_string(i + 1) + ": " + e.what());
    };
    in_ordered_batches<Shape>(
        output_weights(polygons), output_batch_weight,
        [&](std::size_t i, Shape& shape) {
            try {
                shape = polygon_object(polygons[i].get());
            } catch (const Error& e) {
                throw failure(i, e);
            }
        },
        [&](std::size_t i, Shape& shape) {
            try {
                write_shape(*shp, *dbf, static_cast<int>(i), *shape);
            } catch (const Error& e) {
                throw failure(i, e);
            }
            shape.reset();
            progress_advance(1);
        });
    shp.reset();
    DBFSetWriteEndOfFileChar(dbf.get(), 1);
    dbf.reset();
    if (shapelib_failed()) throw Error(shapelib_message(""));
}

using FileSet = std::array<fs::path, 3>;

// The three files in the order in which a set replaced gives up its names: the main file first, so that the old
// set stops being a Shapefile at once. A new set takes its names in the reverse order, the main file last, so
// that it is a Shapefile only once complete.
constexpr std::array<std::string_view, 3> extensions = {".shp", ".shx", ".dbf"};

FileSet files_of(const std::string& base) {
    FileSet files;
    for (std::size_t k = 0; k < extensions.size(); ++k)
        files[k] = platform::path_from_utf8(base + std::string(extensions[k]));
    return files;
}

// A path's name without the extension.
std::string without_extension(const std::string& path) {
    return path.substr(0, path.size() - extension_of(path).size());
}

// The names a new set is written under before it replaces the target's, and the names the target's files are
// moved aside to meanwhile.
struct TemporaryNames {
    FileSet written;
    FileSet aside;
};

TemporaryNames temporary_names(const fs::path& temporary_main_file) {
    TemporaryNames names;
    names.written = files_of(without_extension(platform::path_to_utf8(temporary_main_file)));
    for (std::size_t k = 0; k < extensions.size(); ++k) names.aside[k] = aside_name_of(names.written[k]);
    return names;
}

bool is_there(const fs::path& file) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(file, ignored));
}

// A failure names the target, the file the user knows.
void rename_or_fail(const fs::path& from, const fs::path& to, const fs::path& target, bool write_through) {
    std::error_code ec;
    platform::rename_file(from, to, ec, write_through);
    if (ec) throw Error("replacing \"" + platform::path_to_utf8(target) + "\" failed: " + ec.message());
}

// Moves a new set, complete under its temporary names, into the targets' places. Each step looks at what is
// there, so that the same call finishes a replacement a killed process began: a kill leaves the targets with
// the old set, the new set, or (mid-way) one set's files without its main file, and the temporary names with
// the rest. The targets never hold old and new files together.
void finish_replacement(const TemporaryNames& names, const FileSet& targets, bool write_through) {
    // Once the new attribute table has its target's name, every old file is aside already.
    if (is_there(names.written[2])) {
        for (std::size_t k = 0; k < extensions.size(); ++k) {
            if (is_there(targets[k])) rename_or_fail(targets[k], names.aside[k], targets[k], false);
        }
    }
    for (std::size_t k = extensions.size(); k-- > 0;) {
        if (is_there(names.written[k])) rename_or_fail(names.written[k], targets[k], targets[k], write_through);
    }
    std::error_code ignored;
    for (const fs::path& old : names.aside) fs::remove(old, ignored);
    std::error_code ec;
    platform::flush_folder_to_disk(targets[0].parent_path(), ec);
    if (ec) {
        throw Error("\"" + platform::path_to_utf8(targets[0]) +
                    "\" was replaced, but its folder could not be brought to the disk: " + ec.message());
    }
}

// Moves a complete new set into the targets' places, all three files or none: when a step fails the old files
// are put back.
void place_set(const TemporaryNames& names, const FileSet& targets, bool write_through) {
    try {
        finish_replacement(names, targets, write_through);
    } catch (const Error&) {
        std::error_code ignored;
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (is_there(names.aside[k])) {
                platform::rename_file(names.aside[k], targets[k], ignored);
            } else if (!is_there(names.written[k])) {
                fs::remove(targets[k], ignored);
            }
        }
        throw;
    }
}

// What killed writes to the targets left: a replacement that had begun moving files (some old file is aside)
// is finished, since its new set was complete and on the disk; anything else is removed.
void recover_interrupted_writes(const FileSet& targets) {
    const std::vector<StaleTemporary> stale =
        stale_temporaries(targets[0], std::vector<std::string>(extensions.begin(), extensions.end()));
    std::vector<std::string> begun;
    for (const StaleTemporary& file : stale) {
        if (file.aside && std::find(begun.begin(), begun.end(), file.group) == begun.end()) begun.push_back(file.group);
    }
    std::error_code ignored;
    for (const StaleTemporary& file : stale) {
        if (std::find(begun.begin(), begun.end(), file.group) == begun.end()) fs::remove(file.path, ignored);
    }
    for (const std::string& group : begun) {
        finish_replacement(temporary_names(temporary_of_group(targets[0], group)), targets, true);
    }
}

// The new set as it is written: unnamed files where the folder's file system has them (nothing is left if the
// process is killed), else files under temporary names, removed when the set goes.
class NewSet {
public:
    explicit NewSet(const FileSet& targets) : names_(temporary_names(temporary_beside(targets[0]))) {
        const fs::path folder = targets[0].parent_path();
        File probe(platform::open_unnamed_file(folder));
        unnamed_ = probe != nullptr;
        if (!unnamed_) {
            for (const fs::path& f : names_.written) {
                if (is_there(f)) throw Error("\"" + platform::path_to_utf8(f) + "\" is in the way.");
            }
        }
    }
    ~NewSet() {
        UnnamedSet& set = unnamed_set();
        set.active = false;
        for (File& f : set.files) f.reset();
        std::error_code ignored;
        for (std::size_t k = 0; k < names_.written.size(); ++k) {
            if (named_[k]) fs::remove(names_.written[k], ignored);
        }
    }
    NewSet(const NewSet&) = delete;
    NewSet& operator=(const NewSet&) = delete;

    // The name to give shapelib: the main file's, with its extension.
    std::string main_file() const { return platform::path_to_utf8(names_.written[0]); }

    // Called before shapelib writes.
    void begin() {
        if (unnamed_) {
            UnnamedSet& set = unnamed_set();
            for (std::size_t k = 0; k < names_.written.size(); ++k)
                set.names[k] = platform::path_to_utf8(names_.written[k]);
            set.active = true;
        } else {
            named_.fill(true);
        }
    }

    // Puts the complete set in the targets' places.
    void replace(const FileSet& targets) {
        const bool replacing = std::any_of(targets.begin(), targets.end(), is_there);
        UnnamedSet& set = unnamed_set();
        set.active = false;
        std::error_code ec;
        for (std::size_t k = 0; k < names_.written.size(); ++k) {
            // Files that replace others are on the disk before they take the others' names.
            if (replacing) {
                if (unnamed_) {
                    platform::flush_to_disk(set.files[k].get(), ec);
                } else {
                    platform::flush_to_disk(names_.written[k], ec);
                }
                if (ec)
                    throw Error("writing \"" + platform::path_to_utf8(targets[k]) +
                                "\" to the disk failed: " + ec.message());
            }
        }
        if (unnamed_) {
            // A fresh set's files take their targets' names at once, the main file last; the files of a set that
            // replaces another get their temporary names first.
            for (std::size_t k = names_.written.size(); k-- > 0;) {
                const fs::path& name = replacing ? names_.written[k] : targets[k];
                platform::name_unnamed_file(set.files[k].get(), name, ec);
                if (ec) {
                    std::error_code ignored;
                    for (std::size_t j = names_.written.size(); j-- > k + 1;)
                        fs::remove(replacing ? names_.written[j] : targets[j], ignored);
                    throw Error("naming \"" + platform::path_to_utf8(targets[k]) + "\" failed: " + ec.message());
                }
                named_[k] = replacing;
            }
            for (File& f : set.files) f.reset();
            if (!replacing) return;
        }
        place(targets, replacing);
    }

private:
    void place(const FileSet& targets, bool replacing) {
        place_set(names_, targets, replacing);
        named_.fill(false);
    }

    TemporaryNames names_;
    bool unnamed_ = false;
    std::array<bool, 3> named_{};
};

void refuse_folders(const FileSet& targets) {
    std::error_code ignored;
    for (const fs::path& target : targets) {
        if (fs::is_directory(target, ignored)) throw Error("\"" + platform::path_to_utf8(target) + "\" is a folder.");
    }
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
            } catch (const Error& e) {
                throw failure(first + static_cast<int>(k), e);
            }
        };
        sink.add(std::move(batch));
    }
}

void write_shp(const PolygonList& polygons, const std::string& path) {
    const std::string base = without_extension(path);
    try {
        const FileSet targets = files_of(base);
        refuse_folders(targets);
        recover_interrupted_writes(targets);
        NewSet set(targets);
        set.begin();
        write_files(polygons, without_extension(set.main_file()));
        set.replace(targets);
    } catch (const Error& e) {
        throw Error("Cannot write the Shapefile \"" + path + "\": " + e.what());
    }
}

void replace_shapefile(const std::string& written, const std::string& target) {
    const FileSet targets = files_of(without_extension(target));
    const TemporaryNames names = temporary_names(platform::path_from_utf8(written));
    try {
        recover_interrupted_writes(targets);
        std::error_code ec;
        const bool replacing = std::any_of(targets.begin(), targets.end(), is_there);
        if (replacing) {
            for (std::size_t k = 0; k < names.written.size(); ++k) {
                platform::flush_to_disk(names.written[k], ec);
                if (ec)
                    throw Error("writing \"" + platform::path_to_utf8(targets[k]) +
                                "\" to the disk failed: " + ec.message());
            }
        }
        place_set(names, targets, replacing);
    } catch (const Error& e) {
        throw Error("Cannot write the Shapefile \"" + target + "\": " + e.what());
    }
}

void recover_shapefile(const std::string& target) {
    try {
        recover_interrupted_writes(files_of(without_extension(target)));
    } catch (const Error& e) {
        throw Error("Cannot write the Shapefile \"" + target + "\": " + e.what());
    }
}

}  // namespace tarnquill

// The Shapefile reader on any set of files. An input is framed as
//   [.shp length: 2 bytes LE] [.shx length: 2 bytes LE] [.shp bytes] [.shx bytes] [.dbf bytes: the rest]
// with lengths cut to what is there; a file of length 0 is left out, so a missing index is fuzzed too.

#include "base/error.h"
#include "formats/shp.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

namespace {

using tarnquill::fuzzing::scratch;

// Takes the next `length` bytes (at most what is left) as one file; none when it is 0.
void place(std::span<const std::uint8_t>& rest, std::size_t length, const std::string& path) {
    length = std::min(length, rest.size());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (length > 0) tarnquill::fuzzing::write_bytes(path, rest.first(length));
    rest = rest.subspan(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnquill::fuzzing::use_one_thread();
    if (size < 4) return 0;
    const std::size_t shp_length = data[0] | static_cast<std::size_t>(data[1]) << 8;
    const std::size_t shx_length = data[2] | static_cast<std::size_t>(data[3]) << 8;
    std::span<const std::uint8_t> rest(data + 4, size - 4);
    const std::string shp = scratch().file("in.shp");
    place(rest, shp_length, shp);
    place(rest, shx_length, scratch().file("in.shx"));
    place(rest, rest.size(), scratch().file("in.dbf"));
    try {
        const tarnquill::PolygonList polygons =
            tarnquill::fuzzing::read_polygons([&](tarnquill::FeatureSink& sink) { tarnquill::parse_shp(shp, sink); });
        for (const tarnquill::Geometry& g : polygons) {
            if (!tarnquill::is_valid(g.get())) std::abort();
        }
    } catch (const tarnquill::Error&) {
    }
    return 0;
}

#pragma once

#include "base/geometry.h"
#include "base/parallel.h"
#include "processing/polygon_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tarnquill::fuzzing {

// One thread: the per-geometry steps then run on the fuzzing thread, where every fault shows with its stack.
inline void use_one_thread() {
    static const bool once = (force_worker_count(1), true);
    (void)once;
}

// A folder of this process for the files one input becomes; removed when the process ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnquill-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline const ScratchFolder& scratch() {
    static const ScratchFolder folder;
    return folder;
}

// The valid polygons read(sink) gives, as the run's stream builds and tests them.
template <class Read>
PolygonList read_polygons(Read read) {
    return read_valid_polygons([&](FeatureSink& sink) { read(sink); });
}

// A geometry's exact bytes, for comparing two of them.
inline std::string wkb_of(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const std::unique_ptr<GEOSWKBWriter, void (*)(GEOSWKBWriter*)> writer(
        GEOSWKBWriter_create_r(h), [](GEOSWKBWriter* w) { GEOSWKBWriter_destroy_r(geos().handle(), w); });
    std::size_t size = 0;
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> bytes(
        GEOSWKBWriter_write_r(h, writer.get(), g, &size), [](unsigned char* b) { GEOSFree_r(geos().handle(), b); });
    if (!bytes) std::abort();
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

inline void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace tarnquill::fuzzing

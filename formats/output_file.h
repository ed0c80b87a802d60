#pragma once

#include "base/geometry.h"
#include "base/platform.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnquill {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file or fails with an Error naming the path and the system's reason.
File open_file(const std::string& path, const char* mode);

// Writers format geometries a batch at a time on the worker threads; a batch holds about this many positions.
inline constexpr std::size_t output_batch_weight = 1 << 17;

// The weight of each geometry for output batches: its positions.
std::vector<std::size_t> output_weights(const PolygonList& polygons);

// The most digits after the point format_fixed writes, and room for its longest text (the largest double has
// 309 digits before the point).
inline constexpr int fixed_max_decimals = 100;
inline constexpr std::size_t fixed_number_capacity = 416;

// Writes value in fixed-point notation with the given number of digits after the point, correctly rounded
// (ties to even), exactly as std::to_chars does; returns the length. Coordinates in degrees take a fast path.
std::size_t format_fixed(double value, int decimals, std::span<char, fixed_number_capacity> out);

// Appends format_fixed's text to text.
void append_fixed(std::string& text, double value, int decimals);

// Writes one output file through a large buffer into a file beside the target that takes the target's name
// only in commit(): an unnamed file where the system has them, so that nothing is left if the process is
// killed, else a temporary name (base/temporary_files.h). Stale temporaries of the target are removed first.
// Destroyed without commit, it leaves the target as it was and nothing beside it.
class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text) {
        // Large texts go straight to the file rather than through the buffer.
        if (text.size() > buffer_.size() - used_ || text.size() >= direct_write_size) flush_buffer();
        if (text.size() >= direct_write_size) {
            write_through(text);
            return;
        }
        text.copy(buffer_.data() + used_, text.size());
        used_ += text.size();
    }
    // Completes the file and moves it over the target.
    void commit();

private:
    void flush_buffer();
    // Closes the file, or removes it from where it is named and fails.
    void close(const std::filesystem::path& named);
    void write_through(std::string_view text);
    [[noreturn]] void fail(const std::string& what) const;

    static constexpr std::size_t direct_write_size = 1 << 16;
    // When the file replaces an existing one, its data goes to disk a stretch of this size at a time, while it
    // is being written: file systems that write a replacing file's data out when it is renamed over the old
    // one (ext4 does) would otherwise hold up the rename for all of it.
    static constexpr std::uint64_t disk_stretch = 8 << 20;

    std::string target_;
    // Empty while the file has no name.
    std::filesystem::path temporary_;
    std::optional<platform::RemovedAtAbruptEnd> removed_at_abrupt_end_;
    File file_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    bool replacing_ = false;
    // Drops the cached data of the file being replaced while the new one is written, rather than in the
    // rename that replaces it.
    std::jthread drop_replaced_;
    std::uint64_t written_ = 0;
    std::uint64_t sent_to_disk_ = 0;
};

// The polygon whose exterior is the one ring the KML and FSData writers emit: a Polygon itself, the first
// member of a MultiPolygon; null for any other geometry and where that polygon is empty.
const GEOSGeometry* outline_polygon(const GEOSGeometry* g);

// That ring, x,y pairs, closing position included; nothing where there is no outline polygon.
Coords outline_ring(const GEOSGeometry* g);

// Changes the x,y pairs of an outline of polygon number `polygon` (counted from 0) in place into the
// coordinates a file is written in, or fails; called on the worker threads.
using RingConversion = std::function<void(Coords& xy, std::size_t polygon)>;

// Writes a text for the outline ring of each polygon, in list order: format(text, outline) appends one
// polygon's text, on the worker threads, while the texts before are written. Outlines go through convert
// first when one is given.
void write_outlines(const PolygonList& polygons, const RingConversion& convert, OutputFile& out,
                    const std::function<void(std::string& text, const Coords& outline)>& format);

}  // namespace tarnquill

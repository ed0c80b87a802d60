#include "formats/output_file.h"

#include "processing/error.h"
#include "processing/platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace tarnquill {
namespace {

constexpr std::size_t buffer_size = 1 << 20;

}  // namespace

File open_file(const std::string& path, const char* mode) {
    std::error_code ec;
    const std::filesystem::path native = platform::path_from_utf8(path);
    if (std::filesystem::is_directory(native, ec)) throw Error("Cannot open \"" + path + "\": it is a folder.");
    File file(platform::open_file_utf8(native, mode));
    if (!file) throw Error("Cannot open \"" + path + "\": " + std::strerror(errno));
    return file;
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
    std::random_device random;
    std::filesystem::path candidate = target;
    candidate += ".tmp-" + std::to_string(random()) + std::to_string(random());
    return candidate;
}

std::vector<std::size_t> output_weights(const PolygonList& polygons) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        weights[i] = static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), polygons[i].get()), 1));
    }
    return weights;
}

void append_fixed(std::string& text, double value, int decimals) {
    // Wide enough for the largest double in fixed notation.
    std::array<char, 512> digits;
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed,
                                      std::min(decimals, 100));
    text.append(digits.data(), result.ptr);
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)), buffer_(buffer_size) {
    std::error_code ec;
    const std::filesystem::path native = platform::path_from_utf8(target_);
    if (std::filesystem::is_directory(native, ec)) throw Error("Cannot write \"" + target_ + "\": it is a folder.");
    temporary_ = temporary_path_beside(native);
    // "x": never reuse a file that happens to exist under the temporary name.
    file_.reset(platform::open_file_utf8(temporary_, "wbx"));
    if (!file_) fail("Cannot write");
}

OutputFile::~OutputFile() {
    if (!file_) return;
    file_.reset();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void OutputFile::flush_buffer() {
    write_through(std::string_view(buffer_.data(), used_));
    used_ = 0;
}

void OutputFile::write_through(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) fail("Cannot write");
}

void OutputFile::commit() {
    flush_buffer();
    if (std::fflush(file_.get()) != 0) fail("Cannot write");
    if (std::fclose(file_.release()) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        throw Error("Cannot write \"" + target_ + "\": " + std::strerror(error));
    }
    std::error_code ec;
    std::filesystem::rename(temporary_, platform::path_from_utf8(target_), ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        throw Error("Cannot write \"" + target_ + "\": " + ec.message());
    }
}

void OutputFile::fail(const std::string& what) const {
    throw Error(what + " \"" + target_ + "\": " + std::strerror(errno));
}

}  // namespace tarnquill

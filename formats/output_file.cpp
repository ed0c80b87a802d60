#include "formats/output_file.h"

#include "formats/decimal_digits.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/temporary_files.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

std::vector<std::size_t> output_weights(const PolygonList& polygons) {
    std::vector<std::size_t> weights(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        weights[i] = static_cast<std::size_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), polygons[i].get()), 1));
    }
    return weights;
}

namespace {

// The fast path serves the FSData writer's 14 decimals; the constant divisor keeps its divisions cheap.
constexpr int fast_decimals = 14;
constexpr std::uint64_t fast_unit = powers_of_10[fast_decimals];
// Below this magnitude value * 10^14 stays under 2^64.
constexpr double fast_max_magnitude = 1e5;

// The exact decimal expansion of magnitude * 10^14 rounded half to even, as std::to_chars rounds it:
// magnitude = m * 2^-shift with m below 2^53, so m * 10^14 fits 128 bits and one shift does the division.
std::uint64_t scaled_and_rounded(double magnitude) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased_exponent = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    // magnitude = mantissa * 2^(e - 1075); below fast_max_magnitude the shift is at least 36.
    const int shift = 1075 - std::max(biased_exponent, 1);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * fast_unit;
    // scaled is below 2^100: with 101 or more bits shifted out the value is under one half.
    if (shift > 100) return 0;
    auto quotient = static_cast<std::uint64_t>(scaled >> shift);
    const unsigned __int128 remainder = scaled - (static_cast<unsigned __int128>(quotient) << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    return quotient;
}

}  // namespace

std::size_t format_fixed(double value, int decimals, std::span<char, fixed_number_capacity> out) {
    decimals = std::clamp(decimals, 0, fixed_max_decimals);
    if (decimals != fast_decimals || !(std::fabs(value) < fast_max_magnitude)) {
        const auto result =
            std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
        return static_cast<std::size_t>(result.ptr - out.data());
    }
    const std::uint64_t scaled = scaled_and_rounded(std::fabs(value));
    std::array<char, 32> text;
    char* const end = text.data() + text.size();
    char* begin = write_digits_backwards(end, scaled % fast_unit, fast_decimals);
    *--begin = '.';
    std::uint64_t whole = scaled / fast_unit;
    do {
        *--begin = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    if (std::signbit(value)) *--begin = '-';
    return static_cast<std::size_t>(std::copy(begin, end, out.data()) - out.data());
}

void append_fixed(std::string& text, double value, int decimals) {
    std::array<char, fixed_number_capacity> digits;
    text.append(digits.data(), format_fixed(value, decimals, digits));
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)), buffer_(buffer_size) {
    std::error_code ec;
    const std::filesystem::path native = platform::path_from_utf8(target_);
    const std::filesystem::file_status existing = std::filesystem::status(native, ec);
    if (std::filesystem::is_directory(existing)) throw Error("Cannot write \"" + target_ + "\": it is a folder.");
    // Only a regular file has data to send ahead or drop; a pipe or device in the target's place is just
    // replaced by the new file.
    replacing_ = std::filesystem::is_regular_file(existing);
    remove_stale_temporaries(native);
    file_.reset(platform::open_unnamed_file(native.parent_path()));
    if (!file_) {
        temporary_ = temporary_beside(native);
        // "x": never reuse a file that happens to exist under the temporary name.
        file_.reset(platform::open_file_utf8(temporary_, "wbx"));
        if (!file_) {
            temporary_.clear();
            fail("Cannot write");
        }
        removed_at_abrupt_end_.emplace(temporary_);
    }
    // The text comes through buffer_ already; one more buffer would only copy it again.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    if (replacing_) drop_replaced_ = std::jthread([native] { platform::drop_cached_data(native); });
}

OutputFile::~OutputFile() {
    if (!file_) return;
    file_.reset();
    // An unnamed file goes with its last handle.
    std::error_code ignored;
    if (!temporary_.empty()) std::filesystem::remove(temporary_, ignored);
}

void OutputFile::flush_buffer() {
    write_through(std::string_view(buffer_.data(), used_));
    used_ = 0;
}

void OutputFile::write_through(std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) fail("Cannot write");
    written_ += text.size();
    if (replacing_ && written_ - sent_to_disk_ >= disk_stretch) {
        platform::start_writing_to_disk(file_.get(), sent_to_disk_, written_ - sent_to_disk_);
        sent_to_disk_ = written_;
    }
}

void OutputFile::commit() {
    flush_buffer();
    if (std::fflush(file_.get()) != 0) fail("Cannot write");
    const std::filesystem::path target = platform::path_from_utf8(target_);
    std::error_code ec;
    // A file that replaces another is on the disk before it takes the other's name: a power cut after the
    // rename would otherwise leave neither the old content nor the new. A fresh target has nothing to lose.
    const auto flush = [&] {
        platform::flush_to_disk(file_.get(), ec);
        if (ec) throw Error("Cannot write \"" + target_ + "\": " + ec.message());
    };
    if (replacing_) flush();
    if (drop_replaced_.joinable()) drop_replaced_.join();
    const bool unnamed = temporary_.empty();
    if (unnamed) {
        // A fresh target is the unnamed file's first name; a file in the target's place is replaced through a
        // temporary name, as a name can't be given over another.
        if (!replacing_) {
            platform::name_unnamed_file(file_.get(), target, ec);
            if (!ec) {
                close(target);
                return;
            }
            if (ec != std::errc::file_exists) throw Error("Cannot write \"" + target_ + "\": " + ec.message());
            replacing_ = true;
            flush();
        }
        const std::filesystem::path temporary = temporary_beside(target);
        platform::name_unnamed_file(file_.get(), temporary, ec);
        if (ec) throw Error("Cannot write \"" + target_ + "\": " + ec.message());
        temporary_ = temporary;
    } else {
        close(temporary_);
    }
    // Named and renamed in two calls right after each other: a kill between them is the one way a temporary
    // name can stay behind (and the next write to the target removes it).
    platform::rename_file(temporary_, target, ec, replacing_);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        temporary_.clear();
        throw Error("Cannot write \"" + target_ + "\": " + ec.message());
    }
    // The data is on the disk already, so the new file stays whatever closing says.
    if (unnamed && std::fclose(file_.release()) != 0) {
        throw Error("\"" + target_ + "\" was replaced, but closing it failed: " + std::strerror(errno));
    }
    if (replacing_) {
        platform::flush_folder_to_disk(target.parent_path(), ec);
        if (ec)
            throw Error("\"" + target_ +
                        "\" was replaced, but its folder could not be brought to the disk: " + ec.message());
    }
}

void OutputFile::close(const std::filesystem::path& named) {
    if (std::fclose(file_.release()) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(named, ignored);
        throw Error("Cannot write \"" + target_ + "\": " + std::strerror(error));
    }
}

void OutputFile::fail(const std::string& what) const {
    throw Error(what + " \"" + target_ + "\": " + std::strerror(errno));
}

const GEOSGeometry* outline_polygon(const GEOSGeometry* g) {
    GEOSContextHandle_t h = geos().handle();
    const GEOSGeometry* polygon = g;
    switch (GEOSGeomTypeId_r(h, g)) {
        case GEOS_POLYGON: break;
        case GEOS_MULTIPOLYGON:
            if (GEOSGetNumGeometries_r(h, g) == 0) return nullptr;
            polygon = GEOSGetGeometryN_r(h, g, 0);
            break;
        default: return nullptr;
    }
    return GEOSisEmpty_r(h, polygon) == 1 ? nullptr : polygon;
}

Coords outline_ring(const GEOSGeometry* g) {
    const GEOSGeometry* polygon = outline_polygon(g);
    if (polygon == nullptr) return {};
    GEOSContextHandle_t h = geos().handle();
    return copy_coords(GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, polygon)));
}

void write_outlines(const PolygonList& polygons, const RingConversion& convert, OutputFile& out,
                    const std::function<void(std::string& text, const Coords& outline)>& format) {
    format_in_order(
        output_weights(polygons), output_batch_weight,
        [&](std::size_t i, std::string& text) {
            Coords outline = outline_ring(polygons[i].get());
            if (convert) convert(outline, i);
            format(text, outline);
            progress_advance(1);
        },
        [&](std::string_view text) { out.write(text); });
}

}  // namespace tarnquill

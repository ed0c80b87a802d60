/*
 * Takes paths apart and builds the short texts that messages show. The path functions return views
 * into the caller's text, valid only while that text lives. Both halves of a file name come from
 * the same split point, so base name and extension joined give the name back.
 */
#include "base/names.h"

namespace tarnquill {

std::string_view file_name_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

namespace {

// Where the extension starts in a file name, or npos.
std::size_t extension_start(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return dot;
    // A last dot that lies among the leading ones starts no extension: "..kml" has its last dot at
    // 1 and its first other character at 2, so it has none.
    const std::size_t leading_dots = name.find_first_not_of('.');
    if (leading_dots == std::string_view::npos || dot < leading_dots) return std::string_view::npos;
    return dot;
}

}  // namespace

std::string_view extension_of(std::string_view path) {
    const std::string_view name = file_name_of(path);
    const std::size_t start = extension_start(name);
    return start == std::string_view::npos ? std::string_view() : name.substr(start);
}

std::string_view base_name(std::string_view path) {
    const std::string_view name = file_name_of(path);
    // With no extension the length is npos, which substr cuts to the whole name.
    return name.substr(0, extension_start(name));
}

std::string quoted_beginning(std::string_view value) {
    constexpr std::size_t shown = 60;
    if (value.size() <= shown) return std::string(value);
    // The byte at end is the first one left out. While it continues a character, the cut moves
    // back: a two-byte character at 59 and 60 leaves 59 bytes.
    std::size_t end = shown;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
    return std::string(value.substr(0, end)) + "...";
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string group_thousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    // Skipping the minus keeps a comma from following it: -123 stays "-123", and -1234567 gets
    // commas at 5, then 2.
    const std::size_t first_digit = value < 0 ? 1 : 0;
    for (std::size_t at = digits.size(); at > first_digit + 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string summary_message(std::string_view selected_format, std::string_view output_path_simp,
                            std::string_view output_path_buf, long long buffer_metres, std::int64_t orig_v,
                            std::int64_t new_v) {
    std::string text;
    text += "Successfully generated 2 files (";
    text += selected_format;
    text += "):\n\n1. Simplified File:\n   ";
    text += output_path_simp;
    text += "\n\n2. Buffered (" + std::to_string(buffer_metres) + "m) File:\n   ";
    text += output_path_buf;
    text += "\n\n\u2022 Original Vertices: " + group_thousands(orig_v);
    text += "\n\u2022 Simplified Vertices: " + group_thousands(new_v);
    return text;
}

}  // namespace tarnquill

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnquill {

// The file-name part of a path: what follows the last slash or backslash.
std::string_view file_name_of(std::string_view path);

// The extension of the path's file name, from its last dot on; empty when the only dots are the ones the
// name begins with ("a.b.kml" gives ".kml", ".kml" gives nothing).
std::string_view extension_of(std::string_view path);

// The path's file name without its extension.
std::string_view base_name(std::string_view path);

// A value read from a file as a message quotes it: a hostile file can hold megabytes in one. Its first 60 bytes,
// cut at a character boundary of the UTF-8 text, and "..." when it goes on.
std::string quoted_beginning(std::string_view value);

// The text with its ASCII capitals made small, other bytes as they are: how file extensions and SQL identifiers
// are compared.
std::string ascii_lowercase(std::string_view text);

// Digits in groups of three from the right, joined by commas: 1234567 gives "1,234,567".
std::string group_thousands(std::int64_t value);

std::string summary_message(std::string_view selected_format, std::string_view output_path_simp,
                            std::string_view output_path_buf, long long buffer_metres, std::int64_t orig_v,
                            std::int64_t new_v);

}  // namespace tarnquill

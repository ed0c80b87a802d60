#pragma once

#include <optional>
#include <string_view>

namespace tarnquill {

// Reads a number the way a user or a file writes it: optional white space, an optional sign, digits with an
// optional decimal point (or a point followed by digits), an optional exponent, optional white space.
// Single underscores may stand between digits; nan, inf and infinity are accepted in any letter case.
// Anything else, the empty text included, gives nothing.
std::optional<double> parse_number_text(std::string_view text);

// What a number text that from_chars reports out of range stands for: infinity beyond the largest double, zero
// below the smallest, with its sign. The text is one from_chars reads (a leading minus but no plus).
double out_of_range_value(std::string_view text);

}  // namespace tarnquill

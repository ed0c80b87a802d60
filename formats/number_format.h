#pragma once

#include <cstddef>
#include <span>

// The numbers of the text formats, written exactly: the KML writer's shortest texts and the FSData writer's
// fixed decimals.
namespace tarnquill {

// Room for the longest text format_shortest_number writes ("-2.2250738585072014e-308" and the like), and for
// the fixed-size copies it writes with.
inline constexpr std::size_t shortest_number_capacity = 40;

// Writes v in the shortest text that reads back as the same double: plain decimal with at least one digit
// after the point when the decimal exponent lies in [-4, 15] (12.0, -0.5, 0.0001), otherwise scientific with
// a point only when more digits follow and at least two exponent digits (1e-05, 1.5e+16); nan, inf, -inf.
// Returns the number of characters written.
std::size_t format_shortest_number(double v, std::span<char, shortest_number_capacity> out);

// The same text written at `at`, which has room for shortest_number_capacity characters; returns its end.
inline char* write_shortest(char* at, double v) {
    return at + format_shortest_number(v, std::span<char, shortest_number_capacity>(at, shortest_number_capacity));
}

// The most digits after the point format_fixed writes, and room for its longest text (the largest double has
// 309 digits before the point).
inline constexpr int fixed_max_decimals = 100;
inline constexpr std::size_t fixed_number_capacity = 416;

// Writes value in fixed-point notation with the given number of digits after the point, correctly rounded
// (ties to even), exactly as std::to_chars does; returns the length. Coordinates in degrees take a fast path.
std::size_t format_fixed(double value, int decimals, std::span<char, fixed_number_capacity> out);

// The same text written at out, which has room for fixed_number_capacity characters; returns its end.
char* write_fixed(char* out, double value, int decimals);

}  // namespace tarnquill

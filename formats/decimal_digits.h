#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Pieces the number writers share.
namespace tarnquill {

// base^0, base^1, ... (the last ones wrap around where they exceed 64 bits).
template <std::size_t count>
constexpr std::array<std::uint64_t, count> powers_of(std::uint64_t base) {
    std::array<std::uint64_t, count> powers{};
    std::uint64_t p = 1;
    for (std::uint64_t& power : powers) {
        power = p;
        p *= base;
    }
    return powers;
}

// 10^0 to 10^19, every power of ten below 2^64.
inline constexpr std::array<std::uint64_t, 20> powers_of_10 = powers_of<20>(10);

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the eight decimal digits of block < 10^8, zero-padded, at p: split in halves first, so that the
// divisions of the two halves don't wait for each other.
inline void write_eight_digits(char* p, std::uint32_t block) {
    const std::uint32_t high = block / 10000;
    const std::uint32_t low = block % 10000;
    // One two-byte copy a pair: fewer stores for the copies that read the digits back.
    const auto write_pair = [](char* at, std::uint32_t pair) { std::memcpy(at, &digit_pairs[2 * pair], 2); };
    write_pair(p, high / 100);
    write_pair(p + 2, high % 100);
    write_pair(p + 4, low / 100);
    write_pair(p + 6, low % 100);
}

// The eight decimal digits of block < 10^8, zero-padded, as the bytes of one word in memory order: both halves
// of four digits, then their pairs, then the digits split side by side in the lanes of the word, a few
// multiplications in all instead of a division and a table look-up for each pair.
inline std::uint64_t eight_digit_word(std::uint32_t block) {
    static_assert(std::endian::native == std::endian::little, "the lanes hold the digits in little-endian order");
    const std::uint64_t halves = block / 10000 | std::uint64_t{block % 10000} << 32;
    // x * 10486 >> 20 is x / 100 for every x below 10^4, and x * 103 >> 10 is x / 10 for every x below 100.
    const std::uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007f0000007f;
    const std::uint64_t pairs = hundreds | (halves - 100 * hundreds) << 16;
    const std::uint64_t tens = (pairs * 103 >> 10) & 0x000f000f000f000f;
    return (tens | (pairs - 10 * tens) << 8) | 0x3030303030303030;
}

inline void store_word(char* p, std::uint64_t word) { std::memcpy(p, &word, sizeof word); }

}  // namespace tarnquill

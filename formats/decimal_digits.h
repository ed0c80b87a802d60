#pragma once

#include <array>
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

// Writes the count lowest decimal digits of value, zero-padded, ending at end; returns where they begin.
inline char* write_digits_backwards(char* end, std::uint64_t value, int count) {
    for (; count >= 2; count -= 2) {
        const std::size_t pair = 2 * static_cast<std::size_t>(value % 100);
        value /= 100;
        *--end = digit_pairs[pair + 1];
        *--end = digit_pairs[pair];
    }
    if (count == 1) *--end = static_cast<char>('0' + value % 10);
    return end;
}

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

}  // namespace tarnquill

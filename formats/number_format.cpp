#include "formats/number_format.h"

#include "formats/decimal_digits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tarnquill {
namespace {

std::size_t copy_text(std::string_view text, std::span<char, shortest_number_capacity> out) {
    std::copy(text.begin(), text.end(), out.begin());
    return text.size();
}

// A decimal number: digits × 10^exponent.
struct ShortestDecimal {
    std::uint64_t digits;
    int exponent;
};

// The decimal with the fewest digits that reads back as v, the nearest of them to v, ties to an even last
// digit: the digit search of Ryu (Ulf Adams, 2018), on exact 128-bit products in place of its tables. Only for
// finite v with 1e-3 <= |v| < 1e15, where v = m × 2^e with e from -62 to -3: there the halfway points to the
// neighbouring doubles, in units of 10^-i, come out exactly as whole 128-bit products shifted right.
ShortestDecimal shortest_decimal(double v) {
    static constexpr std::array<std::uint64_t, 28> powers_of_5 = powers_of<28>(5);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
    // The values that read back as v lie between the halfway points to the neighbours, (mm, mp) × 2^e2; the
    // gap below a power of two is half the gap above.
    const int shift = 1075 + 2 - biased_exponent;  // -e2, from 5 to 64 here
    const std::uint64_t mv = 4 * m;
    const std::uint64_t mp = mv + 2;
    const std::uint64_t mm = mv - (fraction != 0 ? 2 : 1);
    // q = floor(shift × log10 5) - 1, at least 2 here: mp and mm have one factor 2 at most, so their scaled
    // values are never whole, and whether a halfway point itself reads back as v (m even) never matters.
    const int q = static_cast<int>((static_cast<std::uint32_t>(shift) * 732923u) >> 20) - 1;
    const int i = shift - q;
    using u128 = unsigned __int128;
    std::uint64_t vr = static_cast<std::uint64_t>((u128{mv} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    std::uint64_t vp = static_cast<std::uint64_t>((u128{mp} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    std::uint64_t vm = static_cast<std::uint64_t>((u128{mm} * powers_of_5[static_cast<std::size_t>(i)]) >> q);
    // vr is v itself in units of 10^-i when mv × 5^i / 2^q is whole; 5^i is odd.
    bool vr_exact = (mv & ((std::uint64_t{1} << q) - 1)) == 0;
    int removed = 0;
    std::uint64_t last_removed_digit = 0;
    while (vp / 10 > vm / 10) {
        vr_exact = vr_exact && last_removed_digit == 0;
        last_removed_digit = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
    }
    // An exact half rounds to even.
    if (vr_exact && last_removed_digit == 5 && vr % 2 == 0) last_removed_digit = 4;
    const std::uint64_t digits = vr + ((vr == vm || last_removed_digit >= 5) ? 1 : 0);
    return {digits, removed - i};
}

// The decimal in plain form, for 1e-3 <= |value| < 1e15. The digits are written as 17 characters with leading
// zeros and moved into place by copies of fixed size, which need the room the capacity leaves.
std::size_t write_plain_decimal(bool negative, ShortestDecimal decimal, std::span<char, shortest_number_capacity> out) {
    // A double's shortest digits number 17 at most; zeros after them serve the whole numbers.
    std::array<char, 17 + 17> text;
    const std::uint64_t n = decimal.digits;
    constexpr std::uint64_t ten_to_8 = 100000000;
    text[0] = static_cast<char>('0' + n / (ten_to_8 * ten_to_8));
    write_eight_digits(text.data() + 1, static_cast<std::uint32_t>(n / ten_to_8 % ten_to_8));
    write_eight_digits(text.data() + 9, static_cast<std::uint32_t>(n % ten_to_8));
    std::memset(text.data() + 17, '0', 17);
    const int bit_width = 64 - std::countl_zero(n | 1);
    const int approximate = (bit_width * 1233) >> 12;
    const int count = approximate - (n < powers_of_10[static_cast<std::size_t>(approximate)] ? 1 : 0) + 1;
    const char* digits = text.data() + 17 - count;
    const int point = count + decimal.exponent;  // digits before the point

    char* o = out.data();
    *o = '-';
    o += negative ? 1 : 0;
    if (decimal.exponent >= 0) {
        // A whole number of 15 digits at most, the zeros after the digits included.
        std::memcpy(o, digits, 16);
        o[point] = '.';
        o[point + 1] = '0';
        return static_cast<std::size_t>(o + point + 2 - out.data());
    }
    if (point > 0) {
        std::memcpy(o, digits, 16);
        o[point] = '.';
        std::memcpy(o + point + 1, digits + point, 16);
        return static_cast<std::size_t>(o + count + 1 - out.data());
    }
    std::memcpy(o, "0.000", 5);
    std::memcpy(o + 2 - point, digits, 17);
    return static_cast<std::size_t>(o + 2 - point + count - out.data());
}

// digits as plain decimal with the decimal exponent given, at least one digit after the point.
std::size_t write_plain(bool negative, std::string_view digits, int exponent,
                        std::span<char, shortest_number_capacity> out) {
    char* o = out.data();
    if (negative) *o++ = '-';
    if (exponent < 0) {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, -exponent - 1, '0');
        o = std::copy(digits.begin(), digits.end(), o);
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            o = std::copy(digits.begin(), digits.end(), o);
            o = std::fill_n(o, whole - digits.size(), '0');
            *o++ = '.';
            *o++ = '0';
        } else {
            o = std::copy(digits.begin(), digits.begin() + static_cast<std::ptrdiff_t>(whole), o);
            *o++ = '.';
            o = std::copy(digits.begin() + static_cast<std::ptrdiff_t>(whole), digits.end(), o);
        }
    }
    return static_cast<std::size_t>(o - out.data());
}

}  // namespace

std::size_t format_shortest_number(double v, std::span<char, shortest_number_capacity> out) {
    if (std::isnan(v)) return copy_text("nan", out);
    if (std::isinf(v)) return copy_text(v < 0 ? "-inf" : "inf", out);

    // In this range the shortest digits always take the plain form (decimal exponent -4 to 15); every degree
    // of a coordinate lands here.
    const double magnitude = std::fabs(v);
    if (magnitude >= 1e-3 && magnitude < 1e15) {
        return write_plain_decimal(std::signbit(v), shortest_decimal(v), out);
    }

    // The shortest round-trip digits as d[.ddd]e±XX, already the scientific form we write.
    std::array<char, shortest_number_capacity> scientific{};
    const char* end =
        std::to_chars(scientific.data(), scientific.data() + scientific.size(), v, std::chars_format::scientific).ptr;
    const std::string_view text(scientific.data(), static_cast<std::size_t>(end - scientific.data()));
    const std::size_t e = text.find('e');
    const char* exponent_begin = text.data() + e + 1;
    if (*exponent_begin == '+') ++exponent_begin;
    int exponent = 0;
    std::from_chars(exponent_begin, end, exponent);
    if (exponent < -4 || exponent > 15) return copy_text(text, out);

    const bool negative = text.front() == '-';
    std::array<char, shortest_number_capacity> digits{};
    std::size_t count = 0;
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits[count++] = c;
    }
    return write_plain(negative, std::string_view(digits.data(), count), exponent, out);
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
    if (shift < 64) {
        // Every magnitude from 2^-11 up: the quotient takes both words, the remainder lies in the low one.
        const auto low = static_cast<std::uint64_t>(scaled);
        const std::uint64_t quotient = static_cast<std::uint64_t>(scaled >> 64) << (64 - shift) | low >> shift;
        const std::uint64_t remainder = low & ((std::uint64_t{1} << shift) - 1);
        // Up past the half, and at the half itself when that makes the last digit even.
        return quotient + ((remainder + (quotient & 1)) > (std::uint64_t{1} << (shift - 1)) ? 1 : 0);
    }
    // scaled is below 2^100: with 101 or more bits shifted out the value is under one half.
    if (shift > 100) return 0;
    auto quotient = static_cast<std::uint64_t>(scaled >> shift);
    const unsigned __int128 remainder = scaled - (static_cast<unsigned __int128>(quotient) << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    return quotient;
}

}  // namespace

char* write_fixed(char* out, double value, int decimals) {
    decimals = std::clamp(decimals, 0, fixed_max_decimals);
    if (decimals != fast_decimals || !(std::fabs(value) < fast_max_magnitude)) {
        return std::to_chars(out, out + fixed_number_capacity, value, std::chars_format::fixed, decimals).ptr;
    }
    const std::uint64_t scaled = scaled_and_rounded(std::fabs(value));
    constexpr std::uint64_t ten_to_6 = powers_of_10[6];
    constexpr std::uint64_t ten_to_8 = powers_of_10[8];
    // The whole part with the first 6 decimals, and the last 8 decimals.
    const std::uint64_t high = scaled / ten_to_8;
    const auto low = static_cast<std::uint32_t>(scaled - high * ten_to_8);
    *out = '-';
    out += std::signbit(value) ? 1 : 0;
    // Each store writes a word; the next one overwrites what it wrote past its own digits.
    int whole_digits = 0;
    std::uint64_t decimals_word = 0;  // the first 6 decimals in its low bytes
    if (high < ten_to_8) {
        // A whole part below 100, as latitudes always have: its digits and the decimals make one word.
        const std::uint64_t word = eight_digit_word(static_cast<std::uint32_t>(high));
        whole_digits = high < 10 * ten_to_6 ? 1 : 2;
        store_word(out, word >> (8 * (2 - whole_digits)));
        decimals_word = word >> 16;
    } else {
        const auto whole = static_cast<std::uint32_t>(high / ten_to_6);
        whole_digits = 3 + (whole >= 1000) + (whole >= 10000);
        store_word(out, eight_digit_word(whole) >> (8 * (8 - whole_digits)));
        decimals_word = eight_digit_word(static_cast<std::uint32_t>(high - whole * ten_to_6)) >> 16;
    }
    out[whole_digits] = '.';
    out += whole_digits + 1;
    store_word(out, decimals_word);
    store_word(out + 6, eight_digit_word(low));
    return out + fast_decimals;
}

std::size_t format_fixed(double value, int decimals, std::span<char, fixed_number_capacity> out) {
    return static_cast<std::size_t>(write_fixed(out.data(), value, decimals) - out.data());
}

}  // namespace tarnquill

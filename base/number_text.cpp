/*
 * Turns number text into a double in two stages: the text is first checked against the accepted
 * grammar, then converted by std::from_chars. Checking first settles which spellings pass,
 * whatever from_chars itself would take or leave unread. When from_chars reports a result out of
 * range, the text is examined once more to choose between infinity and zero.
 */
#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tarnquill {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the first text is folded, so the second must already be in small letters.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Scans digits with single underscores between them from text[pos]; returns the number of digits read.
std::size_t scan_digits(std::string_view text, std::size_t& pos, bool& saw_underscore) {
    // An underscore without a digit on both sides ends the scan with pos on it: "1__0" stops at 1,
    // and the caller refuses the rest.
    std::size_t digits = 0;
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            ++digits;
            ++pos;
        } else if (text[pos] == '_' && digits > 0 && pos + 1 < text.size() && is_digit(text[pos + 1])) {
            saw_underscore = true;
            ++pos;
        } else {
            break;
        }
    }
    return digits;
}

}  // namespace

// Finds the power of ten of the first nonzero digit; its sign is enough, as values near 1 never
// get here. The text must not be empty. "1e400" gives 400, so infinity; "0.001e-400" gives -3 -
// 400 = -403, so zero.
double out_of_range_value(std::string_view clean) {
    const bool negative = clean.front() == '-';
    long long exponent = 0;
    const std::size_t e = clean.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view exp_text = clean.substr(e + 1);
        // The integer from_chars takes no plus either.
        if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
        // Exponents beyond half the range of long long saturate there: only their sign matters then, and adding
        // the position of the first digit below can't overflow.
        constexpr long long lowest = std::numeric_limits<long long>::min() / 2;
        constexpr long long highest = std::numeric_limits<long long>::max() / 2;
        if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec != std::errc()) {
            exponent = exp_text.front() == '-' ? lowest : highest;
        }
        exponent = std::clamp(exponent, lowest, highest);
    }
    const std::string_view mantissa =
        clean.substr(negative ? 1 : 0, e == std::string_view::npos ? std::string_view::npos : e - (negative ? 1 : 0));
    const std::size_t point = mantissa.find('.');
    const std::size_t first_nonzero = mantissa.find_first_of("123456789");
    long long magnitude = 0;
    if (first_nonzero != std::string_view::npos) {
        // Without a written point, it counts as standing after the last digit.
        const long long point_at =
            point == std::string_view::npos ? static_cast<long long>(mantissa.size()) : static_cast<long long>(point);
        const long long at = static_cast<long long>(first_nonzero);
        // Before the point, the digit next to it has power 0, hence the -1: in "123" the 1 gets 3
        // - 0 - 1 = 2. After it, the point's own place makes up for that: in "0.05" the 5 gets 1 -
        // 3 = -2.
        magnitude = exponent + (at < point_at ? point_at - at - 1 : point_at - at);
    }
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

std::optional<double> parse_number_text(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    bool negative = false;
    // body loses the sign for the checks below, while text keeps it for the conversion. A second
    // sign is no digit, so "+-5" is refused.
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }

    bool saw_underscore = false;
    std::size_t pos = 0;
    const std::size_t int_digits = scan_digits(body, pos, saw_underscore);
    std::size_t frac_digits = 0;
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        if (pos < body.size() && body[pos] == '_') return std::nullopt;
        frac_digits = scan_digits(body, pos, saw_underscore);
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." alone doesn't.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused rather than read
        // as 1.
        if (scan_digits(body, pos, saw_underscore) == 0) return std::nullopt;
    }
    if (pos != body.size()) return std::nullopt;

    // from_chars takes a leading minus but no plus, and no underscores.
    std::string cleaned;
    // clean may come to view cleaned, which therefore has to outlive the block that fills it.
    std::string_view clean = text;
    if (text.front() == '+') clean.remove_prefix(1);
    if (saw_underscore) {
        cleaned.reserve(clean.size());
        for (char c : clean) {
            if (c != '_') cleaned.push_back(c);
        }
        clean = cleaned;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    // from_chars leaves value untouched on this error, so returning it would turn "1e400" into 0.
    if (ec == std::errc::result_out_of_range) return out_of_range_value(clean);
    if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
    return value;
}

}  // namespace tarnquill

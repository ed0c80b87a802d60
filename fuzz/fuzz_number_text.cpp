// Number text against the C library's reading of the same digits: whatever parse_number_text accepts must
// give the value strtod gives once the white space, a leading plus and the underscores are gone.

#include "base/number_text.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string plain_digits(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string plain;
    for (char c : text) {
        if (c != '_') plain.push_back(c);
    }
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<double> value = tarnquill::parse_number_text(text);
    if (!value) return 0;
    // A NUL can't be part of an accepted text; strtod would stop at it.
    if (text.find('\0') != std::string_view::npos) std::abort();
    const std::string plain = plain_digits(text);
    std::setlocale(LC_NUMERIC, "C");
    char* end = nullptr;
    const double expected = std::strtod(plain.c_str(), &end);
    if (end != plain.c_str() + plain.size()) std::abort();
    if (std::isnan(expected) != std::isnan(*value)) std::abort();
    if (!std::isnan(expected) && std::memcmp(&expected, &*value, sizeof expected) != 0) std::abort();
    return 0;
}

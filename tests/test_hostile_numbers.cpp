// Number texts with exponents and digit runs at and beyond every limit of the types that read them.

#include "base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnquill {
namespace {

TEST(HostileNumbers, ExtremeExponentsAndDigitRuns) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string many_zeros(100000, '0');
    const struct {
        std::string text;
        double value;
    } cases[] = {
        // Found by fuzzing: an exponent of exactly the largest long long overflowed once the mantissa's digit
        // position was added to it.
        {"12000000e0000000000000009223372036854775807", inf},
        {"1e9223372036854775807", inf},
        {"-1e9223372036854775807", -inf},
        {"1e-9223372036854775808", 0.0},
        {"0.000001e-9223372036854775807", 0.0},
        {"1e99999999999999999999999999", inf},
        {"1e-99999999999999999999999999", 0.0},
        {"0e99999999999999999999999999", 0.0},
        {"1" + many_zeros, inf},
        {"0." + many_zeros + "1", 0.0},
        {"0." + many_zeros + "1e100010", 1e9},
        {"1" + many_zeros + "e-100000", 1.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1.8e308", inf},
    };
    for (const auto& c : cases) {
        const std::optional<double> value = parse_number_text(c.text);
        ASSERT_TRUE(value) << c.text.substr(0, 60);
        EXPECT_EQ(*value, c.value) << c.text.substr(0, 60);
    }
    EXPECT_EQ(std::signbit(*parse_number_text("-1e-9223372036854775808")), true);
}

}  // namespace
}  // namespace tarnquill

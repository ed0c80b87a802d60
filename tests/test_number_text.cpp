/*
 * Pins down which texts parse_number_text reads as a number and which it answers with an empty
 * optional. Accepted texts run as separate parameterized cases, compared by value and sign; NaN,
 * which equals nothing, has its own test, and the rejected texts share one loop.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tarnquill {
namespace {

struct NumberCase {
    std::string text;
    // Must be set in each accepted case, since the test dereferences it without a check.
    std::optional<double> expected;
};

const double inf = std::numeric_limits<double>::infinity();

class NumberTextAccepts : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextAccepts, ReadsTheValue) {
    const NumberCase& c = GetParam();
    const std::optional<double> value = parse_number_text(c.text);
    ASSERT_TRUE(value.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(*value, *c.expected) << '"' << c.text << '"';
    // -0.0 == 0.0 holds, so only the sign bit tells "-0" or "-1e-400" from positive zero.
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.expected)) << '"' << c.text << '"';
}

// Too large or too small is still a number: "1e400" becomes infinity and "1e-400" zero, keeping
// the sign. An underscore may stand between two digits, so "1_0.2_5" is 10.25.
INSTANTIATE_TEST_SUITE_P(
    Rules, NumberTextAccepts,
    ::testing::Values(NumberCase{"5", 5.0}, NumberCase{"+5", 5.0}, NumberCase{"-5", -5.0}, NumberCase{"-0", -0.0},
                      NumberCase{"2.9", 2.9}, NumberCase{"2.", 2.0}, NumberCase{".5", 0.5}, NumberCase{"-.5", -0.5},
                      NumberCase{"1e3", 1000.0}, NumberCase{"1E+3", 1000.0}, NumberCase{"2.5e-1", 0.25},
                      NumberCase{".5e1", 5.0}, NumberCase{"5.e1", 50.0}, NumberCase{"1_000", 1000.0},
                      NumberCase{"1_0.2_5", 10.25}, NumberCase{"1e1_0", 1e10}, NumberCase{"  7\t\n", 7.0},
                      NumberCase{"\r\n 47.5 ", 47.5}, NumberCase{"0047.10", 47.1}, NumberCase{"inf", inf},
                      NumberCase{"-Infinity", -inf}, NumberCase{"+INF", inf}, NumberCase{"iNfInItY", inf},
                      NumberCase{"1e400", inf}, NumberCase{"-1e400", -inf}, NumberCase{"1e-400", 0.0},
                      NumberCase{"-1e-400", -0.0}, NumberCase{"0.0000000000001e400", inf},
                      NumberCase{"12345678901234567890", 12345678901234567890.0},
                      NumberCase{"0.1000000000000000055511151231257827", 0.1}));

TEST(NumberText, NanInAnyCaseAndSign) {
    for (const char* text : {"nan", "NaN", "-nan", "+NAN", " nan "}) {
        const std::optional<double> value = parse_number_text(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_TRUE(std::isnan(*value)) << text;
    }
}

TEST(NumberText, RejectsWhatIsNotANumber) {
    // An underscore without a digit on both sides fails, as in "1_.5" or "1e_5". The no-break
    // space U+00A0 is not trimmed as ASCII white space is.
    for (const char* text : {"",    "   ",  "5m",   "abc",      "1__0", "_1",   "1_",      "1e",     ".",   "-",
                             "+",   "1e+",  "e5",   "1.5.2",    "1_.5", "1._5", "._5",     "1e_5",   "1 2", "--1",
                             "+-1", "0x10", "nanx", "infinite", "in",   "1,5",  "\u00a05", "5\u00a0"}) {
        EXPECT_FALSE(parse_number_text(text).has_value()) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace tarnquill

/*
 * Runs tables of texts through base::parseInt and base::parseFloat and compares either the value
 * or the whole error text. An empty error in a row means the parse must succeed; otherwise the
 * wanted value is ignored. The error text quotes the input in escaped form, so a changed wording
 * or a changed escape fails here too.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct IntCase {
  std::string text;
  int base;
  int bits;
  int64_t want;  // when `error` is empty
  std::string error;
};

// Base 0 takes the base from the prefix, so "010" is octal 8 and "0b101" is 5, and it allows
// single underscores between digits or right after a prefix. An explicit base 10 accepts neither
// prefixes nor underscores. The bit count sets the signed range: with 8 bits "127" and "-128" pass
// while "128" is out of range, which is reported differently from bad syntax.
TEST(ParseInt, PrefixesUnderscoresAndRanges) {
  const IntCase cases[] = {
      {"10", 0, 64, 10, ""},
      {"010", 0, 64, 8, ""},
      {"0x10", 0, 64, 16, ""},
      {"0X10", 0, 64, 16, ""},
      {"0o20", 0, 64, 16, ""},
      {"020", 0, 64, 16, ""},
      {"0b101", 0, 64, 5, ""},
      {"1_0", 0, 64, 10, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"0_7", 0, 64, 7, ""},
      {"+5", 0, 64, 5, ""},
      {"-5", 0, 64, -5, ""},
      {"0", 0, 64, 0, ""},
      {"-0", 0, 64, 0, ""},
      {"9223372036854775807", 0, 64, 9223372036854775807LL, ""},
      {"-9223372036854775808", 0, 64, std::numeric_limits<int64_t>::min(), ""},
      {"2147483647", 0, 32, 2147483647, ""},
      {"-2147483648", 0, 32, -2147483648LL, ""},
      {"127", 10, 8, 127, ""},
      {"-128", 10, 8, -128, ""},
      {"08", 0, 64, 0, R"(parseInt: parsing "08": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(parseInt: parsing "1__0": invalid syntax)"},
      {"_1", 0, 64, 0, R"(parseInt: parsing "_1": invalid syntax)"},
      {"1_", 0, 64, 0, R"(parseInt: parsing "1_": invalid syntax)"},
      {"1.5", 0, 64, 0, R"(parseInt: parsing "1.5": invalid syntax)"},
      {"abc", 0, 64, 0, R"(parseInt: parsing "abc": invalid syntax)"},
      {"", 0, 64, 0, R"(parseInt: parsing "": invalid syntax)"},
      {"-", 0, 64, 0, R"(parseInt: parsing "-": invalid syntax)"},
      {"0x", 0, 64, 0, R"(parseInt: parsing "0x": invalid syntax)"},
      {" 1", 0, 64, 0, R"(parseInt: parsing " 1": invalid syntax)"},
      {"1\n", 0, 64, 0, R"(parseInt: parsing "1\n": invalid syntax)"},
      {"9223372036854775808", 0, 64, 0,
       R"(parseInt: parsing "9223372036854775808": value out of range)"},
      {"2147483648", 0, 32, 0, R"(parseInt: parsing "2147483648": value out of range)"},
      {"128", 10, 8, 0, R"(parseInt: parsing "128": value out of range)"},
      {"1_0", 10, 64, 0,
       R"(parseInt: parsing "1_0": invalid syntax)"},  // no underscores in base 10
      {"0x10", 10, 64, 0, R"(parseInt: parsing "0x10": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // The text is printed with each failure because all rows share these few lines.
    auto r = base::parseInt(c.text, c.base, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// A hexadecimal number needs its binary exponent: "0x1p-2" is 1 times 2 to the power -2, or 0.25,
// while "0x1" alone is refused. A result too large is an error, but one too small quietly becomes
// 0.
TEST(ParseFloat, FormsAndRange) {
  struct Case {
    std::string text;
    double want;
    std::string error;
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"0.5", 0.5, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"-1.5e2", -150, ""},
      {"1E-3", 0.001, ""},
      {"0x1p-2", 0.25, ""},
      {"1e-400", 0, ""},  // underflow is no error
      {"1e400", 0, R"(parseFloat: parsing "1e400": value out of range)"},
      {"abc", 0, R"(parseFloat: parsing "abc": invalid syntax)"},
      {"", 0, R"(parseFloat: parsing "": invalid syntax)"},
      {" 1", 0, R"(parseFloat: parsing " 1": invalid syntax)"},
      {"1e", 0, R"(parseFloat: parsing "1e": invalid syntax)"},
      {"0x1", 0, R"(parseFloat: parsing "0x1": invalid syntax)"},
      {"1_0", 0, R"(parseFloat: parsing "1_0": invalid syntax)"},
      {"nan(1)", 0, R"x(parseFloat: parsing "nan(1)": invalid syntax)x"},
  };
  for (const auto& c : cases) {
    auto r = base::parseFloat(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
      // This comparison allows a few units in the last place, so decimal rows such as 0.001 do not
      // depend on exact rounding.
      EXPECT_DOUBLE_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // NaN is unequal even to itself, so it cannot be a row in the table. The two infinity checks
  // accept either sign.
  EXPECT_TRUE(std::isnan(*base::parseFloat("NaN")));
  EXPECT_TRUE(std::isinf(*base::parseFloat("-Infinity")));
  EXPECT_TRUE(std::isinf(*base::parseFloat("+inf")));
}

}  // namespace

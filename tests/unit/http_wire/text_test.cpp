/*
 * Checks the small text helpers of the HTTP grammar: trimming, header values, versions and
 * Content-Length. The length parser takes its digit limit as an argument, because requests and
 * responses set different ones.
 */
#include "http/wire/text.h"

#include <gtest/gtest.h>

#include <string>

#include "http/wire/directions.h"

namespace http::wire {
namespace {

// Blanks are space and tab only; CR and LF stay, and so shield the spaces inside them.
TEST(Text, TrimsBlanksOnly) {
  EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(trimBlanks("\r a \n"), "\r a \n");
  EXPECT_EQ(trimBlanks(" \t "), "");
}

TEST(Text, HeaderValues) {
  EXPECT_TRUE(validHeaderValue("tab\tand \x80\xff text"));
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\x7f"),
                          std::string("a\0b", 3), std::string("\x01")})
    EXPECT_FALSE(validHeaderValue(bad));
}

TEST(Text, Versions) {
  int major = 0, minor = 0;
  ASSERT_TRUE(parseVersion("HTTP/2.0", major, minor));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 0);
  for (const char* bad : {"HTTP/1.", "HTTP/1.10", "http/1.1", "HTTP/a.1", "HTTP/1,1", ""})
    EXPECT_FALSE(parseVersion(bad, major, minor)) << bad;
}

// Requests accept long runs of leading zeros but no value above 9223372036854775807, the largest
// signed 64-bit number. Responses count every digit, so 0000000000000000001 is refused although
// its value is 1. Signs, inner blanks and hex are refused.
TEST(Text, ContentLengthPerDirection) {
  const struct {
    const char* text;
    size_t maxDigits;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", requests::kMaxLengthDigits, true, 0},
      {"00000000000000000000042", requests::kMaxLengthDigits, true, 42},
      {"9223372036854775807", requests::kMaxLengthDigits, true, 9223372036854775807ull},
      {"9223372036854775808", requests::kMaxLengthDigits, false, 0},
      {"99999999999999999999999", requests::kMaxLengthDigits, false, 0},
      {"", requests::kMaxLengthDigits, false, 0},
      {"+1", requests::kMaxLengthDigits, false, 0},
      {"1 2", requests::kMaxLengthDigits, false, 0},
      {"0x10", requests::kMaxLengthDigits, false, 0},
      {"999999999999999999", responses::kMaxLengthDigits, true, 999999999999999999ull},
      {"0000000000000000001", responses::kMaxLengthDigits, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(parseContentLength(c.text, c.maxDigits, value), c.ok) << c.text;
    // The value is compared only after a success.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace http::wire

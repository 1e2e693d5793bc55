/*
 * Checks that encoding then decoding returns the same bytes, and that malformed text is refused
 * with an error naming the byte offset where decoding stopped.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    auto decoded = base::decodeBase64(base::encodeBase64(bytes));
    ASSERT_TRUE(decoded.ok()) << i;
    EXPECT_EQ(*decoded, bytes);
    // Growing after the check tests lengths 0 to 39, which covers each padding form. The values
    // wrap past a byte, giving 200, 237, then 274 - 256 = 18, so high bytes are included.
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
  EXPECT_EQ(base::encodeBase64("service"), "c2VydmljZQ==");
}

// Text that ends too early reports its own length, as "QQ" does with 2. Text after complete
// padding reports the first extra byte, as "QQ==QQ==" does with 4.
TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  struct Case {
    std::string text;
    std::string want;  // decoded, when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QR==", "A", ""},  // unused low bits are not checked
      {"QQ", "", "illegal base64 data at input byte 2"},
      {"QUI", "", "illegal base64 data at input byte 3"},
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"QQ==QQ==", "", "illegal base64 data at input byte 4"},
      {"QQ-_", "", "illegal base64 data at input byte 2"},  // the URL alphabet is not this one
      {"QQ =", "", "illegal base64 data at input byte 2"},
      {"=", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base::decodeBase64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

}  // namespace

/*
 * Decodes each text under both policies for malformed escapes, refusing them or keeping them as
 * plain text.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentDecode, MalformedEscapesFailOrStandForThemselves) {
  struct Case {
    std::string in, failing, keeping;  // failing: "" when Fail refuses it
  };
  const Case cases[] = {
      {"a%41b%2f", "aAb/", "aAb/"},
      {"%", "", "%"},
      {"%4", "", "%4"},
      {"x%zz%41", "", "x%zzA"},
      {"%%41", "", "%A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = base::percentDecode(c.in, out, base::MalformedEscape::Fail);
    // An empty expectation means refusal, except for empty input, which decodes successfully to
    // nothing.
    EXPECT_EQ(ok, !c.failing.empty() || c.in.empty()) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.failing) << c.in;
    }
    // The output string is reused, so decoding must replace its old contents, not append.
    EXPECT_TRUE(base::percentDecode(c.in, out, base::MalformedEscape::Keep));
    EXPECT_EQ(out, c.keeping) << c.in;
  }
  EXPECT_EQ(base::hexDigitValue('F'), 15);
  EXPECT_EQ(base::hexDigitValue('g'), -1);
}

}  // namespace

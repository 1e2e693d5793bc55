#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeErrorTextsNeed) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},                           // a byte that starts no UTF-8 sequence
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable letters stay as they are
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen is not printable
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

TEST(Quote, RunesInSingleQuotes) {
  EXPECT_EQ(base::quoteRune('x'), "'x'");
  EXPECT_EQ(base::quoteRune('\''), R"('\'')");
  EXPECT_EQ(base::quoteRune('"'), "'\"'");
  EXPECT_EQ(base::quoteRune('\n'), R"('\n')");
  EXPECT_EQ(base::quoteRune(0), R"('\x00')");
  EXPECT_EQ(base::quoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(base::quoteRune(0x80), R"('\u0080')");
}

}  // namespace

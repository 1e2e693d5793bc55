#include "json/unescape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct UnescapeCase {
  std::string raw;
  std::string want;
};

TEST(UnescapeString, ResolvesEscapes) {
  const UnescapeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {R"(line\nbreak)", "line\nbreak"},
      // Escapes past the first 16 bytes, where the plain-text check looks in blocks.
      {R"(0123456789abcdefghij\tkl)", "0123456789abcdefghij\tkl"},
  };
  for (const auto& c : cases) {
    std::string out = "previous content";
    json::unescapeString(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

TEST(UnescapeString, SurrogatePairsAndLoneSurrogates) {
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600
  const UnescapeCase cases[] = {
      {R"(\ud83d\ude00)", grinning},
      {R"(\uD83D\uDE00)", grinning},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},           // U+10FFFF
      {R"(\ud83d)", kReplacement},                       // lone high at the end
      {R"(\ud83dx)", kReplacement + "x"},                // lone high before text
      {R"(\ude00)", kReplacement},                       // lone low
      {R"(\ude00\ud83d)", kReplacement + kReplacement},  // the wrong order
      {R"(\ud83d\u0041)", kReplacement + "A"},           // the next escape stands on its own
      {R"(\ud83d\ud83d\ude00)", kReplacement + grinning},
      {R"(\ud83d\n)", kReplacement + "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::unescapeString(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

TEST(UnescapeString, EachInvalidUtf8ByteBecomesOneReplacement) {
  const UnescapeCase cases[] = {
      {"\xff", kReplacement},
      {"a\xff"
       "b",
       "a" + kReplacement + "b"},
      {"\xe2\x82", kReplacement + kReplacement},  // cut short
      {"\xe2\x82"
       "A",
       kReplacement + kReplacement + "A"},
      {"\xc0\xaf", kReplacement + kReplacement},                     // overlong
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // an encoded surrogate
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\x80\xbf", kReplacement + kReplacement},  // stray continuation bytes
      {"\xe2\x82\xac \xc3\xa9 \xf0\x9f\x98\x80", "\xe2\x82\xac \xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xc3\xa9\\n\xff", "\xc3\xa9\n" + kReplacement},
  };
  for (const auto& c : cases) {
    std::string out;
    json::unescapeString(c.raw, out);
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

}  // namespace

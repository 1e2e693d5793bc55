#include "json/key_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kKelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN

struct FoldCase {
  std::string declared;
  std::string key;
  bool matches;
};

TEST(EqualFoldKey, AsciiLettersAndTheKelvinSignForK) {
  const FoldCase cases[] = {
      {"traceId", "traceId", true},
      {"traceId", "traceid", true},
      {"traceId", "TRACEID", true},
      {"traceId", "tRaCeiD", true},
      {"traceId", "traceIds", false},
      {"traceId", "trace", false},
      {"traceId", "", false},
      {"invokedFunctionUrn", "INVOKEDFUNCTIONURN", true},
      {"invokedFunctionUrn", "invo" + kKelvin + "edFunctionUrn", true},
      {"invokedFunctionUrn", "INVO" + kKelvin + "EDFUNCTIONURN", true},
      {"k", kKelvin, true},
      {"K", kKelvin, true},
      // traceId holds no k, so the sign matches none of its letters.
      {"traceId", "tra" + kKelvin + "eId", false},
      {"traceId", "traceI" + kKelvin, false},
      // Half a Kelvin sign, or one in place of another letter, does not match.
      {"invokedFunctionUrn",
       "invo\xE2\x84"
       "edFunctionUrn",
       false},
      {"invokedFunctionUrn", "invokedFunctionUr" + kKelvin, false},
      // Look-alikes beyond ASCII never match.
      {"traceId", "trac\xD0\xB5Id", false},                        // Cyrillic small ie
      {"invokedFunctionUrn", "\xC4\xB1nvokedFunctionUrn", false},  // dotless i
      {"invokedFunctionUrn",
       "invo\xEF\xBC\xAB"
       "edFunctionUrn",
       false},                   // fullwidth K
      {"s", "\xC5\xBF", false},  // long s
      // Only letters fold.
      {"a_b", "A_B", true},
      {"a_b", "A-B", false},
      {"a@", "A`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equalFoldKey(c.declared, c.key), c.matches) << c.declared << " / " << c.key;
  }
}

}  // namespace

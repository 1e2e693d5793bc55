/*
 * Checks the spelling rule for header names and the token test. Only a hyphen starts a new word,
 * so x_y.z~1 becomes X_y.z~1, and a name that is not a token comes back unchanged.
 */
#include "http/canonical.h"

#include <gtest/gtest.h>

namespace {

TEST(CanonicalHeaderKey, LettersAfterHyphensUpperTheRestLower) {
  const std::pair<std::string, std::string> cases[] = {
      {"TarnWeave-Extension-Name", "Tarnweave-Extension-Name"},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-", "X-"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"sw8", "Sw8"},
      {"x_y.z~1", "X_y.z~1"},
      {"", ""},
      // a byte outside the token characters leaves the name as it is
      {"Bad Name", "Bad Name"},
      {"tarn:weave", "tarn:weave"},
      {"caf\xc3\xa9-name", "caf\xc3\xa9-name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::canonicalHeaderKey(in), want) << in;
}

TEST(IsToken, TheCharactersOfRfc7230) {
  EXPECT_TRUE(http::isToken("!#$%&'*+-.^_`|~09azAZ"));
  // Each character is tried alone, so one wrongly accepted cannot hide behind another.
  for (char c : std::string("\"(),/:;<=>?@[\\]{} \t\x7f"))
    EXPECT_FALSE(http::isToken(std::string(1, c))) << int(c);
  EXPECT_FALSE(http::isToken(""));
}

}  // namespace

// The public JSON test suite: y_ inputs must pass the syntax check, n_ inputs must fail it,
// i_ inputs may go either way but must end in a verdict. The decoder must agree with the
// syntax check on every input that fails it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/decode.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuite, EveryInputGetsTheExpectedVerdict) {
  const fs::path folder = fs::path(JSON_TEST_SUITE_DIR) / "test_parsing";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no JSON test suite at " << folder;

  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") inputs.push_back(entry.path());
  }
  ASSERT_GT(inputs.size(), 300u) << "the suite looks incomplete";

  int accepted = 0, refused = 0;
  for (const fs::path& path : inputs) {
    const std::string name = path.filename().string();
    const std::string body = readFile(path);
    base::Status syntax = json::checkSyntax(body);

    std::string traceId, urn;
    const json::TextField fields[] = {{"traceId", &traceId}, {"invokedFunctionUrn", &urn}};
    base::Status decoded = json::decodeRecord(body, "ExtensionRequest", fields);

    if (name.starts_with("y_")) {
      EXPECT_TRUE(syntax.ok()) << name << ": " << syntax.error().text;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(syntax.ok()) << name << " was accepted";
    }
    if (!syntax.ok()) {
      ASSERT_FALSE(decoded.ok()) << name;
      EXPECT_EQ(decoded.error().text, syntax.error().text) << name;
      EXPECT_TRUE(traceId.empty() && urn.empty()) << name;
    }
    (syntax.ok() ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace

// Mutated bodies: the syntax pass must agree with an independent parser on what is
// well-formed, and the decoder must end every body in success, the syntax pass's error or a
// type mismatch, never reading outside the body (run under the sanitizers to see that).
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/decode.h"

namespace {

const std::vector<std::string> kSeeds = {
    R"({"traceId":"4bf92f3577b34da6","invokedFunctionUrn":"urn:fn:resize"})",
    R"({"TRACEID":"a\nb\u00e9\u20AC","x":[1,-2.5e+3,{"y":null}],"traceId":true})",
    R"([{"a":[[],{}]},"s\"\\\/",0,-0.0,1E-7,true,false,null])",
    R"({"invokedFunctionUrn":{"k":["v",{"w":[1,2,3]}]},"z":"]}[{"})",
    R"(  "top"  )",
    "null",
};

// Bytes that make mutations likely to stay close to JSON.
constexpr std::string_view kAlphabet = "{}[]:,\"\\/ \t\r\n0123456789.eE+-tfnrulasbu";

std::string mutate(std::string body, std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    const size_t at = body.empty() ? 0 : pick(body.size() + 1);
    switch (pick(5)) {
      case 0:  // replace one byte
        if (at < body.size()) body[at] = kAlphabet[pick(kAlphabet.size())];
        break;
      case 1:  // insert one byte
        body.insert(body.begin() + at, kAlphabet[pick(kAlphabet.size())]);
        break;
      case 2:  // delete a short run
        if (at < body.size()) body.erase(at, 1 + pick(4));
        break;
      case 3:  // cut the body short
        body.resize(at);
        break;
      default: {  // copy a slice elsewhere
        if (body.empty()) break;
        const size_t from = pick(body.size());
        const std::string slice = body.substr(from, 1 + pick(12));
        body.insert(at, slice);
      }
    }
  }
  return body;
}

// True when a number exponent has three digits or more: the other parser refuses a number out
// of the range of a double, which the grammar allows.
bool mayOverflowDouble(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != 'e' && body[i] != 'E') continue;
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t digits = 0;
    while (j + digits < body.size() && body[j + digits] >= '0' && body[j + digits] <= '9') ++digits;
    if (digits >= 3) return true;
  }
  return false;
}

// What the decoder should make of a well-formed body, worked out from the other parser's
// events: the fields' texts and the error, if any.
class ExpectedRecord : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string traceId = "before", urn = "before", error;

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("bool"); }
  bool number_integer(number_integer_t) override { return value("number"); }
  bool number_unsigned(number_unsigned_t) override { return value("number"); }
  bool number_float(number_float_t, const string_t&) override { return value("number"); }
  bool string(string_t& text) override {
    if (depth_ == 1 && field_) *field_ = text;
    return value("string");
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    value("object");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) field_ = fieldFor(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static std::string folded(std::string key) {
    for (size_t at; (at = key.find("\xE2\x84\xAA")) != std::string::npos;) key.replace(at, 3, "k");
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }

  std::string* fieldFor(const std::string& key) {
    const std::pair<std::string, std::string*> fields[] = {{"traceId", &traceId},
                                                           {"invokedFunctionUrn", &urn}};
    for (const auto& [name, target] : fields) {
      if (key == name) {
        fieldName_ = name;
        return target;
      }
    }
    for (const auto& [name, target] : fields) {
      if (folded(key) == folded(name)) {
        fieldName_ = name;
        return target;
      }
    }
    return nullptr;
  }

  bool value(std::string_view kind) {
    if (depth_ == 0 && kind != "object" && kind != "null") {
      error = "cannot decode " + std::string(kind) + " into value of type ExtensionRequest";
    } else if (depth_ == 1 && field_ && kind != "string" && kind != "null" && error.empty()) {
      error = "cannot decode " + std::string(kind) + " into field ExtensionRequest." + fieldName_ +
              " of type string";
    }
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;
  std::string fieldName_;
};

TEST(DecodeMutations, AgreeWithAnIndependentParserAndEndInAVerdict) {
  std::mt19937 rng(20261221);
  int wellFormed = 0;
  for (int round = 0; round < 60000; ++round) {
    const std::string body = mutate(kSeeds[round % kSeeds.size()], rng);
    base::Status syntax = json::checkSyntax(body);
    // Every byte here is ASCII, the nesting is shallow and no escape is a surrogate (which the
    // other parser refuses unpaired), so both follow RFC 8259 alone.
    if (!mayOverflowDouble(body)) {
      ASSERT_EQ(syntax.ok(), nlohmann::json::accept(body))
          << body << "\n"
          << (syntax.ok() ? "" : syntax.error().text);
    }

    std::string traceId = "before", urn = "before";
    const json::TextField fields[] = {{"traceId", &traceId}, {"invokedFunctionUrn", &urn}};
    base::Status decoded = json::decodeRecord(body, "ExtensionRequest", fields);
    if (!syntax.ok()) {
      ASSERT_FALSE(decoded.ok()) << body;
      ASSERT_EQ(decoded.error().text, syntax.error().text) << body;
      ASSERT_EQ(traceId + urn, "beforebefore") << body;
    } else {
      ++wellFormed;
      if (!decoded.ok()) {
        ASSERT_TRUE(decoded.error().text.starts_with("cannot decode ")) << body;
      }
      ExpectedRecord expected;
      if (!mayOverflowDouble(body)) {
        ASSERT_TRUE(nlohmann::json::sax_parse(body, &expected)) << body;
        ASSERT_EQ(decoded.ok() ? "" : decoded.error().text, expected.error) << body;
        // A top-level mismatch stops the decoder before any field.
        if (expected.error.find("into value") == std::string::npos) {
          ASSERT_EQ(traceId, expected.traceId) << body;
          ASSERT_EQ(urn, expected.urn) << body;
        }
      }
    }
  }
  EXPECT_GT(wellFormed, 1000) << "the mutations should leave many bodies well-formed";
}

}  // namespace

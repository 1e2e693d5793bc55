#include "json/decode.h"

#include "allocation_counter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A record shaped like an invoke notification.
struct Notification {
  std::string traceId;
  std::string urn;
};

struct Outcome {
  std::string error;  // empty on success
  Notification fields;
};

Outcome decode(std::string_view body, Notification start = {}) {
  Outcome out{"", std::move(start)};
  const json::TextField table[] = {{"traceId", &out.fields.traceId},
                                   {"invokedFunctionUrn", &out.fields.urn}};
  base::Status status = json::decodeRecord(body, "ExtensionRequest", table);
  if (!status.ok()) out.error = status.error().text;
  return out;
}

struct DecodeCase {
  std::string body;
  std::string traceId;
  std::string urn;
};

const std::string kKelvin = "\xE2\x84\xAA";
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(DecodeRecord, FillsFieldsByKey) {
  const DecodeCase cases[] = {
      {"null", "", ""},
      {" \n null \t", "", ""},
      {"{}", "", ""},
      {R"({"traceId":"t1","invokedFunctionUrn":"urn:fn:1"})", "t1", "urn:fn:1"},
      {R"( { "invokedFunctionUrn" : "u" , "traceId" : "t" } )", "t", "u"},
      {R"({"traceId":"only"})", "only", ""},
      {R"({"TRACEID":"t","INVOKEDFUNCTIONURN":"u"})", "t", "u"},
      {R"({"traceid":"t","invokedfunctionurn":"u"})", "t", "u"},
      {"{\"invo" + kKelvin + "edFunctionUrn\":\"u\"}", "", "u"},
      {R"({"invo\u212aedFunctionUrn":"u"})", "", "u"},
      {R"({"\u0074race\u0049d":"t"})", "t", ""},
      {R"({"trace\u0049D":"t"})", "t", ""},
      // Keys that merely resemble a field's key fill nothing.
      {"{\"tra" + kKelvin + "eId\":\"t\"}", "", ""},
      {R"({"trace_id":"t","traceId ":"t","urn":"u","invokedFunctionUrnX":"u"})", "", ""},
      {"{\"trac\xD0\xB5Id\":\"t\"}", "", ""},
      // Other keys are skipped, whatever they hold; a field key inside them is not the field.
      {R"({"x":{"traceId":5,"y":[1,[2,{"z":"}]\"{["}]]},"traceId":"t","n":-1.5e3,"b":true})", "t",
       ""},
      {R"({"a":[],"b":{},"c":"","d":null,"e":false,"invokedFunctionUrn":"u"})", "", "u"},
      // Values are unescaped text.
      {R"({"traceId":"a\nb","invokedFunctionUrn":"\"q\" \\ \/"})", "a\nb", "\"q\" \\ /"},
      {R"({"traceId":"nul\u0000in"})", std::string("nul\0in", 6), ""},
      {R"({"traceId":"\ud83d\ude00 \ud83d \ude00"})",
       "\xF0\x9F\x98\x80 " + kReplacement + " " + kReplacement, ""},
      {"{\"traceId\":\"a\xff\xfe"
       "b\"}",
       "a" + kReplacement + kReplacement + "b", ""},
      {"{\"traceId\":\"\xc3\xa9t\xc3\xa9\"}", "\xc3\xa9t\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    Outcome got = decode(c.body);
    EXPECT_EQ(got.error, "") << c.body;
    EXPECT_EQ(got.fields.traceId, c.traceId) << c.body;
    EXPECT_EQ(got.fields.urn, c.urn) << c.body;
  }
}

TEST(DecodeRecord, RepeatedKeysAreDecodedInBodyOrder) {
  const DecodeCase cases[] = {
      {R"({"traceId":"a","traceId":"b"})", "b", ""},
      {R"({"traceId":"a","traceId":null})", "a", ""},
      {R"({"traceId":"a","TRACEID":"b"})", "b", ""},
      {R"({"TRACEID":"a","traceId":"b","traceid":null})", "b", ""},
      {R"({"traceId":"a","traceId":""})", "", ""},
  };
  for (const auto& c : cases) {
    Outcome got = decode(c.body);
    EXPECT_EQ(got.error, "") << c.body;
    EXPECT_EQ(got.fields.traceId, c.traceId) << c.body;
  }
}

TEST(DecodeRecord, NullLeavesAFieldAsItWas) {
  Outcome got = decode(R"({"traceId":null,"invokedFunctionUrn":null})", {"kept", "also kept"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.fields.traceId, "kept");
  EXPECT_EQ(got.fields.urn, "also kept");
}

TEST(DecodeRecord, ExactKeyIsPreferredOverAFoldedOne) {
  std::string lower, upper;
  const json::TextField table[] = {{"ab", &lower}, {"AB", &upper}};
  ASSERT_TRUE(json::decodeRecord(R"({"AB":"exact","aB":"folded"})", "R", table).ok());
  EXPECT_EQ(upper, "exact");
  EXPECT_EQ(lower, "folded");  // the first field that folds to it
}

struct MismatchCase {
  std::string body;
  std::string want;
};

TEST(DecodeRecord, TopLevelOtherThanObjectOrNullIsAMismatch) {
  const MismatchCase cases[] = {
      {"[]", "cannot decode array into value of type ExtensionRequest"},
      {R"([{"traceId":"t"}])", "cannot decode array into value of type ExtensionRequest"},
      {R"("traceId")", "cannot decode string into value of type ExtensionRequest"},
      {"0", "cannot decode number into value of type ExtensionRequest"},
      {" -1.5e3 ", "cannot decode number into value of type ExtensionRequest"},
      {"true", "cannot decode bool into value of type ExtensionRequest"},
      {"false", "cannot decode bool into value of type ExtensionRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.body).error, c.want) << c.body;
}

TEST(DecodeRecord, FirstMismatchUnderAFieldKeyIsReturned) {
  const MismatchCase cases[] = {
      {R"({"traceId":5,"invokedFunctionUrn":"u"})",
       "cannot decode number into field ExtensionRequest.traceId of type string"},
      {R"({"traceId":-0.5e1})",
       "cannot decode number into field ExtensionRequest.traceId of type string"},
      {R"({"traceId":true})",
       "cannot decode bool into field ExtensionRequest.traceId of type string"},
      {R"({"invokedFunctionUrn":false})",
       "cannot decode bool into field ExtensionRequest.invokedFunctionUrn of type string"},
      {R"({"traceId":{"traceId":"t"}})",
       "cannot decode object into field ExtensionRequest.traceId of type string"},
      {R"({"invokedFunctionUrn":["u"]})",
       "cannot decode array into field ExtensionRequest.invokedFunctionUrn of type string"},
      // The text names the key as the record declares it.
      {R"({"TRACEID":1})",
       "cannot decode number into field ExtensionRequest.traceId of type string"},
      {"{\"INVO" + kKelvin + "EDFUNCTIONURN\":{}}",
       "cannot decode object into field ExtensionRequest.invokedFunctionUrn of type string"},
      // The first in body order wins, and decoding goes on past it to the end.
      {R"({"invokedFunctionUrn":[1],"traceId":5})",
       "cannot decode array into field ExtensionRequest.invokedFunctionUrn of type string"},
      {R"({"traceId":"t","x":1,"traceId":{},"invokedFunctionUrn":true})",
       "cannot decode object into field ExtensionRequest.traceId of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.body).error, c.want) << c.body;
}

TEST(DecodeRecord, MismatchLeavesTheEarlierTextInPlace) {
  Outcome got = decode(R"({"traceId":"first","traceId":7,"invokedFunctionUrn":"u"})");
  EXPECT_EQ(got.error, "cannot decode number into field ExtensionRequest.traceId of type string");
  EXPECT_EQ(got.fields.traceId, "first");
  EXPECT_EQ(got.fields.urn, "u");
}

TEST(DecodeRecord, SyntaxErrorWinsAndTouchesNoField) {
  const MismatchCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"traceId":"t")", "unexpected end of JSON input"},
      {R"({"traceId":5} x)", "invalid character 'x' after top-level value"},
      {R"({"traceId":"t"}{"traceId":"u"})", "invalid character '{' after top-level value"},
      {R"([1] x)", "invalid character 'x' after top-level value"},
      {R"({"traceId":"t","invokedFunctionUrn":"u",})",
       "invalid character '}' looking for beginning of object key string"},
      {"{\"traceId\":\"a\tb\"}", R"(invalid character '\t' in string literal)"},
  };
  for (const auto& c : cases) {
    Outcome got = decode(c.body, {"before", "before"});
    EXPECT_EQ(got.error, c.want) << c.body;
    EXPECT_EQ(got.fields.traceId, "before") << c.body;
    EXPECT_EQ(got.fields.urn, "before") << c.body;
  }
}

std::string nestedUnder(std::string_view key, size_t depth) {
  return "{\"" + std::string(key) + "\":" + std::string(depth, '[') + std::string(depth, ']') +
         ",\"traceId\":\"t\"}";
}

TEST(DecodeRecord, NestingLimitHoldsUnderAnyKey) {
  // The record's own object is the first level.
  const size_t inner = json::kMaxNestingDepth - 1;
  Outcome deepest = decode(nestedUnder("ignored", inner));
  EXPECT_EQ(deepest.error, "");
  EXPECT_EQ(deepest.fields.traceId, "t");
  EXPECT_EQ(decode(nestedUnder("invokedFunctionUrn", inner)).error,
            "cannot decode array into field ExtensionRequest.invokedFunctionUrn of type string");
  for (std::string_view key : {"ignored", "invokedFunctionUrn"}) {
    EXPECT_EQ(decode(nestedUnder(key, inner + 1)).error, "invalid character '[' exceeded max depth")
        << key;
    EXPECT_EQ(decode(nestedUnder(key, 5'000'000)).error, "invalid character '[' exceeded max depth")
        << key;
  }
}

std::string ignoredKeysBody() {
  std::string body = "{";
  for (int i = 0; i < 20000; ++i) {
    body += "\"key" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0:
        body += "\"a longer string value with \\\"escapes\\\" and \\u00e9\",";
        break;
      case 1:
        body += "{\"nested\":[1,2.5,-3e2,{\"traceId\":\"no\"}],\"s\":\"]}\"},";
        break;
      case 2:
        body += "[true,false,null,\"x\"],";
        break;
      default:
        body += "123456789,";
        break;
    }
  }
  body += R"("invokedFunctionUrn":"u","traceId":"t"})";
  return body;
}

TEST(DecodeRecord, LargeBodyOfIgnoredKeysAllocatesNothing) {
  const std::string body = ignoredKeysBody();
  Notification fields;
  const json::TextField table[] = {{"traceId", &fields.traceId},
                                   {"invokedFunctionUrn", &fields.urn}};
  testsupport::startCountingAllocations();
  base::Status status = json::decodeRecord(body, "ExtensionRequest", table);
  const long allocations = testsupport::stopCountingAllocations();
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(allocations, 0) << "short values fit their strings; ignored values cost nothing";
  EXPECT_EQ(fields.traceId, "t");
  EXPECT_EQ(fields.urn, "u");
}

}  // namespace

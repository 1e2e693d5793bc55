#include "json/syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text checkSyntax gives for `body`, or "ok".
std::string verdict(std::string_view body) {
  base::Status status = json::checkSyntax(body);
  return status.ok() ? "ok" : status.error().text;
}

struct SyntaxCase {
  std::string body;
  std::string want;
};

TEST(CheckSyntax, AcceptsOneValueWithWhitespaceAround) {
  const char* bodies[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12",
      "-0.5e+10",
      "1E5",
      "2e-3",
      "1.25",
      "\"\"",
      "\"plain\"",
      R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
      "\"\xff lone bytes \xc0 are text here\"",
      "\"\\ud800\"",
      "\"\x7f\"",
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , { \"b\" : null } , [ ] ] } \n",
      "{\"traceId\":\"t\",\"invokedFunctionUrn\":\"u\"}",
      "[[],{},\"\",0,true,false,null]",
  };
  for (const char* body : bodies) EXPECT_EQ(verdict(body), "ok") << body;
}

TEST(CheckSyntax, EndOfInputWhereMoreMustCome) {
  const char* bodies[] = {
      "",         " \t\r\n",   "{",     "[",    "[1,",     "{\"a\"",    "{\"a\":",
      "{\"a\":1", "{\"a\":1,", "\"abc", "\"\\", "\"\\u12", "tr",        "fals",
      "nul",      "-",         "1.",    "1e",   "1e+",     "[{\"a\":[", "[1 ",
  };
  for (const char* body : bodies) EXPECT_EQ(verdict(body), "unexpected end of JSON input") << body;
}

TEST(CheckSyntax, InvalidCharacterNamesByteAndContext) {
  const SyntaxCase cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"truex", "invalid character 'x' after top-level value"},
      {std::string("1\0", 2), R"(invalid character '\x00' after top-level value)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {std::string("\"\0\"", 3), R"(invalid character '\x00' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {"\"\x1f\"", R"(invalid character '\x1f' in string literal)"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", R"(invalid character '\'' in string escape code)"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\"\\u\"", R"(invalid character '"' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"- 1", "invalid character ' ' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E-]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"TRUE", "invalid character 'T' looking for beginning of value"},
      // A byte is shown as the character whose code it is, escaped when it does not print; of
      // the printable ones only the single quote takes a backslash.
      {"\\", R"(invalid character '\' looking for beginning of value)"},
      {"[1\\]", R"(invalid character '\' after array element)"},
      {"\"\\u12\\\"", R"(invalid character '\' in \u hexadecimal character escape)"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xad", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},  // a byte-order mark
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
      // The first fault in body order is the one reported.
      {"[1,x] y", "invalid character 'x' looking for beginning of value"},
      {"[\"\\q\", \"\n\"]", "invalid character 'q' in string escape code"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.body), c.want) << c.body;
}

std::string nested(size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string body;
  body.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) body += open;
  body += inner;
  for (size_t i = 0; i < depth; ++i) body += close;
  return body;
}

TEST(CheckSyntax, NestingUpToTheLimitIsAccepted) {
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth, "[", "]")), "ok");
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth, "{\"a\":", "}", "1")), "ok");
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth / 2, "[{\"k\":", "}]", "null")), "ok");
  // Levels closed again do not count towards the limit.
  EXPECT_EQ(verdict("[" + nested(json::kMaxNestingDepth - 1, "[", "]") + "," +
                    nested(json::kMaxNestingDepth - 1, "[", "]") + "]"),
            "ok");
}

TEST(CheckSyntax, NestingBeyondTheLimitNamesTheBracket) {
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth + 1, "[", "]")),
            "invalid character '[' exceeded max depth");
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth + 1, "{\"a\":", "}", "1")),
            "invalid character '{' exceeded max depth");
  EXPECT_EQ(verdict(nested(json::kMaxNestingDepth, "[", "]", "{}")),
            "invalid character '{' exceeded max depth");
  // The limit is met before the body is found cut short.
  EXPECT_EQ(verdict(std::string(json::kMaxNestingDepth + 1, '[')),
            "invalid character '[' exceeded max depth");
}

TEST(CheckSyntax, MillionsOfLevelsAreRefusedWithoutExhaustingTheStack) {
  const size_t depth = 10'000'000;
  EXPECT_EQ(verdict(nested(depth, "[", "]")), "invalid character '[' exceeded max depth");
  std::string objects;
  for (size_t i = 0; i < depth / 2; ++i) objects += "{\"k\":[";
  EXPECT_EQ(verdict(objects), "invalid character '{' exceeded max depth");
}

}  // namespace

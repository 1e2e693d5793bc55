/*
 * Pins down how readPropagationHeaders turns an "sw8" value and a correlation value into a trace
 * context or an error. Helpers build a well-formed header of eight pieces joined by dashes, and
 * tests then replace one piece at a time to see which forms are accepted and which exact error
 * text a bad piece gives. An absent header is neither an error nor valid. Bad correlation items
 * are dropped one by one and cause no error. Tests with huge and random input close the gaps
 * between the tables.
 */
#include "agent/propagation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace {

using agent::readPropagationHeaders;

// Standard Base64 uses none of the separators "-", ":" and ",", so text such as "trace-1" can be
// put in a header without splitting it.
std::string b64(std::string_view s) {
  return base::encodeBase64(s);
}

// An "sw8" value from its eight pieces, written as they go on the wire.
std::string sw8(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Dashes go only between pieces, so eight pieces have seven of them and an empty piece still
    // counts.
    if (i) out += '-';
    out += pieces[i];
  }
  return out;
}

// The sample flag at index 0 and the parent span id at index 3 are plain numbers; the other six
// pieces are Base64.
std::vector<std::string> typicalPieces() {
  return {"1",        b64("trace-1"),  b64("segment-1"), "3",
          b64("svc"), b64("svc@host"), b64("/checkout"), b64("10.0.0.1:8080")};
}

// The value goes in as given, so callers encode it themselves. A dash in it adds a piece and
// shifts those behind it. The index must be below eight.
std::vector<std::string> withPiece(size_t index, std::string value) {
  auto p = typicalPieces();
  p[index] = std::move(value);
  return p;
}

TEST(Propagation, TypicalHeaderFillsEveryField) {
  auto r = readPropagationHeaders(sw8(typicalPieces()), "");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->sample, 1);
  EXPECT_EQ(r->traceId, "trace-1");
  EXPECT_EQ(r->parentSegmentId, "segment-1");
  EXPECT_EQ(r->parentSpanId, 3);
  EXPECT_EQ(r->parentService, "svc");
  EXPECT_EQ(r->parentServiceInstance, "svc@host");
  EXPECT_EQ(r->parentEndpoint, "/checkout");
  EXPECT_EQ(r->addressUsedAtClient, "10.0.0.1:8080");
  EXPECT_TRUE(r->correlation.empty());
}

TEST(Propagation, AbsentHeaderIsNotValidAndNoError) {
  // The correlation value is well formed, so its absence from the result is due to the missing
  // header alone.
  auto r = readPropagationHeaders("", b64("k") + ":" + b64("v"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->valid);
  EXPECT_TRUE(r->correlation.empty());  // items go only with a continued trace
}

TEST(Propagation, MalformedHeadersGiveTheErrorOfTheFirstFailingPiece) {
  const std::string badB64 = "dHJhY2U";  // lacks its closing "="
  // The offset is the length of the input: all seven characters are legal, and the error lies
  // where the padding should follow.
  const std::string badB64Reason = "illegal base64 data at input byte 7";
  struct Case {
    std::string name, value, error;
  };
  // Valid pieces, but one too few, so that only the count can be at fault.
  const std::string seven = sw8({"1", "dA==", "cw==", "3", "cw==", "aQ==", "ZQ=="});
  // Error texts are compared whole, including the piece they quote. Each number is tried just past
  // its range: 128 for the 8-bit sample and 2147483648 for the 32-bit span id, which has separate
  // texts for bad syntax and for a value out of range. The last rows hold several bad pieces at
  // once and show that pieces are checked from left to right.
  const std::vector<Case> cases = {
      {"seven pieces", seven, "header string: " + seven + ": insufficient header entities"},
      {"one piece", "garbage", "header string: garbage: insufficient header entities"},
      {"sample 128", sw8(withPiece(0, "128")), "str to int8 error 128"},
      {"sample not a number", sw8(withPiece(0, "x")), "str to int8 error x"},
      {"sample empty", sw8(withPiece(0, "")), "str to int8 error "},
      {"sample hex", sw8(withPiece(0, "0x1")), "str to int8 error 0x1"},
      {"sample underscore", sw8(withPiece(0, "1_0")), "str to int8 error 1_0"},
      {"trace id", sw8(withPiece(1, badB64)), "trace id parse error: " + badB64Reason},
      {"parent segment id", sw8(withPiece(2, badB64)),
       "parent segment id parse error: " + badB64Reason},
      {"parent span id syntax", sw8(withPiece(3, "x")),
       R"(parent span id parse error: parseInt: parsing "x": invalid syntax)"},
      {"parent span id range", sw8(withPiece(3, "2147483648")),
       R"(parent span id parse error: parseInt: parsing "2147483648": value out of range)"},
      {"parent span id double underscore", sw8(withPiece(3, "1__0")),
       R"(parent span id parse error: parseInt: parsing "1__0": invalid syntax)"},
      {"parent span id leading underscore", sw8(withPiece(3, "_1")),
       R"(parent span id parse error: parseInt: parsing "_1": invalid syntax)"},
      {"parent service", sw8(withPiece(4, badB64)), "parent service parse error: " + badB64Reason},
      {"parent service instance", sw8(withPiece(5, badB64)),
       "parent service instance parse error: " + badB64Reason},
      {"parent endpoint", sw8(withPiece(6, badB64)),
       "parent endpoint parse error: " + badB64Reason},
      {"network address", sw8(withPiece(7, badB64)),
       "network address parse error: " + badB64Reason},
      {"URL alphabet is not Base64", sw8(withPiece(7, "_w==")),
       "network address parse error: illegal base64 data at input byte 0"},
      // A minus sign always splits: the sign leaves an empty piece behind.
      {"negative sample", sw8(withPiece(0, "-1")), "str to int8 error "},
      {"negative parent span id", sw8(withPiece(3, "-1")),
       R"(parent span id parse error: parseInt: parsing "": invalid syntax)"},
      // The first failing piece decides.
      {"sample before trace id", sw8({"x", badB64, badB64, "x", badB64, badB64, badB64, badB64}),
       "str to int8 error x"},
      {"trace id before span id", sw8({"0", badB64, "", "x", "", "", "", ""}),
       "trace id parse error: " + badB64Reason},
      {"span id before service", sw8({"0", "", "", "x", badB64, "", "", ""}),
       R"(parent span id parse error: parseInt: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // The correlation value is valid throughout, so the error can only come from the header.
    auto r = readPropagationHeaders(c.value, b64("k") + ":" + b64("v"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

TEST(Propagation, AcceptedForms) {
  struct Case {
    std::string name, value;
    int sample;
    int32_t spanId;
  };
  // The two numbers follow different rules. The sample is plain decimal with an optional plus
  // sign; the table above rejects "0x1" and "1_0" for it. The span id also takes base prefixes and
  // single underscores: "0x10", "0o20", "020" and "0B10000" all give 16, and "1_0" gives 10.
  // Pieces after the eighth are ignored, whatever they hold.
  const std::vector<Case> cases = {
      {"nine pieces, the rest ignored", sw8(typicalPieces()) + "-junk!", 1, 3},
      {"many pieces", sw8(typicalPieces()) + "-----", 1, 3},
      {"sample 127", sw8(withPiece(0, "127")), 127, 3},
      {"sample 0", sw8(withPiece(0, "0")), 0, 3},
      {"sample +5", sw8(withPiece(0, "+5")), 5, 3},
      {"span id hex", sw8(withPiece(3, "0x10")), 1, 16},
      {"span id 0o", sw8(withPiece(3, "0o20")), 1, 16},
      {"span id leading 0", sw8(withPiece(3, "020")), 1, 16},
      {"span id 0B", sw8(withPiece(3, "0B10000")), 1, 16},
      {"span id underscore", sw8(withPiece(3, "1_0")), 1, 10},
      {"span id prefix underscore", sw8(withPiece(3, "0x_10")), 1, 16},
      {"span id max", sw8(withPiece(3, "2147483647")), 1, 2147483647},
      {"span id 0", sw8(withPiece(3, "0")), 1, 0},
  };
  for (const auto& c : cases) {
    auto r = readPropagationHeaders(c.value, "");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_TRUE(r->valid) << c.name;
    EXPECT_EQ(r->sample, c.sample) << c.name;
    EXPECT_EQ(r->parentSpanId, c.spanId) << c.name;
    EXPECT_EQ(r->traceId, "trace-1") << c.name;
  }
}

TEST(Propagation, EmptyBase64PiecesAreValid) {
  // Splits into eight pieces, so the count is right; the fourth is " 0 ", and its blanks are not
  // trimmed away.
  auto r = readPropagationHeaders("0--- 0 ----", "");
  ASSERT_FALSE(r.ok());  // a blank is not a number
  // The same eight pieces without blanks: both numbers are 0 and the six Base64 pieces are empty.
  r = readPropagationHeaders("0---0----", "");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->traceId, "");
  EXPECT_EQ(r->parentSegmentId, "");
  EXPECT_EQ(r->parentService, "");
  EXPECT_EQ(r->addressUsedAtClient, "");
}

TEST(Propagation, DecodedBytesAreKeptAsTheyAre) {
  // The length is given because a string built from the pointer alone would end at the NUL.
  const std::string bytes("\xff\xfe\x00\x80", 4);  // not UTF-8, with a NUL
  auto r = readPropagationHeaders(sw8(withPiece(1, b64(bytes))), "");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->traceId, bytes);
}

TEST(Propagation, HugeValuesDoNotBreakTheReader) {
  // The length is a multiple of four, so no padding is needed, and each four characters decode to
  // three bytes: 1048576 become 786432.
  const std::string big(1 << 20, 'A');  // 1 MiB of valid Base64
  auto r = readPropagationHeaders(sw8(withPiece(1, big)), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->traceId.size(), big.size() / 4 * 3);
  // Over a million empty pieces pass the count check; the first one then fails as the sample.
  auto dashes = readPropagationHeaders(std::string(1 << 20, '-'), "");
  ASSERT_FALSE(dashes.ok());
  EXPECT_EQ(dashes.error().text, "str to int8 error ");
}

TEST(Propagation, CorrelationItems) {
  const std::string header = sw8(typicalPieces());
  struct Case {
    std::string name, value;
    std::map<std::string, std::string> items;
  };
  const std::string k = b64("k"), v = b64("v"), w = b64("w");
  // Commas separate items, and an item needs exactly one colon with valid Base64 on both sides. In
  // the rows with a bad item followed by a good one, the good one must survive. A lone ":" is a
  // full item with an empty key and value, while an item with no text at all is skipped.
  const std::vector<Case> cases = {
      {"one item", k + ":" + v, {{"k", "v"}}},
      {"two items", k + ":" + v + "," + b64("k2") + ":" + w, {{"k", "v"}, {"k2", "w"}}},
      {"no colon skipped", k + v + "," + b64("a") + ":" + v, {{"a", "v"}}},
      {"two colons skipped", k + ":" + v + ":" + w + "," + b64("a") + ":" + v, {{"a", "v"}}},
      {"bad key skipped", "dHJhY2U:" + v + "," + b64("a") + ":" + v, {{"a", "v"}}},
      {"bad value skipped", k + ":dHJhY2U," + b64("a") + ":" + v, {{"a", "v"}}},
      {"repeated key, last wins", k + ":" + v + "," + k + ":" + w, {{"k", "w"}}},
      {"empty parts are empty Base64", ":", {{"", ""}}},
      {"empty items skipped", ",,,", {}},
      {"all bad", "x:y,z", {}},
  };
  for (const auto& c : cases) {
    auto r = readPropagationHeaders(header, c.value);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->correlation, c.items) << c.name;
  }
}

TEST(Propagation, CorrelationDroppedWithAnInvalidHeader) {
  const std::string items = b64("k") + ":" + b64("v");
  // The same items with a header that fails and with one that is absent: the first gives an error
  // in place of a context, the second a context without items.
  EXPECT_FALSE(readPropagationHeaders(sw8(withPiece(0, "128")), items).ok());
  auto absent = readPropagationHeaders("", items);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->correlation.empty());
}

// Random headers from the characters that matter: every outcome is a context or one of the
// table's errors.
TEST(Propagation, RandomHeadersGiveAContextOrAKnownError) {
  // Holds the separators, digits, signs, letters of the number prefixes, some Base64 characters
  // and a byte outside ASCII.
  const std::string alphabet = "-0123456789xob_+=/AQZazw:,\xff";
  const std::vector<std::string> prefixes = {
      "header string: ",
      "str to int8 error ",
      "trace id parse error: ",
      "parent segment id parse error: ",
      "parent span id parse error: ",
      "parent service parse error: ",
      "parent service instance parse error: ",
      "parent endpoint parse error: ",
      "network address parse error: ",
  };
  // A fixed seed makes each run produce the same headers, so a failure can be repeated. It must
  // not be zero, since the xorshift steps below would then give nothing but zeros.
  uint64_t seed = 88172645463325252ULL;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    // Hides the sw8 helper within the loop; the header is put together here from raw characters.
    std::string sw8, correlation;
    // Mostly six to ten pieces, many of them empty (which is valid Base64).
    for (size_t piece = 0, pieces = next() % 11; piece < pieces; ++piece) {
      if (piece) sw8 += '-';
      // Two of three pieces stay empty; the rest get up to eight characters, which may themselves
      // include dashes.
      size_t length = next() % 3 == 0 ? next() % 9 : 0;
      // An empty sample would fail at once and keep the later pieces from being reached. This also
      // means that the header is empty only when no piece was chosen.
      if (piece == 0) length = 1 + next() % 3;
      for (; length > 0; --length) sw8 += alphabet[next() % alphabet.size()];
    }
    for (size_t n = next() % 12; n > 0; --n) correlation += alphabet[next() % alphabet.size()];
    auto r = readPropagationHeaders(sw8, correlation);
    if (r.ok()) {
      // A result without an error is valid unless the header was absent.
      EXPECT_EQ(r->valid, !sw8.empty());
      if (!r->valid) {
        EXPECT_TRUE(r->correlation.empty());
      }
      valid += r->valid;
      continue;
    }
    bool known = false;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    for (const auto& p : prefixes) known |= r.error().text.rfind(p, 0) == 0;
    EXPECT_TRUE(known) << r.error().text;
  }
  EXPECT_GT(valid, 0);  // the alphabet reaches the valid form too
}

}  // namespace

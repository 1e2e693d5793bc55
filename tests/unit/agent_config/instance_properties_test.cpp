/*
 * Follows machine facts on their way to text: facts and labels become an ordered list of
 * properties, the list becomes one line of JSON, and that JSON goes into the status file content
 * beside the identity. The list may hold a key more than once, while the JSON keeps one value per
 * key. String escaping is tested on its own, with chosen cases and then with all two-byte inputs.
 */
#include "agent/instance_properties.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/instance_identity.h"
#include "agent/json_text.h"
#include "base/quote.h"

namespace {

using agent::InstanceProperties;
using agent::MachineFacts;
using agent::Property;

TEST(InstanceName, IdentifierAtFirstAddressOrNoHostname) {
  EXPECT_EQ(agent::makeInstanceName("0123abcd", {"10.0.0.2", "10.0.0.3"}), "0123abcd@10.0.0.2");
  EXPECT_EQ(agent::makeInstanceName("0123abcd", {}), "0123abcd@no-hostname");
}

TEST(InstanceProperties, OrderAndPresence) {
  struct Case {
    const char* name;
    MachineFacts machine;
    // nullopt leaves the processLabels property out; a list adds it, with the pieces joined by
    // commas.
    std::optional<std::vector<std::string>> labels;
    InstanceProperties want;
  };
  // A process number of 0 or below is left out, and each address gets its own ipv4 entry, in the
  // order given.
  const Case cases[] = {
      {"full",
       {812, "box", {"10.0.0.2", "192.168.1.20"}},
       {{"a", "b"}},
       {{"Process No.", "812"},
        {"hostname", "box"},
        {"language", "cpp"},
        {"OS Name", "linux"},
        {"ipv4", "10.0.0.2"},
        {"ipv4", "192.168.1.20"},
        {"processLabels", "a,b"}}},
      {"no pid, no addresses, no labels",
       {0, "unknown", {}},
       std::nullopt,
       {{"hostname", "unknown"}, {"language", "cpp"}, {"OS Name", "linux"}}},
      {"negative pid left out, empty label pieces kept",
       {-1, "box", {"10.0.0.2"}},
       {{"a", "", "b"}},
       {{"hostname", "box"},
        {"language", "cpp"},
        {"OS Name", "linux"},
        {"ipv4", "10.0.0.2"},
        {"processLabels", "a,,b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::buildInstanceProperties(c.machine, c.labels), c.want);
  }
}

TEST(InstanceProperties, RealMachineStartsWithThisProcess) {
  InstanceProperties got = agent::buildInstanceProperties(std::nullopt);
  // Process number, hostname, language and OS name; addresses depend on the machine, so nothing is
  // asserted about them.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], (Property{"Process No.", std::to_string(::getpid())}));
  EXPECT_EQ(got[1].key, "hostname");
}

TEST(PropertiesJson, SortedLastWinsNoWhiteSpace) {
  InstanceProperties properties = agent::buildInstanceProperties(
      MachineFacts{812, "box", {"10.0.0.2", "192.168.1.20"}}, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(agent::propertiesJson(properties),
            R"({"OS Name":"linux","Process No.":"812","hostname":"box","ipv4":"192.168.1.20",)"
            R"("language":"cpp","processLabels":"a,b"})");
  EXPECT_EQ(agent::propertiesJson({}), "{}");
  // Byte order: capitals, then lower case, then bytes above 0x7f.
  EXPECT_EQ(agent::propertiesJson({{"\xc3\xa9", "1"}, {"b", "2"}, {"B", "3"}, {"b", "4"}}),
            "{\"B\":\"3\",\"b\":\"4\",\"\xc3\xa9\":\"1\"}");
}

TEST(JsonString, EscapesAsACarefulWriterDoes) {
  struct Case {
    // A std::string rather than a char pointer, since one input begins with a NUL byte and passes
    // its length of 3.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(quote " and \ backslash)", R"("quote \" and \\ backslash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    agent::appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonString, EveryTwoByteInputGivesCleanValidText) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const char in[2] = {static_cast<char>(first), static_cast<char>(second)};
      std::string out;
      agent::appendJsonString(out, std::string_view(in, 2));
      // Two quotes and at least two bytes of body, since no input byte vanishes.
      ASSERT_GE(out.size(), 4u);
      ASSERT_EQ(out.front(), '"');
      ASSERT_EQ(out.back(), '"');
      std::string_view body(out.data() + 1, out.size() - 2);
      for (size_t i = 0; i < body.size();) {
        char32_t rune = 0;
        bool valid = false;
        // Walks whole characters by the length the decoder returns, so a byte inside a sequence is
        // not taken for a character.
        size_t used = base::decodeUtf8(body.substr(i), rune, valid);
        ASSERT_TRUE(valid) << first << "," << second;
        ASSERT_FALSE(rune < 0x20 || rune == '<' || rune == '>' || rune == '&')
            << first << "," << second;
        // A quote in the body would end the string early unless a backslash stands before it.
        if (rune == '"') {
          ASSERT_TRUE(i > 0 && body[i - 1] == '\\') << first << "," << second;
        }
        i += used;
      }
    }
  }
}

TEST(ProcessStatusContent, SevenLines) {
  // Built without labels, so the labels in the second case can only come from the identity.
  InstanceProperties properties =
      agent::buildInstanceProperties(MachineFacts{812, "box", {"10.0.0.2"}}, std::nullopt);
  struct Case {
    const char* name;
    agent::ProcessStatusIdentity identity;
    std::string want;
  };
  const std::string props =
      R"(properties={"OS Name":"linux","Process No.":"812","hostname":"box","ipv4":"10.0.0.2","language":"cpp"})";
  // An empty layer is written as GENERAL, process_name repeats the instance name, and the labels
  // line is there even with no labels.
  const Case cases[] = {
      {"empty layer, no labels",
       {"", "testservice", "abc@10.0.0.2", std::nullopt},
       "language=cplusplus\nlayer=GENERAL\nservice_name=testservice\ninstance_name=abc@10.0.0.2\n"
       "process_name=abc@10.0.0.2\n" +
           props + "\nlabels=\n"},
      {"layer and labels",
       {"FAAS", "orders", "box-1", std::vector<std::string>{"a", "", "b"}},
       "language=cplusplus\nlayer=FAAS\nservice_name=orders\ninstance_name=box-1\n"
       "process_name=box-1\n" +
           props + "\nlabels=a,,b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::processStatusFileContent(c.identity, properties), c.want);
  }
}

}  // namespace

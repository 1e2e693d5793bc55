/*
 * Checks the exact bytes of the request heads the client writes, and the header checks that go
 * with them. Requests are built with newRequest and setHeader, then passed to writeRequestHead
 * with the options for that connection, or their headers to validateHeaders. Comparing whole heads
 * pins the order of the lines as well as their text.
 */
#include "http/client/request.h"

#include <gtest/gtest.h>

namespace {

using http::client::HeadOptions;

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in a
// function that returns one.
http::client::Request registration(const std::string& url) {
  auto r = http::client::newRequest("POST", url);
  EXPECT_TRUE(r.ok()) << url;
  r->setHeader("Content-Type", "application/json");
  r->setHeader("TarnWeave-Extension-Name", "extension_1.sh");
  r->setHeader("TarnWeave-Extension-Address", "127.0.0.1:8081");
  return std::move(*r);
}

// The names appear here in canonical case and sorted, though registration sets Name before Address
// and writes TarnWeave. Accept-Encoding comes after the sorted headers.
const char* kTail =
    "Content-Type: application/json\r\n"
    "Tarnweave-Extension-Address: 127.0.0.1:8081\r\n"
    "Tarnweave-Extension-Name: extension_1.sh\r\n"
    "Accept-Encoding: gzip\r\n\r\n";

TEST(RequestHead, ExactBytes) {
  struct Case {
    std::string url;
    HeadOptions options;
    std::string line, host, extra;
  };
  // With the first option true the request line carries the whole URL, otherwise only path and
  // query. Host loses an empty port (h: becomes h) and an IPv6 zone (%25lo), and a non-ASCII name
  // is sent in its xn-- form. A fragment is not sent at all.
  const Case cases[] = {
      {"http://127.0.0.1:9000/extension/register",
       {false, "UA/1.1", ""},
       "POST /extension/register HTTP/1.1",
       "127.0.0.1:9000",
       ""},
      {"http://platform.test:/extension/register",
       {false, "UA/1.1", ""},
       "POST /extension/register HTTP/1.1",
       "platform.test",
       ""},
      {"http://[fe80::1%25lo]:9/x", {false, "UA/1.1", ""}, "POST /x HTTP/1.1", "[fe80::1]:9", ""},
      {"http://b\xc3\xbc"
       "cher.test:1/x",
       {false, "UA/1.1", ""},
       "POST /x HTTP/1.1",
       "xn--bcher-kva.test:1",
       ""},
      {"http://h:1/x?q", {true, "UA/1.1", ""}, "POST http://h:1/x?q HTTP/1.1", "h:1", ""},
      {"http://h:/x", {true, "UA/1.1", ""}, "POST http://h/x HTTP/1.1", "h", ""},
      {"http://h/x#frag", {false, "UA/1.1", ""}, "POST /x HTTP/1.1", "h", ""},
      {"http://h/x",
       {true, "UA/1.1", "Basic cDpx"},
       "POST http://h/x HTTP/1.1",
       "h",
       "Proxy-Authorization: Basic cDpx\r\n"},
  };
  for (const auto& c : cases) {
    auto head = http::client::writeRequestHead(registration(c.url), c.options);
    ASSERT_TRUE(head.ok()) << c.url << ": " << head.error().text;
    std::string tail = kTail;
    // The last two bytes of the tail are the empty line that ends the head, so the extra header
    // goes just before them, after Accept-Encoding.
    tail.insert(tail.size() - 2, c.extra);
    EXPECT_EQ(*head, c.line + "\r\nHost: " + c.host +
                         "\r\nUser-Agent: UA/1.1\r\nContent-Length: 0\r\n" + tail)
        << c.url;
  }
}

// The POST heads above carry Content-Length: 0, while a GET without a body has no such line.
// Setting a-first after A-FIRST replaces the value, since names compare without regard to case.
TEST(RequestHead, GetHasNoLengthAndValuesAreTrimmed) {
  auto r = http::client::newRequest("GET", "http://h/");
  ASSERT_TRUE(r.ok());
  r->setHeader("b-second", " \t two\t ");
  r->setHeader("A-FIRST", "one");
  r->setHeader("a-first", "replaced");
  auto head = http::client::writeRequestHead(*r, {false, "UA/1.1", ""});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head,
            "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1.1\r\nA-First: replaced\r\n"
            "B-Second: two\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(ValidateHeaders, ControlBytesAreRefusedWithTheValueAndTheName) {
  struct Case {
    std::string value;
    std::string error;  // empty: valid
  };
  // Tabs, outer blanks and bytes above 0x7f are valid; other control bytes and DEL are not. The
  // NUL row gives its length, or the string would stop at "a".
  const Case cases[] = {
      {"extension\n.sh",
       R"(invalid header field value "extension\n.sh" for key Tarnweave-Extension-Name)"},
      {"a\rb", R"(invalid header field value "a\rb" for key Tarnweave-Extension-Name)"},
      {std::string("a\0b", 3),
       R"(invalid header field value "a\x00b" for key Tarnweave-Extension-Name)"},
      {"a\x7f", R"(invalid header field value "a\x7f" for key Tarnweave-Extension-Name)"},
      {"tab\tinside", ""},
      {" blanks at the ends ", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    http::client::Request r = registration("http://h/");
    // Replaces the valid value from registration, so this is the one header that can fail.
    // setHeader stores the value as it is; the refusal comes from validateHeaders.
    r.setHeader("TarnWeave-Extension-Name", c.value);
    auto status = http::client::validateHeaders(r.header);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.value;
    } else {
      ASSERT_FALSE(status.ok()) << c.value;
      EXPECT_EQ(status.error().text, c.error);
    }
  }
  http::client::Request r = registration("http://h/");
  r.setHeader("Bad Name", "x");
  auto status = http::client::validateHeaders(r.header);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, R"(invalid header field name "Bad Name")");
}

// The three inputs cover each base64 padding: user:pass is 9 bytes and needs none, user: is 5 and
// takes one =, and the last is 19 and takes two. An empty password still keeps the colon.
TEST(BasicAuthorization, Rfc7617) {
  EXPECT_EQ(http::client::basicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(http::client::basicAuthorization("user", ""), "Basic dXNlcjo=");
  EXPECT_EQ(http::client::basicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace

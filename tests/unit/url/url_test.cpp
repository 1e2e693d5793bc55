/*
 * Checks URL parsing, writing, password hiding, reference resolution and host name conversion,
 * mostly through tables of inputs and expected results. A parse yields either a URL or an error
 * with a text and a code, so each test establishes success before it reads the parts. Several
 * tests write a parsed URL back out, because decoded parts and the written form may differ and
 * both have to hold. The lenient parser is tested last, with authorities that the strict one
 * refuses.
 */
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

// What want means depends on the test: an exact text to compare, or, in the first table below, an
// empty string for input that has to parse.
struct ErrorCase {
  std::string in;
  std::string want;
};

// A text quotes the URL and then the cause. Quoted URLs hide the password and show control bytes
// as visible escapes, which is why the expected texts are raw strings holding a literal \r or
// \x00. The NUL case passes its length, 10, since a plain literal would end at the NUL.
TEST(Parse, ErrorTextsNameTheURLAndTheCause) {
  const ErrorCase cases[] = {
      {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
      {"http://a{b/x", R"(parse "http://a{b/x": invalid character "{" in host name)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:8o/", R"(parse "http://h:8o/": invalid port ":8o" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:/", ""},  // an empty port is fine
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://h%41/",
       R"(parse "http://h%41/": invalid URL escape "%41")"},  // ASCII escaped in a host
      {"http://h%25/", ""},
      {"http://%c3%bc/", ""},  // escapes of non-ASCII bytes may name a host
      {"http://u v@h/", R"(parse "http://u v@h/": invalid userinfo)"},
      {"http://u:p\"@h/", R"(parse "http://u:***@h/": invalid userinfo)"},
      {"http://u:p@a b/", R"(parse "http://u:***@a b/": invalid character " " in host name)"},
      {"http://h/\r\nX: y", R"(parse "http://h/\r\nX: y": invalid control character in URL)"},
      {std::string("http://h/\0", 10),
       R"(parse "http://h/\x00": invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", ""},  // opaque
      {"x/a:b", ""},
      {"a:b", ""},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(u.ok()) << c.in << ": " << u.error().text;
    } else {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().text, c.want);
    }
  }
}

TEST(Parse, ErrorsCarryTheCauseAsACode) {
  using url::UrlError;
  // The codes let a caller tell causes apart without matching the message text.
  const std::pair<std::string, UrlError> cases[] = {
      {"http://a b/x", UrlError::InvalidHostCharacter},
      {"http://h:x/", UrlError::InvalidPort},
      {"http://[::1/x", UrlError::MissingBracket},
      {"http://h/%zz", UrlError::InvalidEscape},
      {"http://u v@h/", UrlError::InvalidUserinfo},
      {"http://h/\r", UrlError::ControlCharacter},
      {":foo", UrlError::MissingScheme},
      {"1a:b", UrlError::ColonInFirstSegment},
  };
  for (const auto& [in, code] : cases) {
    auto u = url::parse(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_TRUE(u.error().is(code)) << in;
  }
  // This code comes from host conversion, not parsing: the byte 0xff can never occur in UTF-8.
  EXPECT_TRUE(url::hostToASCII("\xff.test").error().is(UrlError::InvalidHostName));
}

// The field string is the expected output of string(), which need not equal in. Here path is
// decoded, while query is compared with the raw query.
struct PartsCase {
  std::string in;
  std::string host, hostname, port, path, query, requestURI, string;
};

TEST(Parse, SplitsTheParts) {
  const PartsCase cases[] = {
      {"http://127.0.0.1:9000/extension/register", "127.0.0.1:9000", "127.0.0.1", "9000",
       "/extension/register", "", "/extension/register",
       "http://127.0.0.1:9000/extension/register"},
      {"http://h:/p", "h:", "h", "", "/p", "", "/p", "http://h:/p"},
      {"http://[fe80::1%25eth0]:80/", "[fe80::1%eth0]:80", "fe80::1%eth0", "80", "/", "", "/",
       "http://[fe80::1%25eth0]:80/"},
      {"http://h?q/extension/register", "h", "h", "", "", "q/extension/register",
       "/?q/extension/register", "http://h?q/extension/register"},
      {"http://h/a b", "h", "h", "", "/a b", "", "/a%20b", "http://h/a%20b"},
      {"http://h/a%2fb", "h", "h", "", "/a/b", "", "/a%2fb", "http://h/a%2fb"},
      {"http://http://h:1/x", "http:", "http", "", "//h:1/x", "", "//h:1/x", "http://http://h:1/x"},
      {"http:///foo", "", "", "", "/foo", "", "/foo", "http:///foo"},
      {"http://h/x?", "h", "h", "", "/x", "", "/x?", "http://h/x?"},
      {"http://b\xc3\xbc"
       "cher.test/",
       "b\xc3\xbc"
       "cher.test",
       "b\xc3\xbc"
       "cher.test",
       "", "/", "", "/", "http://b%C3%BCcher.test/"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->requestURI(), c.requestURI) << c.in;
    EXPECT_EQ(u->string(), c.string) << c.in;
  }
}

// A path that starts with "//" is written so that it cannot read back as an authority.
TEST(String, PathWithoutAuthorityStaysAPath) {
  // With neither scheme nor host, a plain "//x/y" would read back with x as the host; the added
  // "/." prevents that.
  url::URL bare;
  bare.path = "//x/y";
  url::URL omitted;
  omitted.scheme = "http";
  // Leaves out the "//" that would introduce an empty host, so the path follows "http:" directly
  // and needs the same "/." guard.
  omitted.omitHost = true;
  omitted.path = "//x";
  // Decoding gives two slashes, then bytes 0x0e and 0xd0. Writing escapes those bytes again in
  // upper case but leaves the second slash plain, so this path needs the guard too.
  auto parsed = url::parse("/%2f%0e\xd0/z");  // the raw byte drops the escaped path form
  ASSERT_TRUE(parsed.ok());
  const std::pair<url::URL, std::string> cases[] = {
      {bare, "/.//x/y"},
      {omitted, "http:/.//x"},
      {*parsed, "/.//%0E%D0/z"},
  };
  for (const auto& [u, written] : cases) {
    EXPECT_EQ(u.string(), written);
    // Reading the output back has to give no host and the same text again, so repeated round trips
    // do not add another "/.".
    auto again = url::parse(u.string());
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(again->host, "") << written;
    EXPECT_EQ(again->string(), written);
  }
}

// Escapes are decoded after the user information is split, so "%40" and "%3A" can put "@" and ":"
// inside a name or password. Writing escapes them again.
TEST(Parse, UserInformation) {
  auto u = url::parse("http://us%40er:p%3Ass@h/");
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "us@er");
  EXPECT_EQ(u->user->password, "p:ss");
  EXPECT_EQ(u->string(), "http://us%40er:p%3Ass@h/");
  EXPECT_EQ(u->redacted(), "http://us%40er:***@h/");

  auto noPassword = url::parse("http://user@h/");
  ASSERT_TRUE(noPassword.ok());
  // Without a password, redacted() adds no ":***", so the output does not suggest that one was
  // given.
  EXPECT_FALSE(noPassword->user->passwordSet);
  EXPECT_EQ(noPassword->redacted(), "http://user@h/");

  // The last "@" ends the user information.
  auto twoAts = url::parse("http://a@b:c@h/");
  ASSERT_TRUE(twoAts.ok());
  EXPECT_EQ(twoAts->user->username, "a@b");
  EXPECT_EQ(twoAts->host, "h");
}

TEST(RedactText, HidesThePasswordOfUnreadableURLs) {
  const ErrorCase cases[] = {
      {"http://u:secret@a b/x", "http://u:***@a b/x"},
      {"http://u:s:t@x@h/x", "http://u:***@h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/p:q@r", "http://h/p:q@r"},  // an "@" in the path is no user information
      {"//u:p@h", "//u:***@h"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::redactText(c.in), c.want) << c.in;
}

struct ResolveCase {
  std::string base, ref, want;
};

// A relative path replaces what follows the base's last slash, then dot segments are removed:
// "../c" on "/a/b" becomes "/a/../c" and then "/c". Surplus ".." segments stop at the root. An
// empty reference keeps the base query, "?y" replaces it, and "/b" keeps the base's user
// information. Absolute references have their dot segments removed as well.
TEST(Resolve, ReferencesAgainstTheRequestURL) {
  const ResolveCase cases[] = {
      {"http://h/a/b", "/c", "http://h/c"},
      {"http://h/a/b", "c", "http://h/a/c"},
      {"http://h/a/b", "../c", "http://h/c"},
      {"http://h/a/b", "../../../c", "http://h/c"},
      {"http://h/a/b", "./", "http://h/a/"},
      {"http://h/a/b?x", "", "http://h/a/b?x"},
      {"http://h/a/b", "?y", "http://h/a/b?y"},
      {"http://h/a", "//other:1/p", "http://other:1/p"},
      {"http://u:p@h/a", "/b", "http://u:p@h/b"},
      {"http://h/a", "https://s/x/./y/../z", "https://s/x/z"},
      {"http://h/a", "/x/%2e%2e/y", "http://h/x/%2e%2e/y"},  // escaped dots are no dot segments
  };
  for (const auto& c : cases) {
    auto base = url::parse(c.base);
    ASSERT_TRUE(base.ok());
    auto resolved = base->parseReference(c.ref);
    ASSERT_TRUE(resolved.ok()) << c.ref;
    EXPECT_EQ(resolved->string(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(HostToASCII, TurnsNamesIntoTheirIDNAForm) {
  EXPECT_EQ(*url::hostToASCII("plain.example"), "plain.example");
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \xbc escape.
  EXPECT_EQ(*url::hostToASCII("b\xc3\xbc"
                              "cher.test"),
            "xn--bcher-kva.test");
  // Upper case is folded first, so both spellings give the same ASCII name.
  EXPECT_EQ(*url::hostToASCII("B\xc3\x9c"
                              "CHER.test"),
            "xn--bcher-kva.test");
  EXPECT_FALSE(url::hostToASCII("\xff\xfe").ok());
}

}  // namespace

namespace {

TEST(ParseLenient, KeepsTheAuthorityAndRefusesControlBytesEverywhere) {
  // Everything between "//" and the next slash becomes the host unchanged: the "@" splits off no
  // user, and spaces and the non-numeric port are accepted. The path is still decoded, turning
  // "%41" into "A".
  auto u = url::parseLenient("dns://a b@c d:x/host:1%41#f");
  ASSERT_TRUE(u.ok()) << u.error().text;
  EXPECT_EQ(u->scheme, "dns");
  EXPECT_EQ(u->host, "a b@c d:x");
  EXPECT_FALSE(u->user.has_value());
  EXPECT_EQ(u->path, "/host:1A");

  // These texts hold the cause alone, without the quoted URL that parse() puts in front. A control
  // byte is refused even in the fragment.
  const ErrorCase failures[] = {
      {"dns:///h#\x01", "invalid control character in URL"},
      {"dns:///%zz#%yy", R"(invalid URL escape "%yy")"},  // the fragment is read first
      {":x", "missing protocol scheme"},
  };
  for (const auto& c : failures) {
    auto failed = url::parseLenient(c.in);
    ASSERT_FALSE(failed.ok()) << c.in;
    EXPECT_EQ(failed.error().text, c.want);
  }
}

}  // namespace

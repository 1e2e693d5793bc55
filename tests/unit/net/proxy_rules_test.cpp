#include "net/proxy_rules.h"

#include <gtest/gtest.h>

namespace {

struct ExemptCase {
  std::string noProxy;
  std::string host;
  std::string port;
  bool exempt;
};

TEST(NoProxy, EveryRuleOfTheList) {
  const ExemptCase cases[] = {
      {"", "example.com", "80", false},
      {"*", "example.com", "80", true},
      {"*", "10.1.2.3", "80", true},
      {" * ", "example.com", "80", true},
      {"a.test, *", "example.com", "80", true},
      // host names: the name and the names below it
      {"example.com", "example.com", "80", true},
      {"example.com", "www.example.com", "80", true},
      {"example.com", "wwwexample.com", "80", false},
      {"example.com", "example.com.evil", "80", false},
      // a leading "." or "*.": only the names below
      {".example.com", "example.com", "80", false},
      {".example.com", "a.b.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"*.example.com", "x.example.com", "80", true},
      // ports
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      // blanks, case and empty entries
      {" ,, EXAMPLE.com ,", "Www.Example.COM", "80", true},
      {"other.test,\texample.com\t", "example.com", "443", true},
      // IP addresses, with and without port
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"10.0.0.1:80", "10.0.0.1", "80", true},
      {"10.0.0.1:80", "10.0.0.1", "81", false},
      {"fd00::1", "fd00::1", "80", true},
      {"[fd00::1]:80", "fd00::1", "80", true},
      {"[fd00::1]:80", "fd00::1", "81", false},
      {"fd00::1", "fd00:0:0::1", "80", true},
      // CIDR ranges
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"fd00::/8", "fd12::5", "80", true},
      {"fd00::/8", "fe80::1", "80", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", "80", true},
      // IP and CIDR entries apply only to IP targets, names only to names
      {"10.0.0.0/8", "10.example.com", "80", false},
      {"10.0.0.1", "10.0.0.1.example", "80", false},
      {"0.0.1", "10.0.0.1", "80", false},
      // IDNA: a name entry in Unicode matches the ASCII form of the target
      {"b\xc3\xbc"
       "cher.test",
       "xn--bcher-kva.test", "80", true},
  };
  for (const auto& c : cases) {
    auto rules = net::NoProxyRules::parse(c.noProxy);
    EXPECT_EQ(rules.exempts(c.host, c.port), c.exempt)
        << "NO_PROXY=" << c.noProxy << " target " << c.host << ":" << c.port;
  }
}

struct ValueCase {
  std::string value;
  bool readable;
  std::string scheme, hostPort, text;
};

TEST(ProxyValue, WithAndWithoutScheme) {
  const ValueCase cases[] = {
      {"http://proxy:3128", true, "http", "proxy:3128", "http://proxy:3128"},
      {"proxy:3128", true, "http", "proxy:3128", "http://proxy:3128"},
      {"proxy", true, "http", "proxy:80", "http://proxy"},
      {"https://proxy", true, "https", "proxy:443", "https://proxy"},
      {"socks5://proxy", true, "socks5", "proxy:1080", "socks5://proxy"},
      {"[::1]:3128", true, "http", "[::1]:3128", "http://[::1]:3128"},
      {"u:p@proxy:1", true, "http", "proxy:1", "http://u:***@proxy:1"},
      {"", false, "", "", ""},
      {"a b:1", false, "", "", ""},
      {"/path/only", false, "", "", ""},
      {"http://bad:port", false, "", "", ""},
      {"ftp://proxy:21", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto proxy = net::parseProxyValue(c.value);
    ASSERT_EQ(proxy.has_value(), c.readable) << c.value;
    if (!proxy) continue;
    EXPECT_EQ(proxy->scheme, c.scheme) << c.value;
    EXPECT_EQ(proxy->hostPort, c.hostPort) << c.value;
    EXPECT_EQ(proxy->text, c.text) << c.value;
  }
  auto withUser = net::parseProxyValue("http://us%40er:pa%3Ass@p:1");
  ASSERT_TRUE(withUser);
  EXPECT_TRUE(withUser->hasUser);
  EXPECT_EQ(withUser->user, "us@er");
  EXPECT_EQ(withUser->password, "pa:ss");
}

struct SelectCase {
  net::ProxyEnvironment env;
  std::string scheme, target;
  std::string want;  // the proxy's host:port, "" for none, or "error"
};

TEST(SelectProxy, SchemesLoopbackExemptionsAndCgi) {
  const SelectCase cases[] = {
      {{"hp:1", "", "", false}, "http", "platform.test:80", "hp:1"},
      {{"hp:1", "", "", false}, "https", "platform.test:443", ""},
      {{"", "sp:2", "", false}, "https", "collector:11800", "sp:2"},
      {{"", "sp:2", "", false}, "http", "platform.test:80", ""},
      {{"hp:1", "", "", false}, "http", "localhost:80", ""},
      {{"hp:1", "", "", false}, "http", "LocalHost:80", ""},
      {{"hp:1", "", "", false}, "http", "127.0.0.1:9000", ""},
      {{"hp:1", "", "", false}, "http", "127.9.9.9:9000", ""},
      {{"hp:1", "", "", false}, "http", "[::1]:9000", ""},
      {{"hp:1", "", "", false}, "http", "10.0.0.1:9000", "hp:1"},
      {{"hp:1", "", "platform.test", false}, "http", "platform.test:80", ""},
      {{"a b:1", "", "", false}, "http", "platform.test:80", ""},  // unreadable: ignored
      // CGI: a present HTTP proxy value refuses every http request, loopback included
      {{"hp:1", "", "", true}, "http", "127.0.0.1:80", "error"},
      {{"hp:1", "", "*", true}, "http", "platform.test:80", "error"},
      {{"", "sp:2", "", true}, "https", "collector:11800", "sp:2"},
      {{"", "", "", true}, "http", "platform.test:80", ""},
  };
  for (const auto& c : cases) {
    auto settings = net::ProxySettings::from(c.env);
    auto proxy = net::selectProxy(settings, c.scheme, c.target);
    std::string label = c.scheme + "://" + c.target + " HTTP_PROXY=" + c.env.httpProxy;
    if (c.want == "error") {
      ASSERT_FALSE(proxy.ok()) << label;
      EXPECT_EQ(proxy.error().text,
                "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org");
      continue;
    }
    ASSERT_TRUE(proxy.ok()) << label;
    EXPECT_EQ(proxy->has_value() ? (*proxy)->hostPort : "", c.want) << label;
  }
}

}  // namespace

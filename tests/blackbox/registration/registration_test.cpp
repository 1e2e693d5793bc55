// The registration request as the platform (or a proxy) receives it, and what the process prints
// and how it ends for every kind of platform address and answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_platform.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kSetHeaders =
    "Content-Type: application/json\r\n"
    "Tarnweave-Extension-Address: 127.0.0.1:8081\r\n"
    "Tarnweave-Extension-Name: extension_1.sh\r\n";

std::string registration(const std::string& target, const std::string& host,
                         const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: TarnWeave-Extension/1.1\r\nContent-Length: 0\r\n" + extra + kSetHeaders +
         "Accept-Encoding: gzip\r\n\r\n";
}

std::string failureLines(const std::string& step, const std::string& error) {
  return "failed to " + step + " register request, error: " + error +
         "\n failed to register extension, error: " + error + " \n";
}

std::unique_ptr<bb::Process> start(const std::string& apiAddress, bb::Env env = {}) {
  env["EXTENSION_API_ADDR"] = apiAddress;
  return bb::Process::start(EXTENSION_BINARY, env);
}

// Waits for the process to end with status 0 and gives its stdout.
std::string exitedCleanly(bb::Process& p, std::chrono::milliseconds within = 10s) {
  auto status = p.wait(within);
  EXPECT_TRUE(status.has_value()) << "still running; stdout: " << p.out();
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  return p.out();
}

// The platform got `want` and the process keeps running with nothing printed.
void expectRegistered(bb::FakePlatform& platform, bb::Process& p, const std::string& want) {
  ASSERT_TRUE(platform.waitForRequests(1)) << p.out();
  EXPECT_EQ(platform.requests()[0], want);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.out(), "");
}

std::string answer(int status, const std::string& headers = "", const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `text` with every `mark` replaced by `value`.
std::string replaced(std::string text, const std::string& mark, const std::string& value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), value);
  return text;
}

// Each address (and proxy setting) and the exact request bytes it sends. Two listeners run for
// every case, the platform and a proxy; the one that should get nothing must see no connection.
// "{platform}" stands for the platform's host:port, "{port}" for its port, "{proxy}" for the
// proxy's host:port.
TEST(Registration, AddressGivesTheseExactRequestBytes) {
  struct Case {
    std::string what;
    std::string address;  // EXTENSION_API_ADDR
    bb::Env env = {};
    std::string want;
    bool viaProxy = false;                   // the request goes to the proxy, not the platform
    std::string platformBind = "127.0.0.1";  // where the platform listens
    int platformPort = 0;                    // 0: a free port
  };
  const std::string viaProxyAuth =
      "POST http://platform.test:9000/extension/register HTTP/1.1\r\n"
      "Host: platform.test:9000\r\n"
      "User-Agent: TarnWeave-Extension/1.1\r\n"
      "Content-Length: 0\r\n" +
      kSetHeaders +
      "Accept-Encoding: gzip\r\n"
      "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n";
  const bb::Env httpProxy = {{"HTTP_PROXY", "{proxy}"}};
  const std::string basicAuth = "Authorization: Basic dXNlcjpwYXNz\r\n";
  const Case cases[] = {
      {.what = "an IPv4 address and port",
       .address = "{platform}",
       .want = registration("/extension/register", "{platform}")},
      {.what = "a host name with a path of its own",
       .address = "localhost:{port}/platform/v1",
       .want = registration("/platform/v1/extension/register", "localhost:{port}")},
      {.what = "an IPv6 address in brackets",
       .address = "{platform}",
       .want = registration("/extension/register", "{platform}"),
       .platformBind = "::1"},
      {.what = "user information becomes Basic authorization",
       .address = "user:pass@{platform}",
       .want = registration("/extension/register", "{platform}", basicAuth)},
      {.what = "no proxy for a loopback platform",
       .address = "{platform}",
       .env = httpProxy,
       .want = registration("/extension/register", "{platform}")},
      {.what = "the proxy receives the absolute URL",
       .address = "platform.test:9000",
       .env = {{"http_proxy", "http://pu:pp@{proxy}"}},
       .want = viaProxyAuth,
       .viaProxy = true},
      {.what = "a trailing colon drops the empty port",
       .address = "platform.test:",
       .env = httpProxy,
       .want = registration("http://platform.test/extension/register", "platform.test"),
       .viaProxy = true},
      {.what = "a non-ASCII host goes out in its ASCII form",
       .address = "B\xc3\xbc"
                  "cher.test:9000",
       .env = httpProxy,
       .want = registration("http://xn--bcher-kva.test:9000/extension/register",
                            "xn--bcher-kva.test:9000"),
       .viaProxy = true},
      {.what = "an address with its own scheme names a host called http",
       .address = "http://platform.test:9000",
       .env = httpProxy,
       .want = registration("http://http//platform.test:9000/extension/register", "http"),
       .viaProxy = true},
      // An empty port is dropped only from the Host line.
      {.what = "an empty port",
       .address = "127.0.0.3:",
       .want = registration("/extension/register", "127.0.0.3"),
       .platformBind = "127.0.0.3",
       .platformPort = 80},
      {.what = "an empty port with user information",
       .address = "user:pass@127.0.0.3:",
       .want = registration("/extension/register", "127.0.0.3", basicAuth),
       .platformBind = "127.0.0.3",
       .platformPort = 80},
      {.what = "an empty port and a path",
       .address = "127.0.0.3:/base",
       .want = registration("/base/extension/register", "127.0.0.3"),
       .platformBind = "127.0.0.3",
       .platformPort = 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bb::FakePlatform platform(nullptr, c.platformBind, c.platformPort);
    bb::FakePlatform proxy;
    auto fill = [&](const std::string& text) {
      std::string out = replaced(text, "{platform}", platform.address());
      out = replaced(out, "{port}", std::to_string(platform.port()));
      return replaced(out, "{proxy}", proxy.address());
    };
    bb::Env env;
    for (const auto& [name, value] : c.env) env[name] = fill(value);
    auto p = start(fill(c.address), env);
    expectRegistered(c.viaProxy ? proxy : platform, *p, fill(c.want));
    EXPECT_EQ((c.viaProxy ? platform : proxy).connections(), 0);
    p->signal(SIGKILL);
  }
}

TEST(Registration, AnyAnswerStatusCountsAsSuccess) {
  for (int status : {404, 500, 204, 307}) {
    bb::FakePlatform platform(
        [status](int, const std::string&) { return answer(status, "", "not here"); });
    auto p = start(platform.address());
    expectRegistered(platform, *p, registration("/extension/register", platform.address()));
    p->signal(SIGKILL);
  }
}

TEST(Registration, UnsetOrEmptyAddressFailsAtOnce) {
  const std::string want =
      " failed to register extension, error: failed to get extension api addr \n";
  {
    auto p = bb::Process::start(EXTENSION_BINARY, {});
    EXPECT_EQ(exitedCleanly(*p), want);
  }
  {
    auto p = start("");
    EXPECT_EQ(exitedCleanly(*p), want);
  }
}

TEST(Registration, ConnectionRefused) {
  // A port that nothing listens on: take a free one and close it again.
  int port;
  {
    bb::FakePlatform gone;
    port = gone.port();
  }
  auto p = start("127.0.0.1:" + std::to_string(port));
  std::string url = "\"http://127.0.0.1:" + std::to_string(port) + "/extension/register\"";
  EXPECT_EQ(exitedCleanly(*p),
            failureLines("send", "Post " + url + ": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused"));
}

TEST(Registration, PasswordIsHiddenInErrorTexts) {
  int port;
  {
    bb::FakePlatform gone;
    port = gone.port();
  }
  auto p = start("user:secret@127.0.0.1:" + std::to_string(port));
  std::string out = exitedCleanly(*p);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("\"http://user:***@127.0.0.1:"), std::string::npos) << out;
}

TEST(Registration, UnreadableAddressesEndInTheBuildLine) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"a b:80", R"(parse "http://a b:80/extension/register": invalid character " " in host name)"},
      {"127.0.0.1:x",
       R"(parse "http://127.0.0.1:x/extension/register": invalid port ":x" after host)"},
      {"[::1:80", R"(parse "http://[::1:80/extension/register": missing ']' in host)"},
      {"host/%zz", R"(parse "http://host/%zz/extension/register": invalid URL escape "%zz")"},
      {"u:p w@host", R"(parse "http://u:***@host/extension/register": invalid userinfo)"},
      {"host\r\nX-Injected: 1",
       R"(parse "http://host\r\nX-Injected: 1/extension/register": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto p = start(c.address);
    EXPECT_EQ(exitedCleanly(*p), failureLines("build", c.error)) << c.address;
  }
}

TEST(Registration, HugeAddressEndsInAnErrorLine) {
  auto p = start(std::string(100000, 'a') + " b");
  std::string out = exitedCleanly(*p);
  EXPECT_EQ(out.rfind("failed to build register request, error: parse \"http://aaaa", 0), 0u);
  EXPECT_NE(out.find("invalid character \" \" in host name\n failed to register extension"),
            std::string::npos);
}

TEST(Registration, AddressStartingWithASlashHasNoHost) {
  auto p = start("/platform");
  EXPECT_EQ(
      exitedCleanly(*p),
      failureLines("send",
                   R"(Post "http:///platform/extension/register": http: no Host in request URL)"));
}

TEST(Registration, PlatformThatNeverAnswersCostsFiveSeconds) {
  bb::FakePlatform platform([](int, const std::string&) { return std::string(); });
  auto begin = std::chrono::steady_clock::now();
  auto p = start(platform.address());
  std::string out = exitedCleanly(*p, 15s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(out, failureLines("send", "Post \"http://" + platform.address() +
                                          "/extension/register\": context deadline exceeded "
                                          "(Client.Timeout exceeded while awaiting headers)"));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
}

TEST(Registration, SeeOtherBecomesGetWithTheHeadersAndAReferer) {
  bb::FakePlatform platform([](int index, const std::string&) {
    return index == 0 ? answer(303, "Location: /elsewhere?x=1\r\n", "moved") : answer(200);
  });
  auto p = start("user:pw@" + platform.address());
  ASSERT_TRUE(platform.waitForRequests(2)) << p->out();
  std::string host = platform.address();
  EXPECT_EQ(platform.requests()[1], "GET /elsewhere?x=1 HTTP/1.1\r\nHost: " + host +
                                        "\r\nUser-Agent: TarnWeave-Extension/1.1\r\n"
                                        "Authorization: Basic dXNlcjpwdw==\r\n"
                                        "Content-Type: application/json\r\n"
                                        "Referer: http://" +
                                        host +
                                        "/extension/register\r\n"
                                        "Tarnweave-Extension-Address: 127.0.0.1:8081\r\n"
                                        "Tarnweave-Extension-Name: extension_1.sh\r\n"
                                        "Accept-Encoding: gzip\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(p->out(), "");
  // The drained redirect answer left its connection reusable.
  EXPECT_EQ(platform.connections(), 1);
}

TEST(Registration, TemporaryRedirectKeepsThePost) {
  bb::FakePlatform platform([](int index, const std::string&) {
    return index == 0 ? answer(307, "Location: /again\r\n") : answer(200);
  });
  auto p = start(platform.address());
  ASSERT_TRUE(platform.waitForRequests(2)) << p->out();
  EXPECT_EQ(platform.requests()[1],
            "POST /again HTTP/1.1\r\nHost: " + platform.address() +
                "\r\nUser-Agent: TarnWeave-Extension/1.1\r\nContent-Length: 0\r\n"
                "Content-Type: application/json\r\n"
                "Referer: http://" +
                platform.address() +
                "/extension/register\r\n"
                "Tarnweave-Extension-Address: 127.0.0.1:8081\r\n"
                "Tarnweave-Extension-Name: extension_1.sh\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
}

TEST(Registration, KeptConnectionClosedUnansweredIsTriedOnceMoreOnAFreshOne) {
  bb::FakePlatform platform([](int index, const std::string&) {
    if (index == 0) return answer(303, "Location: /again\r\n");
    return index == 1 ? bb::FakePlatform::hangUp() : answer(200);
  });
  auto p = start(platform.address());
  ASSERT_TRUE(platform.waitForRequests(3)) << p->out();
  EXPECT_EQ(platform.requests()[1], platform.requests()[2]);
  EXPECT_EQ(platform.connections(), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(p->out(), "");
}

TEST(Registration, TenRedirectsInARowFail) {
  bb::FakePlatform platform([](int index, const std::string&) {
    return answer(302, "Location: /hop" + std::to_string(index + 1) + "\r\n");
  });
  auto p = start(platform.address());
  EXPECT_EQ(exitedCleanly(*p), failureLines("send", "Post \"/hop10\": stopped after 10 redirects"));
  EXPECT_EQ(platform.requests().size(), 10u);
}

TEST(Registration, BrokenAnswersEndInAnErrorLine) {
  struct Case {
    std::string answer;
    std::string cause;
  };
  const Case cases[] = {
      {answer(302), "302 response missing Location header"},
      {answer(301, "Location: http://a b/\r\n"),
       R"(failed to parse Location header "http://a b/": parse "http://a b/": invalid character " " in host name)"},
      {"garbage\r\n\r\n", R"(malformed HTTP response "garbage")"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", R"(malformed HTTP status code "2x0")"},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(2 << 20, 'a'),
       "server response headers exceeded 1048576 bytes; aborted"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got "2")"},
  };
  for (const auto& c : cases) {
    bb::FakePlatform platform([&](int, const std::string&) { return c.answer; });
    auto p = start(platform.address());
    EXPECT_EQ(exitedCleanly(*p), failureLines("send", "Post \"http://" + platform.address() +
                                                          "/extension/register\": " + c.cause));
  }
}

TEST(Registration, EmptyPortStaysInTheErrorTextsURL) {
  struct Case {
    std::string address, url;
  };
  const Case cases[] = {
      {"127.0.0.9:", "http://127.0.0.9:/extension/register"},
      {"user:secret@127.0.0.9:", "http://user:***@127.0.0.9:/extension/register"},
      {"127.0.0.9:/base", "http://127.0.0.9:/base/extension/register"},
  };
  for (const auto& c : cases) {
    auto p = start(c.address);
    EXPECT_EQ(exitedCleanly(*p),
              failureLines("send", "Post \"" + c.url +
                                       "\": dial tcp 127.0.0.9:80: connect: connection refused"))
        << c.address;
  }
}

TEST(Registration, RefererAfterARedirectKeepsTheEmptyPort) {
  bb::FakePlatform platform(
      [](int index, const std::string&) {
        return index == 0 ? answer(303, "Location: /elsewhere\r\n") : answer(200);
      },
      "127.0.0.3", 80);
  auto p = start("127.0.0.3:");
  ASSERT_TRUE(platform.waitForRequests(2)) << p->out();
  EXPECT_EQ(platform.requests()[1],
            "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.3\r\n"
            "User-Agent: TarnWeave-Extension/1.1\r\n"
            "Content-Type: application/json\r\n"
            "Referer: http://127.0.0.3:/extension/register\r\n"
            "Tarnweave-Extension-Address: 127.0.0.1:8081\r\n"
            "Tarnweave-Extension-Name: extension_1.sh\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p->out(), "");
}

TEST(Registration, NoProxyExemptsTheHost) {
  bb::FakePlatform proxy;
  auto p = start("platform.test:9000", {{"HTTP_PROXY", proxy.address()},
                                        {"NO_PROXY", "other.test,, Platform.TEST:9000 "}});
  // Not via the proxy: the lookup of the made-up name fails.
  std::string out = exitedCleanly(*p);
  EXPECT_NE(out.find("dial tcp: lookup platform.test: "), std::string::npos) << out;
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(Registration, ProxyRefusedInACgiEnvironment) {
  bb::FakePlatform proxy;
  bb::FakePlatform platform;
  auto p = start(platform.address(), {{"HTTP_PROXY", proxy.address()}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(exitedCleanly(*p),
            failureLines("send", "Post \"http://" + platform.address() +
                                     "/extension/register\": refusing to use HTTP_PROXY value in "
                                     "CGI environment; see https://httpoxy.org"));
  EXPECT_EQ(proxy.connections() + platform.connections(), 0);
}

TEST(Registration, ConnectionOutlivesTheCall) {
  // An unread answer body holds the connection until the 5 seconds run out; an answer without
  // one leaves the connection idle, for up to 90 seconds.
  bb::FakePlatform withBody([](int, const std::string&) { return answer(200, "", "hello"); });
  bb::FakePlatform withoutBody;
  auto a = start(withBody.address());
  auto b = start(withoutBody.address());
  ASSERT_TRUE(withBody.waitForRequests(1));
  ASSERT_TRUE(withoutBody.waitForRequests(1));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(withBody.closedByPeer(), 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(withBody.closedByPeer(), 1);
  EXPECT_EQ(withoutBody.closedByPeer(), 0);
  EXPECT_TRUE(a->running());
  EXPECT_TRUE(b->running());
}

// A SOCKS5 proxy without authentication that records the target asked for and then plays the
// platform on the tunnel: it keeps the request's bytes and answers 200.
class FakeSocksProxy {
 public:
  FakeSocksProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSocksProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    finish();
  }
  // Waits until the one tunnel has been served; then `target` and `request` hold what came.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string target;   // the CONNECT request's address bytes: type, address, port
  std::string request;  // what came through the tunnel

 private:
  static bool readExactly(int c, std::string& out, size_t n) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(c, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    if (readExactly(c, buf, 2) && readExactly(c, buf, static_cast<unsigned char>(buf[1]))) {
      send(c, "\x05\x00", 2, MSG_NOSIGNAL);
      std::string head, rest;
      if (readExactly(c, head, 5)) {
        size_t more = head[3] == 3   ? static_cast<unsigned char>(head[4]) + 2
                      : head[3] == 1 ? 5
                                     : 17;
        readExactly(c, rest, more);
        target = head.substr(3) + rest;
        send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10, MSG_NOSIGNAL);
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = recv(c, chunk, sizeof chunk, 0);
          if (r <= 0) break;
          request.append(chunk, static_cast<size_t>(r));
        }
        std::string ok = bb::FakePlatform::okAnswer();
        send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      }
    }
    std::this_thread::sleep_for(500ms);
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Registration, ThroughASocks5Proxy) {
  FakeSocksProxy proxy;
  auto p = start("platform.test:9000", {{"HTTP_PROXY", "socks5://" + proxy.address()}});
  proxy.finish();
  EXPECT_TRUE(p->running()) << p->out();
  EXPECT_EQ(p->out(), "");
  EXPECT_EQ(proxy.target, std::string("\x03\x0dplatform.test\x23\x28", 17));
  EXPECT_EQ(proxy.request, registration("/extension/register", "platform.test:9000"));
}

}  // namespace

// The extension under test with its tracing agent pointed at a collector: a platform stand-in
// that answers every registration, the binary started with an exact environment, a keep-alive
// connection for sending invoke notifications, and readers of the agent's stderr lines.
// Header-only, so that any black-box folder can use it without further build rules.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/invoke_endpoint.h"
#include "support/process.h"
#include "support/tcp.h"

namespace bb {

inline constexpr int kInvokePort = kPort;
inline const std::string kInvokeJson = R"({"traceId":"t1","invokedFunctionUrn":"urn:1"})";
inline const std::string kInvokeOk = "succeed to get invoke request";

// One invoke notification; `headers` are whole header lines, each ending in CR LF.
struct Notification {
  std::string host = "127.0.0.1:8081";
  std::string headers;
  std::string body = kInvokeJson;
  std::string target = "/extension/invoke";
  std::string method = "POST";

  std::string bytes() const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// A notification that names `host` (so its "url" tag tells it apart), with extra header lines.
inline Notification notificationFrom(const std::string& host, const std::string& headers = "") {
  Notification n;
  n.host = host;
  n.headers = headers;
  return n;
}

// The handler's answer to a well-formed notification.
inline void expectInvokeOk(const std::optional<Response>& answer) {
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->body, kInvokeOk);
}

class TracedExtension {
 public:
  // Starts the binary with the platform stand-in, `collectorAddress` as the collector, and
  // `extra` on top; waits until the endpoint listens. Null when it does not start.
  static std::unique_ptr<TracedExtension> start(const std::string& collectorAddress,
                                                const Env& extra = {}) {
    std::unique_ptr<TracedExtension> ext(new TracedExtension());
    Env env = {{"EXTENSION_API_ADDR", ext->platform_.address()},
               {"SW_AGENT_COLLECTOR_BACKEND_SERVICES", collectorAddress}};
    for (const auto& [key, value] : extra) env[key] = value;
    ext->process_ = Process::start(extensionBinary(), env);
    if (!ext->process_ || !waitForPort(kInvokePort)) return nullptr;
    return ext;
  }

  Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }

  // Sends one notification on the kept connection (opened anew when the server closed it) and
  // reads its answer.
  std::optional<Response> invoke(const Notification& n = {}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!client_) client_ = TcpClient::connect(kInvokePort);
      if (!client_) return std::nullopt;
      if (client_->send(n.bytes())) {
        if (auto answer = client_->readResponse()) return answer;
      }
      client_.reset();
    }
    return std::nullopt;
  }

 private:
  TracedExtension() = default;
  FakePlatform platform_{[](int, const std::string&) { return FakePlatform::okAnswer(); }};
  std::unique_ptr<Process> process_;
  std::optional<TcpClient> client_;
};

// Holds 127.0.0.1:8081 listening, so that the extension cannot serve there. -1 on failure.
inline int occupyInvokePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kInvokePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The messages of the tracing agent's lines on stderr: each line is the agent tag, directly the
// local date and time, a space and the message. A line of another form is returned whole,
// prefixed with "UNEXPECTED: ", so that a comparison shows it.
inline std::vector<std::string> agentMessages(const std::string& err) {
  static const std::regex line(R"(tarnagent-gRPC\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    out.push_back(std::regex_match(text, m, line) ? m[1].str() : "UNEXPECTED: " + text);
  }
  if (!err.empty() && err.back() != '\n') out.push_back("UNEXPECTED: no line end at the end");
  return out;
}

// How many agent messages begin with `prefix`.
inline size_t countMessages(const std::string& err, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& message : agentMessages(err)) n += message.rfind(prefix, 0) == 0;
  return n;
}

// Standard Base64 with padding, for building "sw8" headers.
inline std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The eight fields of an "sw8" header, as a caller would send them.
struct Sw8 {
  std::string sample = "1";
  std::string traceId = "caller-trace-1";
  std::string parentSegment = "caller-segment-1";
  std::string parentSpan = "3";
  std::string parentService = "caller-service";
  std::string parentInstance = "caller-instance";
  std::string parentEndpoint = "/caller/endpoint";
  std::string address = "127.0.0.1:8081";

  // The header value, each text field in Base64.
  std::string value() const {
    return sample + "-" + base64(traceId) + "-" + base64(parentSegment) + "-" + parentSpan + "-" +
           base64(parentService) + "-" + base64(parentInstance) + "-" + base64(parentEndpoint) +
           "-" + base64(address);
  }
  std::string headerLine() const { return "sw8: " + value() + "\r\n"; }
};

// Waits until at least `count` agent messages on the process's stderr begin with `prefix`.
inline bool waitForMessages(Process& process, const std::string& prefix, size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (countMessages(process.err(), prefix) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace bb

// A stdout pipe whose reader stops: the notifications that print wait, everything else on the
// endpoint goes on, and once the reader drains every held notification completes, in order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/process.h"
#include "support/tcp.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPort = 8081;
// Larger than the pipe's room, so the first notification already fills it.
constexpr size_t kUrnBytes = 20000;

// The extension with its stdout on a pipe that only the test reads.
class StalledStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    readEnd_ = fds[0];
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::string api = "EXTENSION_API_ADDR=" + platform_.address();
      char* env[] = {api.data(), nullptr};
      char* argv[] = {const_cast<char*>(EXTENSION_BINARY), nullptr};
      ::execve(EXTENSION_BINARY, argv, env);
      ::_exit(127);
    }
    ::close(fds[1]);
    ASSERT_TRUE(bb::waitForPort(kPort)) << "endpoint never listened";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) ::close(readEnd_);
  }

  // Reads the pipe until it holds `size` bytes or `timeout` passes.
  std::string readStdout(size_t size, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{readEnd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ssize_t n = ::read(readEnd_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, size_t(n));
    }
    return out;
  }

  bb::FakePlatform platform_{[](int, const std::string&) { return bb::FakePlatform::okAnswer(); }};
  int readEnd_ = -1;
  pid_t pid_ = -1;
};

std::string invoke(const std::string& body) {
  return "POST /extension/invoke HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";
}

TEST_F(StalledStdout, OnlyPrintingWaitsAndEveryHeldNotificationCompletesInOrder) {
  // The registration's line (if any) reaches the pipe first; the test reads from a clean start.
  readStdout(1 << 20, 300ms);

  std::vector<bb::TcpClient> held;
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    std::string trace = "trace-" + std::to_string(i);
    std::string urn = "urn:" + std::to_string(i) + ":" + std::string(kUrnBytes, char('a' + i));
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(
        invoke(R"({"traceId":")" + trace + R"(","invokedFunctionUrn":")" + urn + R"("})")));
    expected += " invoke request traceID --  " + trace + "\n invoke request URN --  " + urn + "\n";
    held.push_back(std::move(*client));
    std::this_thread::sleep_for(50ms);  // the notifications reach stdout in this order
  }
  // None can finish its printing, so none is answered.
  EXPECT_EQ(held.back().readFor(200ms), "");

  // The rest of the endpoint answers at once: a 404, a debug page, a redirect.
  const std::pair<std::string, std::string> others[] = {
      {"/nowhere", "HTTP/1.1 404 Not Found"},
      {"/debug/requests", "HTTP/1.1 200 OK"},
      {"/extension//invoke", "HTTP/1.1 301 Moved Permanently"}};
  for (const auto& [path, status] : others) {
    auto client = bb::TcpClient::connect(kPort);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(get(path)));
    auto answer = client->readResponse(1s);
    ASSERT_TRUE(answer) << path << " was not answered while stdout is stalled";
    EXPECT_EQ(answer->statusLine, status) << path;
  }

  // The reader drains: every text arrives whole and in order, and every notification is answered.
  EXPECT_EQ(readStdout(expected.size(), 10s), expected);
  for (auto& client : held) {
    auto answer = client.readResponse(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, "succeed to get invoke request");
  }
}

}  // namespace

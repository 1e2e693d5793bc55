// A stand-in for the platform's extension interface: accepts the extension's registration on a
// loopback port, prints it, and then sends an invoke notification now and then, so that a
// newcomer sees the whole road: registration, notifications, answers, and (with a collector
// running) the reported segments.
//   platform-standin [--port N] [--every SECONDS]   (0: never notify)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/fake_platform.h"
#include "support/tcp.h"

int main(int argc, char** argv) {
  int port = 9001;
  int every = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--every") == 0) every = std::atoi(argv[i + 1]);
  }
  bb::FakePlatform platform(
      [](int, const std::string& request) {
        std::printf("platform: registration received:\n%s\n", request.c_str());
        std::fflush(stdout);
        return bb::FakePlatform::okAnswer();
      },
      "127.0.0.1", port);
  std::printf("platform: listening on %s\n", platform.address().c_str());
  std::fflush(stdout);
  // With --every 0 it only takes the registration (the load benchmark's stand-in).
  while (every <= 0) std::this_thread::sleep_for(std::chrono::hours(1));
  for (int n = 1;; ++n) {
    std::this_thread::sleep_for(std::chrono::seconds(every));
    auto client = bb::TcpClient::connect(8081);
    if (!client) continue;
    std::string body = "{\"traceId\":\"trace-" + std::to_string(n) +
                       "\",\"invokedFunctionUrn\":\"urn:tarnweave:function:demo\"}";
    client->send(
        "POST /extension/invoke HTTP/1.1\r\nHost: 127.0.0.1:8081\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    auto answer = client->readResponse();
    std::printf("platform: notification %d answered: %s\n", n,
                answer ? answer->statusLine.c_str() : "(no answer)");
    std::fflush(stdout);
  }
}

// test-collector [--port N]: a stand-in SkyWalking collector that prints one line for every
// message it receives, so that the segments, properties and keep-alives of the extension show.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "test_collector.h"

int main(int argc, char** argv) {
  int port = 11800;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto collector = collector::TestCollector::start(port);
  if (!collector) {
    std::fprintf(stderr, "test-collector: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  static std::mutex printMu;
  collector->setPrinter([](const std::string& line) {
    std::lock_guard lock(printMu);
    std::cout << line << std::endl;
  });
  std::cout << "test-collector listening on " << collector->address() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  collector->stop();
  return 0;
}

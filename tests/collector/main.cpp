// test-collector [--port N] [--count-file PATH]: a stand-in SkyWalking collector that prints one
// line for every message it receives, so that the segments, properties and keep-alives of the
// extension show. With --count-file it is a quiet sink for load tests instead: it keeps nothing
// and writes the number of segments received so far to PATH ten times a second.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "test_collector.h"

int main(int argc, char** argv) {
  int port = 11800;
  std::string countFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--count-file") == 0 && i + 1 < argc) {
      countFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--count-file PATH]\n", argv[0]);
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
  std::cout << "test-collector listening on " << collector->address() << std::endl;
  std::atomic<bool> done{false};
  std::thread counter;
  if (!countFile.empty()) {
    collector->setKeepMessages(false);
    counter = std::thread([&] {
      while (!done) {
        std::string tmp = countFile + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
          std::fprintf(f, "%llu\n", static_cast<unsigned long long>(collector->segmentsReceived()));
          std::fclose(f);
          std::rename(tmp.c_str(), countFile.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  } else {
    static std::mutex printMu;
    collector->setPrinter([](const std::string& line) {
      std::lock_guard lock(printMu);
      std::cout << line << std::endl;
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  done = true;
  if (counter.joinable()) counter.join();
  collector->stop();
  return 0;
}

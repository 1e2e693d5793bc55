#include "base/output_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// One text: "<thread>.<index>:" then a run of one letter, then a line end, so that a split or
// mixed text shows in the letters.
std::string text(int thread, int index, size_t size) {
  std::string head = std::to_string(thread) + "." + std::to_string(index) + ":";
  return head + std::string(size, char('a' + (thread + index) % 26)) + "\n";
}

// Texts of every size, from small ones to many times the pipe's atomic size, written by several
// threads while the reader pauses now and then: each arrives whole, and each thread's in order.
TEST(OutputStream, ConcurrentTextsToAPipeArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr int kThreads = 6, kTexts = 40;
  const size_t sizes[] = {10, 300, 4000, 5000, 70000, 200000};
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTexts; ++i) total += text(t, i, sizes[(t + i) % 6]).size();

  std::string got;
  std::thread reader([&] {
    char chunk[8192];
    for (int i = 0; got.size() < total; ++i) {
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, size_t(n));
    }
  });
  // Like the process's own streams, this one lives on with its writer thread.
  auto* stream = new base::OutputStream(fds[1]);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        std::string one = text(t, i, sizes[(t + i) % 6]);
        if (i % 2) {  // every other text is awaited, the way a task awaits its printing
          std::atomic<bool> done{false};
          if (!stream->write(one, [&] { done = true; }))
            while (!done) std::this_thread::yield();
        } else {
          stream->write(one, nullptr);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stream->drain();
  reader.join();

  ASSERT_EQ(got.size(), total);
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  while (at < got.size()) {
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(at, end + 1 - at);
    int t = std::stoi(line);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    int i = next[t]++;
    ASSERT_EQ(line, text(t, i, sizes[(t + i) % 6])) << "text " << t << "." << i;
    at = end + 1;
  }
  ::close(fds[0]);
}

}  // namespace

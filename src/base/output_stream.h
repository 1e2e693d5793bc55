// One of the process's output streams (stdout or stderr), written by every thread.
//
// What it relies on: a write of at most PIPE_BUF bytes to a pipe is atomic (all of it or, when
// the pipe has no room and the description is non-blocking, none of it: EAGAIN), so such a text
// needs no lock and cannot be split by another. A larger text, or one written while others are
// held, goes under the stream's lock with the lock-free path shut, so it leaves contiguous even
// when it takes several writes. A stream that is not a pipe (a file, /dev/null, a terminal, a
// socket) has no such guarantee: every text goes out under the lock with blocking writes.
//
// A pipe is written through a private non-blocking open file description (the inherited one
// keeps its flags), so a reader that stops never blocks a writer: a text the pipe cannot take is
// held, and the stream's writer thread sends the held texts, in order, once the reader drains.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

class OutputStream {
 public:
  using Written = std::function<void()>;

  explicit OutputStream(int fd);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Writes `text` if the stream takes it now without holding anything; false otherwise (nothing
  // has been written then).
  bool tryWrite(std::string_view text);
  // Writes `text`, or holds it behind what is held already. True when it has left (or was lost
  // to a write error); false when held: `written` is then called on the writer thread once it
  // has left. A plain write (no `written`) first waits while plain texts over a bound are held.
  bool write(std::string_view text, Written written);
  // Waits until nothing is held.
  void drain();

 private:
  struct Held {
    std::string text;
    size_t sent = 0;
    Written written;
    bool plain = false;
  };

  size_t writeSome(std::string_view text);
  void writeBlocking(std::string_view text);
  void shutFastPath();
  void openFastPath();
  void sendHeld();

  int fd_;
  bool pipe_ = false;
  // The lock-free path: the count of writers on it, and kShut while it is closed.
  std::atomic<uint32_t> gate_{0};
  std::mutex mu_;
  std::condition_variable wake_;  // the writer thread: something is held
  std::condition_variable room_;  // plain writers and drain(): held texts have left
  std::deque<Held> held_;
  size_t plainHeldBytes_ = 0;
  std::thread writer_;
};

}  // namespace base

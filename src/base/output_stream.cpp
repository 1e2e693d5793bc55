#include "base/output_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {
namespace {

constexpr uint32_t kShut = 1u << 31;
// Plain writes go on returning at once until this much of their text is held; past it they wait
// for room, so a stalled reader cannot make the process grow without end.
constexpr size_t kMaxPlainHeldBytes = 1 << 20;

}  // namespace

OutputStream::OutputStream(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return;  // no reader now, or no /proc: plain blocking writes on the inherited one
  fd_ = own;
  pipe_ = true;
}

// Writes without blocking until all is written or the pipe is full; the bytes it took. A write
// error other than a full pipe loses the text: it counts as written.
size_t OutputStream::writeSome(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += size_t(n);
    } else if (errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      return text.size();
    }
  }
  return done;
}

void OutputStream::writeBlocking(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(size_t(n));
  }
}

// Called with mu_ held. Lock-free writers that are already past the gate finish their one
// non-blocking write; no new one starts.
void OutputStream::shutFastPath() {
  gate_.fetch_or(kShut, std::memory_order_acq_rel);
  while ((gate_.load(std::memory_order_acquire) & ~kShut) != 0) std::this_thread::yield();
}

void OutputStream::openFastPath() {
  gate_.fetch_and(~kShut, std::memory_order_release);
}

bool OutputStream::tryWrite(std::string_view text) {
  if (!pipe_) {
    std::lock_guard<std::mutex> lock(mu_);
    writeBlocking(text);
    return true;
  }
  if (text.size() > PIPE_BUF) return false;
  bool written = false;
  if ((gate_.fetch_add(1, std::memory_order_acquire) & kShut) == 0) {
    for (;;) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // Atomic: n is the whole text, or -1. EAGAIN leaves it to the held path.
      written = n >= 0 || errno != EAGAIN;
      break;
    }
  }
  gate_.fetch_sub(1, std::memory_order_release);
  return written;
}

bool OutputStream::write(std::string_view text, Written written) {
  if (tryWrite(text)) return true;
  std::unique_lock<std::mutex> lock(mu_);
  bool plain = !written;
  if (plain) room_.wait(lock, [&] { return plainHeldBytes_ < kMaxPlainHeldBytes; });
  shutFastPath();
  if (held_.empty()) {
    text.remove_prefix(writeSome(text));
    if (text.empty()) {
      openFastPath();
      return true;
    }
  }
  held_.push_back(Held{std::string(text), 0, std::move(written), plain});
  if (plain) plainHeldBytes_ += text.size();
  if (!writer_.joinable()) writer_ = std::thread([this] { sendHeld(); });
  wake_.notify_one();
  return false;
}

void OutputStream::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return held_.empty(); });
}

// The writer thread: sends the held texts in order, waiting for the reader between writes.
void OutputStream::sendHeld() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !held_.empty(); });
    Held& front = held_.front();
    front.sent += writeSome(std::string_view(front.text).substr(front.sent));
    if (front.sent < front.text.size()) {
      // Only this thread takes texts off the queue, so `front` stays put meanwhile.
      lock.unlock();
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      lock.lock();
      continue;
    }
    Written written = std::move(front.written);
    if (front.plain) plainHeldBytes_ -= front.text.size();
    held_.pop_front();
    if (held_.empty()) openFastPath();
    room_.notify_all();
    if (written) {
      lock.unlock();
      written();
      lock.lock();
    }
  }
}

}  // namespace base

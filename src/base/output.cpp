#include "base/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace base {
namespace {

void writeAll(int fd, std::mutex& lock, std::string_view text) {
  std::lock_guard<std::mutex> guard(lock);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the text is lost; the caller goes on as if it had been written
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& stdoutLock() {
  static std::mutex lock;
  return lock;
}
std::mutex& stderrLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void writeStdout(std::string_view text) {
  writeAll(STDOUT_FILENO, stdoutLock(), text);
}
void writeStderr(std::string_view text) {
  writeAll(STDERR_FILENO, stderrLock(), text);
}

std::string format(std::string_view format, std::initializer_list<std::string_view> operands) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = operands.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'v') && next != operands.end()) {
      out.append(*next++);
      ++i;
      continue;
    }
    out.push_back(format[i]);
  }
  return out;
}

}  // namespace base

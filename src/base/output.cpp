#include "base/output.h"

#include <unistd.h>

#include "base/output_stream.h"

namespace base {
namespace {

// The streams serve every thread until the process ends, exit handlers included, so they are
// never destroyed: their writer thread may still be waiting on a stalled reader then.
OutputStream& stdoutStream() {
  static OutputStream* stream = new OutputStream(STDOUT_FILENO);
  return *stream;
}
OutputStream& stderrStream() {
  static OutputStream* stream = new OutputStream(STDERR_FILENO);
  return *stream;
}

}  // namespace

void writeStdout(std::string_view text) {
  stdoutStream().write(text, nullptr);
}
void writeStderr(std::string_view text) {
  stderrStream().write(text, nullptr);
}
void drainOutput() {
  stdoutStream().drain();
  stderrStream().drain();
}
bool writeStdoutAtOnce(std::string_view text) {
  return stdoutStream().tryWrite(text);
}
bool writeStdoutThen(std::string_view text, std::function<void()> written) {
  return stdoutStream().write(text, std::move(written));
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

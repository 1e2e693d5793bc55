// The process's own printing. Each text goes out in one write(2), under one lock per stream and
// without buffering, so texts of different threads never interleave mid-text. A broken pipe on
// stdout or stderr is left to SIGPIPE's default action, which ends the process; any other write
// failure is ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Formatted printing: each "%s" or "%v" in `format` is replaced, in order, by the next operand,
// unchanged. Nothing else is interpreted or added.
std::string format(std::string_view format, std::initializer_list<std::string_view> operands);

}  // namespace base

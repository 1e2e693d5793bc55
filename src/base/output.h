// The process's own printing on stdout and stderr. Each text goes out whole and is never split by
// another text, whatever its size; the texts of one thread leave in the order written, and each
// leaves as soon as the stream takes it, without buffering.
//
// When a stream is a pipe whose reader has stopped, a text it cannot take is held, in order, and
// a writer thread of the stream sends it once the reader drains; the texts written after it are
// held behind it. The plain writes return at once while the stream holds less than a bound of
// such texts, and wait for room past it; `writeStdoutThen` never waits: it tells its caller when
// the text has left, so a task can wait for its own printing while the rest of its thread goes
// on. A broken pipe on stdout or stderr is left to SIGPIPE's default action, which ends the
// process; any other write failure loses the text and is otherwise ignored.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Writes `text` to stdout if the stream takes it now without holding it; false (and nothing
// written) otherwise.
bool writeStdoutAtOnce(std::string_view text);
// Writes `text` to stdout. Returns true when it has left; otherwise the text is held and
// `written` is called, on the stream's writer thread, once it has.
bool writeStdoutThen(std::string_view text, std::function<void()> written);
// Waits until every held text of stdout and stderr has left: for a process about to end at once.
void drainOutput();

// Formatted printing: each "%s" or "%v" in `format` is replaced, in order, by the next operand,
// unchanged. Nothing else is interpreted or added.
std::string format(std::string_view format, std::initializer_list<std::string_view> operands);

}  // namespace base

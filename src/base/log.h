// The three log forms of the process:
// - the standard log (fatal start-up messages and the HTTP server's lines): "YYYY/MM/DD HH:MM:SS "
//   in local time, then the message, with a line end added only when the message has none;
// - the fatal log: one standard-log line, then the process ends at once with status 1;
// - the tracing agent's log: the agent tag "tarnagent-gRPC" directly followed by the local date and
//   time, a space, the message and a line end.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kAgentLogTag = "tarnagent-gRPC";

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string localDateTime();

void standardLog(std::string_view message);
[[noreturn]] void fatalLog(std::string_view message);
void agentLog(std::string_view message);

}  // namespace base

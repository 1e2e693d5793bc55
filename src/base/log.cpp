#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/output.h"

namespace base {

std::string localDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[72];  // room for the widest int in every field, so no output can be cut
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

namespace {
std::string standardLine(std::string_view message) {
  std::string line = localDateTime();
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}
}  // namespace

void standardLog(std::string_view message) {
  writeStderr(standardLine(message));
}

void fatalLog(std::string_view message) {
  writeStderr(standardLine(message));
  drainOutput();  // the line leaves before the process ends, even behind a slow reader
  // No destructor, atexit hook or other thread gets to run: the process ends here.
  ::_exit(1);
}

void agentLog(std::string_view message) {
  std::string line(kAgentLogTag);
  line.append(localDateTime());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  writeStderr(line);
}

}  // namespace base

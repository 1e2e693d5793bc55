/*
 * Formats a time as an HTTP date and keeps the current one cached per thread.
 */
#include "http/date.h"

#include <cstdio>

namespace http {

std::string formatHttpDate(std::time_t time) {
  // Indexed by tm_wday and tm_mon, both counted from 0; fixed tables keep the names English in
  // every locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// The reference is to this thread's cache, whose text a later call may replace; copy it to keep
// it.
const std::string& currentHttpDate() {
  // Per thread, so the hot path takes no lock.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace http

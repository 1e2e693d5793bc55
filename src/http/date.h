// The HTTP date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT", always in UTC.
#pragma once

#include <ctime>
#include <string>

namespace http {

std::string formatHttpDate(std::time_t time);

// The current time as an HTTP date. Each thread formats it at most once per second.
const std::string& currentHttpDate();

}  // namespace http

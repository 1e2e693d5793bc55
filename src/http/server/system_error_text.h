// The text of a system error as this server shows it: the system's message with a lower-case
// first letter ("connection reset by peer").
#pragma once

#include <string>
#include <system_error>

namespace http::server {

inline std::string systemErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

}  // namespace http::server

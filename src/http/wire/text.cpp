/*
 * Stateless checks and parsers for short pieces of header text; the parsers return false on bad
 * input instead of throwing.
 */
#include "http/wire/text.h"

#include <charconv>

namespace http::wire {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validHeaderValue(std::string_view value) {
  // Unsigned, so bytes from 0x80 up do not count as control bytes.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool parseContentLength(std::string_view text, size_t maxDigits, uint64_t& out) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A value beyond 64 bits fails through `ec`; the last test also refuses those that fit only an
  // unsigned integer.
  return ec == std::errc() && ptr == text.data() + text.size() && out <= uint64_t(INT64_MAX);
}

}  // namespace http::wire

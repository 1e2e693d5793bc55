// The small pieces of HTTP/1 text both directions read: blanks, field values, versions, lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::wire {

// `s` without the blanks and tabs around it.
std::string_view trimBlanks(std::string_view s);

// True when `value` holds no control byte but tab.
bool validHeaderValue(std::string_view value);

// "HTTP/" digit "." digit, as in a request line or a status line.
bool parseVersion(std::string_view text, int& major, int& minor);

// A Content-Length value (already trimmed): one or more digits, at most `maxDigits` of them, whose
// value is at most INT64_MAX.
bool parseContentLength(std::string_view text, size_t maxDigits, uint64_t& out);

}  // namespace http::wire

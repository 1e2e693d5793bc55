// Content-Type detection for answers whose handler set none: the "identify an unknown MIME type"
// rules of the WHATWG MIME Sniffing Standard (with scriptable types allowed), applied to at most
// the first 512 bytes. Text types carry "; charset=utf-8" unless a byte order mark names another.
#pragma once

#include <string_view>

namespace http {

inline constexpr size_t kSniffLength = 512;

std::string_view detectContentType(std::string_view data);

}  // namespace http

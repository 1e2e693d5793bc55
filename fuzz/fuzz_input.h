// Small helpers shared by the fuzz targets: the input as text, and a split point taken from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of `in` as a selector and drops it; 0 when `in` is empty.
inline uint8_t takeByte(std::string_view& in) {
  if (in.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// A split point in [0, size] chosen by `selector`, spread over the whole input.
inline size_t cutAt(uint8_t selector, size_t size) {
  return size * selector / 255;
}

// Splits `in` at its first newline; `rest` is empty when there is none.
inline std::string_view firstLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

// An IPv6 zone may hold raw non-ASCII bytes, which a URL writes escaped, while escapes of them
// are refused in a zone: the one URL form that does not read back, as in other URL readers.
// True when `text` (a host or a whole URL) may hold such a zone.
inline bool zoneWithNonAscii(std::string_view text) {
  if (text.find('%') == std::string_view::npos ||
      text.find_first_of("[:") == std::string_view::npos)
    return false;
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

// Stops the run with a crash the fuzzer records, when a property of the reader fails.
inline void check(bool property) {
  if (!property) std::abort();
}

}  // namespace fuzz

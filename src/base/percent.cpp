/*
 * Turns percent escapes back into bytes in a single pass, so decoded output is not scanned again:
 * "%2541" gives "%41", not "A".
 */
#include "base/percent.h"

namespace base {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned char> percentEscapeAt(std::string_view text, size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  int high = hexDigitValue(text[at + 1]);
  int low = hexDigitValue(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high << 4 | low);
}

// `text` must not view `out`, which is cleared before reading starts. After a failure `out` keeps
// what was decoded so far.
bool percentDecode(std::string_view text, std::string& out, MalformedEscape malformed) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    auto byte = percentEscapeAt(text, i);
    if (!byte && malformed == MalformedEscape::Fail) return false;
    if (!byte) {
      // Only the "%" is consumed, so an escape right behind it still counts: "%%41" gives "%A".
      out += '%';
      continue;
    }
    out += static_cast<char>(*byte);
    i += 2;
  }
  return true;
}

}  // namespace base

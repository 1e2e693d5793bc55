/*
 * Encodes text one decoded rune at a time, choosing for each a short escape, a four-digit escape
 * or its original bytes.
 */
#include "agent/json_text.h"

#include "base/quote.h"

namespace agent {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Emits four digits from the highest nibble down: 0x2028 gives 2, 0, 2, 8. Bits above the
// sixteenth would be lost, so callers pass only runes up to 0xFFFD.
void appendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(rune >> shift) & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t rune = 0;
    bool valid = false;
    size_t used = base::decodeUtf8(text, rune, valid);
    if (!valid) {
      appendUnicodeEscape(out, 0xFFFD);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune == '\b') {
      out += "\\b";
    } else if (rune == '\f') {
      out += "\\f";
    } else if (rune < 0x20 || rune == '<' || rune == '>' || rune == '&' || rune == 0x2028 ||
               rune == 0x2029) {
      appendUnicodeEscape(out, rune);
    } else {
      out.append(text.substr(0, used));
    }
    // Invalid input advances by `used` too, so the loop ends only if decoding consumes at least
    // one byte.
    text.remove_prefix(used);
  }
  out += '"';
}

}  // namespace agent

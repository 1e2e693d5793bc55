/*
 * Renders arbitrary bytes as a quoted, readable literal for messages. The text is taken apart one
 * UTF-8 sequence at a time; each decoded character is copied, or escaped when it is the quote
 * mark, a backslash or not printable, and a byte that is not part of valid UTF-8 is shown by its
 * value. Quoting a single character shares the same escaping, but with single quotes.
 */
#include "base/quote.h"

#include <cstdio>

namespace base {

// Returns the number of bytes used: 0 only for empty input, and 1 for any malformed sequence, so a
// caller that advances by the result always moves on. `valid` is needed because a correctly
// encoded U+FFFD yields the same rune as an error.
size_t decodeUtf8(std::string_view s, char32_t& rune, bool& valid) {
  valid = false;
  rune = 0xFFFD;
  if (s.empty()) return 0;
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    valid = true;
    return 1;
  }
  size_t need;
  char32_t min;
  char32_t value;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, min = 0x80, value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, min = 0x800, value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, min = 0x10000, value = b0 & 0x07;
  } else {
    return 1;
  }
  if (s.size() < need + 1) return 1;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 1;
    value = (value << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach. E2
  // 82 AC gives 0x20AC, above its minimum of 0x800, and passes.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  rune = value;
  valid = true;
  return need + 1;
}

// Works by exclusion: a code point that none of these ranges names counts as printable and is
// copied as it is.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r == 0x1680 || r == 0x180E || r == 0x202F || r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, bidi controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // each plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;  // tags, private use planes
  return r <= 0x10FFFF;
}

namespace {

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  char buf[16];
  // Comes before the printable test, which would let both characters through bare. Only the quote
  // mark in use is escaped: an apostrophe stays plain inside double quotes.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t r;
    bool valid;
    size_t n = decodeUtf8(text, r, valid);
    if (!valid) {
      char buf[8];
      // Only the first byte is escaped, since n is 1 here; decoding starts afresh at the next one,
      // so valid text after a stray byte stays readable.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
    } else {
      appendEscaped(out, r, '"');
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string quoteRune(char32_t rune) {
  std::string out = "'";
  // Surrogates and values past the last code point are not characters, so the replacement
  // character is shown instead.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  appendEscaped(out, rune, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace base

/*
 * Turns the raw content of a JSON string into its text. Plain ASCII without escapes is copied
 * whole; anything else goes through a loop that resolves escapes, copies valid UTF-8 and puts
 * U+FFFD in place of the rest. No escape is checked for completeness here, so the syntax pass must
 * have accepted the string first.
 */
#include "json/unescape.h"

#include "base/percent.h"
#include "base/quote.h"
#include "json/string_scan.h"

namespace json {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool isHighSurrogate(char32_t r) {
  return r >= 0xD800 && r < 0xDC00;
}
bool isLowSurrogate(char32_t r) {
  return r >= 0xDC00 && r < 0xE000;
}

// The four hexadecimal digits at p, already checked by the syntax pass.
char32_t readHex4(const char* p) {
  char32_t r = 0;
  // The shift binds tighter than the `|`, so each digit enters at the low four bits: "00e9" ends
  // as 0xE, then 0xE9.
  for (int i = 0; i < 4; ++i) r = r << 4 | static_cast<char32_t>(base::hexDigitValue(p[i]));
  return r;
}

// Callers pass no lone surrogate, since this would encode one like any other three-byte value.
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
  char bytes[4];
  size_t n;
  if (r < 0x80) {
    bytes[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (r >> 6));
    bytes[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (r >> 12));
    bytes[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (r >> 18));
    bytes[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(bytes, n);
}

// p stands after "\u"; returns where the escape (or pair of escapes) ends.
const char* appendUnicodeEscape(const char* p, const char* end, std::string& out) {
  char32_t r = readHex4(p);
  p += 4;
  // Six bytes are the length of a whole second escape, so the length test keeps the reads of p[0]
  // to p[5] inside the string.
  if (isHighSurrogate(r) && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    char32_t low = readHex4(p + 2);
    if (isLowSurrogate(low)) {
      // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      appendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
      return p + 6;
    }
  }
  // A surrogate without its partner; a following escape is read on its own.
  if (isHighSurrogate(r) || isLowSurrogate(r)) r = kReplacementCharacter;
  appendUtf8(out, r);
  return p;
}

}  // namespace

void unescapeString(std::string_view raw, std::string& out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  if (detail::isPlainAscii(p, end)) {
    out.assign(p, end);
    return;
  }
  // From here `raw` must not view `out`, which is emptied before the bytes are read.
  out.clear();
  // A first estimate, not a bound: escapes shrink, but a replaced invalid byte grows from one byte
  // to three.
  out.reserve(raw.size());
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      char escape = p[1];
      p += 2;
      switch (escape) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          p = appendUnicodeEscape(p, end, out);
          break;
        default:
          out.push_back(escape);
          break;  // '"', '\\' and '/' stand for themselves
      }
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
    } else {
      char32_t rune;
      bool valid;
      size_t n = base::decodeUtf8(std::string_view(p, end - p), rune, valid);
      if (valid) {
        out.append(p, n);
      } else {
        appendUtf8(out, kReplacementCharacter);
      }
      p += n;
    }
  }
}

}  // namespace json

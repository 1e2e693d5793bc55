// Byte searches shared by the syntax pass and the fill pass. They look at 16 bytes at a time
// where the machine allows it, since strings make up most of a notification's bytes.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

inline bool isJsonWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline const char* skipWhitespace(const char* p, const char* end) {
  while (p != end && isJsonWhitespace(*p)) ++p;
  return p;
}

// The first byte in [p, end) that ends a run of plain string bytes: a double quote, a
// backslash or a control character below 0x20. Returns `end` when there is none.
inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highestControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    // Unsigned "below 0x20": the byte equals its minimum with 0x1F.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(bytes, highestControl), bytes));
    if (int mask = _mm_movemask_epi8(special))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

// True when every byte of [p, end) is ASCII other than a backslash: such string content
// needs no unescaping and holds no invalid UTF-8, so it is its own text.
inline bool isPlainAscii(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, backslash))) != 0) return false;
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 || *p == '\\') return false;
  }
  return true;
}

}  // namespace json::detail

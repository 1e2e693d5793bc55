/*
 * Reads whole strings as integers or floating-point numbers, and fails rather than stop at the
 * first character that does not belong. The integer reader settles sign and base first, then
 * gathers the magnitude unsigned, checking the range before each digit is added; where underscores
 * stand is checked last, on the original text. The floating-point reader checks the form by hand
 * and leaves the conversion to strtod. Both build their errors from the full input, quoted so that
 * control characters show as escapes.
 */
#include "base/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/quote.h"

namespace base {
namespace {

Error numberError(std::string_view reader, std::string_view text, std::string_view reason) {
  std::string t(reader);
  t += ": parsing ";
  t += quote(text);
  t += ": ";
  t += reason;
  return Error{std::move(t)};
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  // Only the kind of the previous character matters. A base prefix counts as a digit, so "0x_1F"
  // passes, while "_1", "1__2" and "1_" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> parseInt(std::string_view text, int base, int bitSize) {
  constexpr std::string_view kReader = "parseInt";
  std::string_view s = text;
  if (s.empty()) return numberError(kReader, text, "invalid syntax");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool prefixed = base == 0;
  if (base == 0) {
    base = 10;
    // A prefix needs at least one character after it: a bare "0x" drops to the octal case, where
    // "x" is then refused as a digit. A bare "0" leaves nothing after its prefix and must return
    // here, before the empty check below would refuse it.
    if (s.size() >= 1 && s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
        if (s.empty()) return int64_t{0};
      }
    }
  }
  if (s.empty()) return numberError(kReader, text, "invalid syntax");

  // The negative side reaches one further: for 8 bits the limit is 127, or 128 after a minus sign.
  const uint64_t limit =
      negative ? (uint64_t{1} << (bitSize - 1)) : (uint64_t{1} << (bitSize - 1)) - 1;
  uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    int digit;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return numberError(kReader, text, "invalid syntax");
    }
    if (digit >= base) return numberError(kReader, text, "invalid syntax");
    // Tests before multiplying, so value never passes the limit or wraps. With limit 127 in base
    // 10 and value 12, digit 7 gives 120 / 10 = 12 and is taken, while digit 8 gives 119 / 10 = 11
    // and is out of range.
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return numberError(kReader, text, "value out of range");
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (underscores && !underscoresWellPlaced(text))
    return numberError(kReader, text, "invalid syntax");
  // Negating while still unsigned lets the magnitude 2^63 become the smallest int64_t without
  // signed overflow.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

Result<double> parseFloat(std::string_view text) {
  constexpr std::string_view kReader = "parseFloat";
  // strtod reads more than a number (leading blanks, "nan(...)"): check the form first.
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto equalsLower = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (lower(a[i]) != b[i]) return false;
    return true;
  };
  bool special = equalsLower(s, "inf") || equalsLower(s, "infinity") || equalsLower(s, "nan");
  if (!special) {
    bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
    size_t i = hex ? 2 : 0;
    auto isDigit = [&](char c) {
      return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
    };
    size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    // Digits on either side of the point will do: "1." and ".5" pass, "." does not.
    if (digits == 0) return numberError(kReader, text, "invalid syntax");
    char expMark = hex ? 'p' : 'e';
    if (i < s.size() && lower(s[i]) == expMark) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t expDigits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
      if (expDigits == 0) return numberError(kReader, text, "invalid syntax");
    } else if (hex) {
      return numberError(kReader, text, "invalid syntax");  // a hexadecimal form needs its exponent
    }
    if (i != s.size()) return numberError(kReader, text, "invalid syntax");
  }
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return numberError(kReader, text, "invalid syntax");
  // ERANGE is also set for results too small to represent normally; those are returned as strtod
  // gives them. A written "inf" sets no ERANGE and is returned as infinity.
  if (errno == ERANGE && std::isinf(value)) return numberError(kReader, text, "value out of range");
  return value;
}

}  // namespace base

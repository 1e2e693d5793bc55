/*
 * Compares a declared key with one from the input in a single walk over both, without building
 * lowered copies.
 */
#include "json/key_match.h"

namespace json {
namespace {

// U+212A KELVIN SIGN in UTF-8.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

}  // namespace

bool equalFoldKey(std::string_view declared, std::string_view key) {
  size_t k = 0;
  for (char d : declared) {
    if (k == key.size()) return false;
    char lower = toLowerAscii(d);
    // Three bytes of `key` answer one letter of `declared` here, so keys of unequal length can
    // match.
    if (lower == 'k' && key.substr(k, kKelvinSign.size()) == kKelvinSign) {
      k += kKelvinSign.size();
      continue;
    }
    if (toLowerAscii(key[k]) != lower) return false;
    ++k;
  }
  return k == key.size();
}

}  // namespace json

/*
 * Converts bytes to base64 text and back through two tables: the alphabet maps a 6-bit value to
 * its character, and the decode table, built from it at compile time, maps a character back.
 * Encoding packs three bytes into 24 bits and cuts them into four characters. Decoding runs a
 * quick loop over plain quanta and leaves the first quantum it cannot take to a slower loop, which
 * handles padding and finds the offset for the error.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet stay -1, "=" included, so one sign test tells data from the rest.
// Lookups cast to unsigned char first because a plain char may be negative.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view in) {
  // Whole quanta first, written in place; the last quantum may carry padding.
  std::string out(in.size() / 4 * 3, '\0');
  size_t w = 0;
  size_t i = 0;
  while (i + 4 <= in.size()) {
    int a = kDecode[static_cast<unsigned char>(in[i])];
    int b = kDecode[static_cast<unsigned char>(in[i + 1])];
    int c = kDecode[static_cast<unsigned char>(in[i + 2])];
    int d = kDecode[static_cast<unsigned char>(in[i + 3])];
    // OR-ing in a -1 makes the result negative whichever of the four it came from; i stays at this
    // quantum, so the loop below reads it again from its first character.
    if ((a | b | c | d) < 0) break;  // a padding or illegal character: the careful path below
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[w++] = static_cast<char>(v >> 16);
    out[w++] = static_cast<char>((v >> 8) & 0xFF);
    out[w++] = static_cast<char>(v & 0xFF);
    i += 4;
  }
  out.resize(w);
  while (i < in.size()) {
    int values[4];
    size_t have = 0;
    // Read one quantum of up to four characters; "=" ends the data.
    while (have < 4) {
      if (i == in.size()) {
        if (have == 0) return out;
        return illegalAt(in.size());  // input ends inside a quantum: padding is missing
      }
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '=') {
        // Padding may only follow two or three data characters and must complete the quantum.
        if (have < 2) return illegalAt(i);
        if (have == 2) {
          if (i + 1 >= in.size()) return illegalAt(in.size());
          if (in[i + 1] != '=') return illegalAt(i + 1);
          i += 2;
        } else {
          i += 1;
        }
        if (i != in.size()) return illegalAt(i);  // nothing may follow the padding
        // For "TWE=" the values 19, 22 and 4 give the two bytes "Ma"; with only two data
        // characters a single byte comes out.
        uint32_t v = (values[0] << 18) | (values[1] << 12) | (have == 3 ? values[2] << 6 : 0);
        out += static_cast<char>((v >> 16) & 0xFF);
        if (have == 3) out += static_cast<char>((v >> 8) & 0xFF);
        return out;
      }
      int d = kDecode[c];
      if (d < 0) return illegalAt(i);
      values[have++] = d;
      ++i;
    }
    uint32_t v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace base

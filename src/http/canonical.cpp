/*
 * Checks header names byte by byte and recases them with plain ASCII arithmetic, so the locale has
 * no influence.
 */
#include "http/canonical.h"

namespace http {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  // Starting at true capitalizes the first letter; after that each byte decides the case of its
  // successor, so "x-ab" becomes "X-Ab".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c -= 'a' - 'A';
    else if (!upper && c >= 'A' && c <= 'Z')
      c += 'a' - 'A';
    upper = c == '-';
  }
  return out;
}

}  // namespace http

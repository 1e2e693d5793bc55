// Canonical header names: the first letter and every letter after a hyphen upper case, all other
// letters lower case ("TarnWeave-Extension-Name" becomes "Tarnweave-Extension-Name"). A name that
// holds a byte outside the token characters of RFC 7230 stays exactly as given.
#pragma once

#include <string>
#include <string_view>

namespace http {

// A token character (tchar) of RFC 7230 section 3.2.6.
bool isTokenChar(unsigned char c);
// A non-empty text of token characters.
bool isToken(std::string_view s);

std::string canonicalHeaderKey(std::string_view name);

}  // namespace http

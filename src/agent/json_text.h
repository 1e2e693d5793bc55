// Writing JSON strings the careful way: besides what JSON requires, <, > and & become \u003c,
// \u003e and \u0026 (safe inside HTML), U+2028 and U+2029 become \u2028 and \u2029 (safe inside
// JavaScript), and bytes that are not valid UTF-8 become \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Appends `text` to `out` as one JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace agent

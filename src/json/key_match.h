// How an object key finds its field: exactly, or failing that with letter case ignored.
#pragma once

#include <string_view>

namespace json {

// True when `key` (unescaped) equals `declared` with case ignored: each ASCII letter matches
// its upper- and lower-case form, and the KELVIN SIGN (U+212A) also matches the letter k.
// No other character beyond ASCII matches anything.
bool equalFoldKey(std::string_view declared, std::string_view key);

}  // namespace json

// The text of a JSON string. Takes the bytes between the quotes of a string that has passed
// the syntax pass, so every escape in it is complete.
#pragma once

#include <string>
#include <string_view>

namespace json {

// Replaces `out` with the text of the string content `raw`: escapes resolved (a UTF-16
// surrogate pair of \u escapes gives one character, a surrogate without its partner gives
// U+FFFD, \u0000 gives a zero byte), and each byte that is not part of valid UTF-8 replaced
// by U+FFFD.
void unescapeString(std::string_view raw, std::string& out);

}  // namespace json

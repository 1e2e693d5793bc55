// Hexadecimal digits and percent escapes ("%41"), shared by every reader of escaped text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The value of a hexadecimal digit (either letter case), or -1.
int hexDigitValue(char c);

// The byte that the escape "%XY" at `at` of `text` stands for; nothing when no complete escape
// stands there.
std::optional<unsigned char> percentEscapeAt(std::string_view text, size_t at);

// What percentDecode does with a "%" that two hexadecimal digits do not follow.
enum class MalformedEscape { Fail, Keep };

// Decodes every escape of `text` into `out` (cleared first). With Fail it stops and returns false
// at the first malformed escape; with Keep such a "%" stands for itself.
bool percentDecode(std::string_view text, std::string& out, MalformedEscape malformed);

}  // namespace base

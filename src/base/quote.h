// Quoting of texts inside error messages: double quotes around the text, a backslash before
// double quotes and backslashes, and control or other unprintable characters written as
// backslash escapes (\n, \t, \x00, \u00ad, ...). Bytes that are not valid UTF-8 come out as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view text);

// One character in single quotes, by the same rules ('\'' for a single quote, '"' as is).
std::string quoteRune(char32_t rune);

// Decodes one UTF-8 character at the start of `text`. Returns the number of bytes used (at least
// 1 for a non-empty text) and sets `valid` to false for a byte that starts no valid sequence.
size_t decodeUtf8(std::string_view text, char32_t& rune, bool& valid);

// True for the characters that print as themselves inside quotes.
bool isPrintable(char32_t rune);

}  // namespace base

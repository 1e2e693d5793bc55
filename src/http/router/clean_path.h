// Path forms the router needs: the clean form of a request path, escaping a path for a URL, and
// HTML escaping for the redirect page.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The clean form: "/" for an empty path, a leading "/" added, runs of slashes made one, "."
// segments removed, each ".." removed with the segment before it (at the root: dropped), and a
// trailing slash kept.
std::string cleanPath(std::string_view path);

// Percent-escapes the bytes that may not stand as they are in a URL path.
std::string escapePath(std::string_view path);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string htmlEscape(std::string_view text);

}  // namespace http

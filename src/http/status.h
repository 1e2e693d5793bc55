// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace http {

// The reason phrase for `code`, or empty text for a code without one.
std::string_view statusText(int code);

// False for the codes whose answers never carry a body: 100 to 199, 204 and 304.
bool bodyAllowedForStatus(int code);

}  // namespace http

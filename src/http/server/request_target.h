// Reading the request target of a request line: origin form ("/path?query"), absolute form
// ("scheme://host/path?query"), authority form (CONNECT's "host:port") and "*".
#pragma once

#include <string>
#include <string_view>

namespace http::server {

struct RequestTarget {
  std::string path;      // percent-decoded; "*" for the asterisk form, empty for authority form
  std::string rawQuery;  // after the first "?", undecoded
  std::string host;      // from an absolute or authority form
};

// False when the target cannot be read (empty, a control byte, a bad percent escape, a form that
// is none of the above).
bool parseRequestTarget(std::string_view target, bool isConnect, RequestTarget& out);

// Decodes %XX escapes; false on an escape that is not two hexadecimal digits.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace http::server

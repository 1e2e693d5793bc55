/*
 * Builds the whole text of a refusal from the error value alone, with nothing copied from the
 * request. Most errors pick one text that serves as both the end of the status line and the body.
 */
#include "http/server/error_answer.h"

namespace http::server {
namespace {

// Starts with the line break that ends the status line and closes with the empty line before the
// body, so callers append it directly to the status text.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// "HTTP/1.1 " + text, the headers, then text again as the body.
std::string echoed(std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out.append(text).append(kErrorHeaders).append(text);
  return out;
}

}  // namespace

std::string errorAnswer(RequestError error) {
  switch (error) {
    case RequestError::kHeadTooLarge:
      return echoed("431 Request Header Fields Too Large");
    // Built by hand because the body differs from the status text, which echoed() would repeat.
    case RequestError::kUnsupportedTransfer: {
      std::string out = "HTTP/1.1 501 Not Implemented";
      out.append(kErrorHeaders).append("Unsupported transfer encoding");
      return out;
    }
    case RequestError::kUnsupportedVersion:
      return echoed("505 HTTP Version Not Supported: unsupported protocol version");
    case RequestError::kMissingHost:
      return echoed("400 Bad Request: missing required Host header");
    case RequestError::kMalformedHost:
      return echoed("400 Bad Request: malformed Host header");
    case RequestError::kInvalidHeaderName:
      return echoed("400 Bad Request: invalid header name");
    case RequestError::kInvalidHeaderValue:
      return echoed("400 Bad Request: invalid header value");
    case RequestError::kBadRequest:
    case RequestError::kNone:
      break;
  }
  return echoed("400 Bad Request");
}

}  // namespace http::server

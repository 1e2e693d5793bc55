/*
 * Checks the exact bytes of the answer for each RequestError listed. The answers have no
 * Content-Length, so closing the connection marks the end of the body. The body repeats the status
 * text, except for an unsupported transfer coding, where the status line says "Not Implemented"
 * and the body names the problem.
 */
#include "http/server/error_answer.h"

#include <gtest/gtest.h>

namespace http::server {
namespace {

TEST(ErrorAnswer, Bytes) {
  // Starts with the CR LF that ends the status line and finishes with the empty line before the
  // body, so each row only adds the text on either side.
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const struct {
    RequestError error;
    std::string bytes;
  } cases[] = {
      {RequestError::kHeadTooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + headers +
                                        "431 Request Header Fields Too Large"},
      {RequestError::kUnsupportedTransfer,
       "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding"},
      {RequestError::kUnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + headers +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {RequestError::kMissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" +
                                       headers + "400 Bad Request: missing required Host header"},
      {RequestError::kMalformedHost, "HTTP/1.1 400 Bad Request: malformed Host header" + headers +
                                         "400 Bad Request: malformed Host header"},
      {RequestError::kInvalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name" + headers +
                                             "400 Bad Request: invalid header name"},
      {RequestError::kInvalidHeaderValue, "HTTP/1.1 400 Bad Request: invalid header value" +
                                              headers + "400 Bad Request: invalid header value"},
      {RequestError::kBadRequest, "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorAnswer(c.error), c.bytes);
}

}  // namespace
}  // namespace http::server

// The request head grammar, free of I/O: request line and header lines up to the empty line.
//
// HeadParser::parse is called with every byte buffered so far for the current request (the same
// prefix again plus what has arrived since, until reset); it answers kNeedMore (call again with
// more bytes), kDone (the head is `consumed` bytes long) or an error. Lines may end in CR LF or a
// bare LF. An empty line where the first request line of a connection belongs is a malformed
// request line; before a later request, empty lines are skipped (old clients send a line end after
// a body).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace http::server {

// Largest request head: 1 MiB of header bytes plus 4096 bytes of read-ahead.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// Why a request is refused before any handler runs. Each maps to one error answer.
enum class RequestError {
  kNone,
  kHeadTooLarge,         // 431
  kBadRequest,           // 400 with no detail: any other malformed request
  kMissingHost,          // 400 "missing required Host header"
  kMalformedHost,        // 400 "malformed Host header"
  kInvalidHeaderName,    // 400 "invalid header name"
  kInvalidHeaderValue,   // 400 "invalid header value"
  kUnsupportedTransfer,  // 501 "Unsupported transfer encoding"
  kUnsupportedVersion,   // 505 "unsupported protocol version"
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // as written, e.g. "HTTP/1.1"
  int protoMajor = 0;
  int protoMinor = 0;
  std::vector<Header::Field> fields;  // names and values as received (values trimmed)
};

class HeadParser {
 public:
  enum class State { kNeedMore, kDone, kError };
  struct Outcome {
    State state;
    size_t consumed = 0;  // kDone: bytes of the head, its empty line included
    RequestError error = RequestError::kNone;
  };

  // `data` starts at the first byte of this request (leading empty lines included).
  Outcome parse(std::string_view data, RequestHead& head);
  // Forgets the scan position, for the next request.
  void reset() {
    lineStart_ = 0;
    requestLineStart_ = std::string_view::npos;
  }

 private:
  size_t lineStart_ = 0;                              // where the unscanned line begins
  size_t requestLineStart_ = std::string_view::npos;  // once the request line has been seen
  bool firstOfConnection_ = true;                     // no head has been read yet
};

// Parses one header line ("Name: value", without its line end) the way request heads and chunked
// trailers share. Fails with kBadRequest for a line without a colon or one that starts with a
// blank (folded lines are refused). Invalid names or values are left for validateRequest.
bool parseHeaderLine(std::string_view line, Header::Field& field);

// `s` without the blanks and tabs around it.
std::string_view trimBlanks(std::string_view s);

// True when `name` is a token, `value` holds no control byte but tab, `host` only bytes that
// a host, an IPv6 literal and a port may hold.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);
bool validHostHeader(std::string_view host);

}  // namespace http::server

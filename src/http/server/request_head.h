// The request head as the server reads it, on the shared wire grammar (http/wire).
//
// HeadParser::parse is called with every byte buffered so far for the current request (the same
// prefix again plus what has arrived since); it answers kNeedMore (call again with more bytes),
// kDone (the head is `consumed` bytes long; the next call starts the next request) or an error
// (final for the connection). Each byte is scanned once however the head arrives. An empty line
// where the first request line of a connection belongs is a malformed request line; before a
// later request, empty lines are skipped (old clients send a line end after a body).
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/wire/directions.h"
#include "http/wire/head.h"

namespace http::server {

inline constexpr size_t kMaxHeadBytes = wire::requests::kMaxHeadBytes;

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
  // Names and values as received (values trimmed), kept as offsets into one copy of the header
  // lines: a head costs about its own size plus 16 bytes per line.
  Header header;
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

 private:
  wire::HeadScanner scanner_;
  bool firstOfConnection_ = true;  // no head has been read yet
};

// True when `host` holds only bytes that a host, an IPv6 literal and a port may hold.
bool validHostHeader(std::string_view host);

}  // namespace http::server

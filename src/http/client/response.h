// Reading an answer: the status line and headers from a byte buffer, the body's framing, and a
// chunked-body decoder. No I/O here: the connection feeds bytes in and acts on the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/handler.h"
#include "http/wire/directions.h"

namespace http::client {

inline constexpr size_t kMaxResponseHeadBytes = wire::responses::kMaxHeadBytes;

struct ResponseHead {
  std::string proto;  // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  int statusCode = 0;
  std::string status;  // "200 OK"
  Header header;
};

// Result of parsing a head from the front of a buffer. `NeedMore` may be retried with more bytes.
struct HeadParse {
  enum State { Done, NeedMore, Failed } state = NeedMore;
  size_t consumed = 0;  // the head's length when Done
  std::string error;    // when Failed
};

HeadParse parseResponseHead(std::string_view data, ResponseHead& out);

struct BodyFraming {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;    // for Length
  bool keepAlive = true;  // whether the connection may carry another request afterwards
};

// The framing of the body that follows `head` for a request with `method`.
base::Result<BodyFraming> bodyFraming(const ResponseHead& head, std::string_view method);

// Decodes a chunked body as bytes arrive: the shared decoder (http/wire/chunked.h) with the
// limits of answers.
class ChunkedDecoder {
 public:
  // Consumes bytes from `data`; returns how many were used and adds the body bytes to `*body`
  // (when not null). Stops at the end of the body; before it, every byte given is used.
  base::Result<size_t> feed(std::string_view data, std::string* body);
  bool done() const { return done_; }

 private:
  wire::ChunkedDecoder decoder_{wire::responses::kChunked};
  std::string pending_;  // the start of a line that has not fully arrived (within the limits)
  bool done_ = false;
};

}  // namespace http::client

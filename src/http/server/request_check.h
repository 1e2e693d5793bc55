// From a parsed request head to the request a handler sees, with every check that refuses a
// request before a handler runs, and the facts the connection needs to read its body and to
// decide whether the connection stays open.
#pragma once

#include <cstdint>

#include "http/handler.h"
#include "http/server/request_head.h"

namespace http::server {

struct RequestFraming {
  enum class Body { kNone, kLength, kChunked };
  Body body = Body::kNone;
  uint64_t length = 0;             // kLength: the declared length (> 0)
  bool wantsClose = false;         // the client asked to close, or the framing forces it
  bool wants10KeepAlive = false;   // HTTP/1.0 with "Connection: keep-alive"
  bool expectContinue = false;     // send "100 Continue" at the first body read
  bool expectationFailed = false;  // an "Expect" other than "100-continue": answer 417
  bool http2Preface = false;
};

// Checks `head` and fills `request` (all but body and remoteAddr) and `framing`. The checks run
// in a fixed order, so that a request with several faults always gets the same answer.
RequestError checkRequest(RequestHead&& head, Request& request, RequestFraming& framing);

// True when the comma-separated header values hold `token` (letter case ignored).
bool hasToken(const Header& header, std::string_view name, std::string_view token);

}  // namespace http::server

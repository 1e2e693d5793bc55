// The answers to requests refused before any handler runs. They go straight to the connection:
// status line, "Content-Type: text/plain; charset=utf-8", "Connection: close", an empty line and
// the body, with neither a date nor a length; the connection is closed after them.
#pragma once

#include <string>

#include "http/server/request_head.h"

namespace http::server {

std::string errorAnswer(RequestError error);

}  // namespace http::server

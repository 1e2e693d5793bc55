// The one-shot HTTP/1.1 client: sends one request and follows redirects, within one time limit
// on the whole exchange (resolving, connecting, writing, and every answer's status line and
// headers). The call is synchronous for its caller; the connections live on the process-wide
// transport's own thread, which also closes them later (see Transport).
//
// Error texts: the method with only its first letter upper case, the double-quoted URL (password
// as "***"), ": " and the cause, e.g.
//   Post "http://127.0.0.1:9/extension/register": dial tcp 127.0.0.1:9: connect: connection refused
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client/request.h"
#include "http/handler.h"

namespace http::client {

// The client's product token on the "User-Agent" line.
inline constexpr std::string_view kUserAgent = "TarnWeave-Extension/1.1";

// The redirect answers followed at most: the tenth ends the exchange.
inline constexpr int kMaxRedirects = 10;

// The most bytes of a redirect answer's body read (to keep its connection) before following it.
inline constexpr size_t kMaxBodyDrainBytes = 2048;

// Appended to the cause when the time limit ends an exchange.
inline constexpr std::string_view kTimeoutSuffix =
    " (Client.Timeout exceeded while awaiting headers)";

// An answer as the caller sees it. Its body is left unread: a connection with a body is closed
// when the time limit runs out; one without goes to the idle pool.
struct Response {
  std::string proto;
  int statusCode = 0;
  std::string status;
  Header header;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout() const { return timeout_; }

  base::Result<Response> send(Request request) const;

 private:
  std::chrono::milliseconds timeout_;
};

// "Post" for "POST": the method as it starts an error text.
std::string methodForError(std::string_view method);

}  // namespace http::client

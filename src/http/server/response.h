// The response writer that handlers answer through, and the framing of its answer, free of I/O.
//
// The writer keeps the whole answer in memory (answers here are small); when the handler has
// returned, frameAnswer turns it into the bytes for the connection: the status line, the
// handler's headers sorted by name, then "Date", "Content-Length", "Content-Type", "Connection"
// and "Transfer-Encoding" where they apply, the empty line and the framed body.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http::server {

// Bodies of at most this many bytes, complete when the handler returns, get a Content-Length;
// longer ones are sent chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
inline constexpr size_t kMaxLengthBufferedBody = 2048;

inline constexpr std::string_view kErrBodyNotAllowed =
    "http: request method or response status code does not allow body";

class BufferedResponse : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int statusCode) override;
  base::Result<size_t> write(std::string_view data) override;

  bool wroteHeader() const { return wroteHeader_; }
  bool wroteBody() const { return !body_.empty(); }
  int status() const { return wroteHeader_ ? status_ : 200; }
  // The headers as they stood when the status was written (or now, if it was not).
  const Header& sentHeader() const { return wroteHeader_ ? sent_ : header_; }
  const std::string& body() const { return body_; }

  void reset();

 private:
  Header header_;
  Header sent_;
  bool wroteHeader_ = false;
  int status_ = 200;
  std::string body_;
};

// What framing needs to know of the request and the connection.
struct AnswerContext {
  std::string_view method;
  int protoMajor = 1;
  int protoMinor = 1;
  bool closeAfter = false;        // the connection closes after this answer for a reason of its own
  bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
  bool bodyTooBig = false;        // the unread request body was too large to discard
};

struct FramedAnswer {
  std::string bytes;
  bool closeAfter = false;
};

// Whether the answer closes the connection, before any unread request body is discarded.
bool answerCloses(const BufferedResponse& response, const AnswerContext& context);

FramedAnswer frameAnswer(const BufferedResponse& response, const AnswerContext& context,
                         std::string_view date);

}  // namespace http::server

#include "http/server/connection.h"

#include <execinfo.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "base/output.h"
#include "http/date.h"
#include "http/server/chunked_decoder.h"
#include "http/server/error_answer.h"
#include "http/server/read_buffer.h"
#include "http/server/request_check.h"
#include "http/server/response.h"
#include "http/server/system_error_text.h"

namespace http::server {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// At most this much of a body the handler left unread is read and dropped to keep the
// connection; a longer rest closes it instead.
constexpr uint64_t kMaxDiscardBytes = 262144;
// After a 431 the server stops sending and waits this long before it closes, so the client can
// read the answer before the connection is torn down.
constexpr auto kTooLargeCloseDelay = std::chrono::milliseconds(500);
constexpr size_t kReadChunk = 4096;
// A connection that read more than this since it was last idle gives the freed memory back to
// the system when it goes idle again: the allocator keeps what a large request freed otherwise.
constexpr uint64_t kGiveBackAfterBytes = 262144;
constexpr size_t kMaxStackTrace = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kErrClosedBody = "http: invalid Read on closed Body";

std::string endpointText(const tcp::endpoint& e) {
  std::string address = e.address().to_string();
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

std::string stackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    out.append(names[i]).push_back('\n');
    if (out.size() >= kMaxStackTrace) break;
  }
  std::free(names);
  if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
  return out;
}

class Connection;

// The request body as the handler reads it: straight from the connection, decoded by its framing.
class ConnectionBody : public Body {
 public:
  ConnectionBody(Connection& c, const RequestFraming& f, const BufferedResponse& response)
      : conn_(c),
        response_(response),
        kind_(f.body),
        left_(f.length),
        expectContinue_(f.expectContinue) {}

  asio::awaitable<base::Result<size_t>> read(std::span<char> buffer) override;
  void close() override { closed_ = true; }

  // Whether the body has been read to its end (an empty body always has).
  bool sawEnd() const { return kind_ == RequestFraming::Body::kNone || ended_; }
  bool failed() const { return error_.has_value(); }
  // Reads and drops what the handler left, up to kMaxDiscardBytes. True when the body ended.
  asio::awaitable<bool> discardRest(bool& tooBig);

 private:
  asio::awaitable<base::Result<size_t>> readOnce(std::span<char> buffer);

  Connection& conn_;
  const BufferedResponse& response_;
  RequestFraming::Body kind_;
  uint64_t left_;
  ChunkedDecoder chunked_;
  bool expectContinue_;
  bool closed_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
};

class Connection {
 public:
  Connection(tcp::socket socket, Handler* handler) : socket_(std::move(socket)), handler_(handler) {
    asio::error_code ec;
    auto local = socket_.local_endpoint(ec);
    auto remote = socket_.remote_endpoint(ec);
    localText_ = endpointText(local);
    remoteText_ = endpointText(remote);
  }

  asio::awaitable<void> serve();

  // Reads more bytes into the buffer. False at the end of the stream or on an error.
  asio::awaitable<bool> fill();
  ReadBuffer& buffer() { return in_; }
  bool atEof() const { return eof_; }
  const std::optional<std::string>& readError() const { return readError_; }
  tcp::socket& socket() { return socket_; }
  asio::awaitable<bool> writeAll(std::string_view bytes);

 private:
  asio::awaitable<void> closeGracefully(bool waitBeforeClose);

  tcp::socket socket_;
  Handler* handler_;
  ReadBuffer in_;
  bool eof_ = false;
  uint64_t readSinceIdle_ = 0;
  std::optional<std::string> readError_;
  std::string localText_, remoteText_;
};

asio::awaitable<bool> Connection::fill() {
  if (eof_ || readError_) co_return false;
  std::span<char> room = in_.prepare(kReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
  if (ec) {
    if (ec == asio::error::eof)
      eof_ = true;
    else
      readError_ = "read tcp " + localText_ + "->" + remoteText_ + ": " + systemErrorText(ec);
    co_return false;
  }
  in_.commit(n);
  readSinceIdle_ += n;
  co_return true;
}

asio::awaitable<bool> Connection::writeAll(std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  co_return !ec;
}

asio::awaitable<base::Result<size_t>> ConnectionBody::read(std::span<char> buffer) {
  if (closed_) co_return base::Error{std::string(kErrClosedBody)};
  if (expectContinue_) {
    expectContinue_ = false;
    // The client waits for this before it sends the body, unless the answer has begun.
    if (!response_.wroteBody() && !ended_) {
      bool sent = co_await conn_.writeAll(kContinue);
      (void)sent;  // a failed write shows up as a read error below
    }
  }
  auto result = co_await readOnce(buffer);
  co_return result;
}

asio::awaitable<base::Result<size_t>> ConnectionBody::readOnce(std::span<char> buffer) {
  if (error_) co_return base::Error{*error_};
  if (ended_ || buffer.empty() || kind_ == RequestFraming::Body::kNone) co_return size_t(0);
  ReadBuffer& in = conn_.buffer();
  for (;;) {
    if (kind_ == RequestFraming::Body::kLength) {
      if (!in.empty()) {
        size_t n = std::min<uint64_t>({buffer.size(), in.size(), left_});
        std::memcpy(buffer.data(), in.data().data(), n);
        in.consume(n);
        left_ -= n;
        if (left_ == 0) ended_ = true;
        co_return n;
      }
    } else {
      ChunkedDecoder::Step step =
          chunked_.next(in.data(), conn_.atEof() || conn_.readError(), buffer.size());
      if (step.kind == ChunkedDecoder::Kind::kData) {
        std::memcpy(buffer.data(), step.data.data(), step.data.size());
        in.consume(step.consumed);
        co_return step.data.size();
      }
      in.consume(step.consumed);
      if (step.kind == ChunkedDecoder::Kind::kDone) {
        ended_ = true;
        co_return size_t(0);
      }
      if (step.kind == ChunkedDecoder::Kind::kError) {
        // A failing connection names its own cause; the decoder only sees that input ended.
        error_ = conn_.readError() ? *conn_.readError() : std::string(step.error);
        co_return base::Error{*error_};
      }
    }
    if (!co_await conn_.fill()) {
      if (conn_.readError()) {
        error_ = *conn_.readError();
        co_return base::Error{*error_};
      }
      if (kind_ == RequestFraming::Body::kLength) {
        error_ = std::string(kErrUnexpectedEof);
        co_return base::Error{*error_};
      }
    }
  }
}

asio::awaitable<bool> ConnectionBody::discardRest(bool& tooBig) {
  tooBig = false;
  if (sawEnd()) co_return true;
  if (error_) co_return false;
  if (kind_ == RequestFraming::Body::kLength && left_ > kMaxDiscardBytes) {
    tooBig = true;
    co_return false;
  }
  char scratch[4096];
  uint64_t dropped = 0;
  while (!ended_) {
    if (dropped > kMaxDiscardBytes) {
      tooBig = true;
      co_return false;
    }
    auto n = co_await readOnce(std::span<char>(scratch, sizeof scratch));
    if (!n) co_return false;
    dropped += *n;
  }
  co_return true;
}

asio::awaitable<void> Connection::closeGracefully(bool waitBeforeClose) {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (waitBeforeClose) {
    asio::steady_timer timer(socket_.get_executor(), kTooLargeCloseDelay);
    co_await timer.async_wait(kAsTuple);
  }
  // Dropping what the client already sent keeps the close from turning into a reset that could
  // destroy the answer before the client has read it.
  char scratch[4096];
  size_t drained = 0;
  socket_.non_blocking(true, ec);
  while (drained < 65536) {
    size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec || n == 0) break;
    drained += n;
  }
  socket_.close(ec);
}

asio::awaitable<void> Connection::serve() {
  HeadParser parser;
  BufferedResponse response;
  for (;;) {
    RequestHead head;  // one request's: an idle connection keeps none of its fields
    if (in_.empty()) {
      in_.shrink();
      if (readSinceIdle_ > kGiveBackAfterBytes) ::malloc_trim(0);
      readSinceIdle_ = 0;
      // A fresh connection waits for its first bytes without a read buffer. After that the next
      // request is read straight into the kept one: a readiness wait would re-arm the socket
      // with epoll_ctl on every request.
      if (!in_.hasStorage()) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
        if (ec) break;
      } else {
        // The other connections' ready work first: by then the next request has often come,
        // and the read takes it at once instead of finding nothing and waiting.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      }
    }
    HeadParser::Outcome outcome;
    for (;;) {
      outcome = parser.parse(in_.data(), head);
      if (outcome.state != HeadParser::State::kNeedMore) break;
      if (!co_await fill()) break;
    }
    if (outcome.state == HeadParser::State::kNeedMore) break;  // the client went away
    if (outcome.state == HeadParser::State::kError) {
      co_await writeAll(errorAnswer(outcome.error));
      co_await closeGracefully(outcome.error == RequestError::kHeadTooLarge);
      co_return;
    }
    in_.consume(outcome.consumed);

    Request request;
    RequestFraming framing;
    RequestError error = checkRequest(std::move(head), request, framing);
    if (error != RequestError::kNone) {
      co_await writeAll(errorAnswer(error));
      co_await closeGracefully(false);
      co_return;
    }
    request.remoteAddr = remoteText_;
    response.reset();
    ConnectionBody body(*this, framing, response);
    request.body = &body;

    AnswerContext context;
    context.method = request.method;
    context.protoMajor = request.protoMajor;
    context.protoMinor = request.protoMinor;
    context.wants10KeepAlive = framing.wants10KeepAlive;

    if (framing.expectationFailed) {
      response.header().set("Connection", "close");
      response.writeHeader(417);
    } else {
      bool panicked = false;
      std::string panicText;
      try {
        co_await handler_->ServeHTTP(response, request);
      } catch (const std::exception& e) {
        panicked = true;
        panicText = e.what();
      } catch (...) {
        panicked = true;
        panicText = "unknown exception";
      }
      if (request.rawQuery.find(';') != std::string::npos) base::standardLog(kSemicolonWarning);
      if (panicked) {
        base::standardLog(
            base::format("http: panic serving %v: %v\n%s", {remoteText_, panicText, stackTrace()}));
        co_await closeGracefully(false);
        co_return;
      }
    }

    context.closeAfter = framing.wantsClose || (framing.expectContinue && !body.sawEnd());
    if (!answerCloses(response, context) && !body.sawEnd()) {
      bool tooBig = false;
      if (!co_await body.discardRest(tooBig)) context.closeAfter = true;
      context.bodyTooBig = tooBig;
    } else if (body.failed()) {
      context.closeAfter = true;
    }
    FramedAnswer answer = frameAnswer(response, context, currentHttpDate());
    if (!co_await writeAll(answer.bytes)) break;
    if (answer.closeAfter) {
      co_await closeGracefully(false);
      co_return;
    }
  }
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, Handler* handler) {
  Connection connection(std::move(socket), handler);
  co_await connection.serve();
}

}  // namespace http::server

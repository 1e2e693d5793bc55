#include "agent/middleware.h"

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

namespace agent {
namespace {

// Passes on the handler's three abilities and remembers the status it writes (200 until then).
class StatusRecordingWriter : public http::ResponseWriter {
 public:
  explicit StatusRecordingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& header() override { return inner_.header(); }
  void writeHeader(int statusCode) override {
    status_ = statusCode;
    inner_.writeHeader(statusCode);
  }
  base::Result<size_t> write(std::string_view data) override { return inner_.write(data); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
};

}  // namespace

Middleware::Middleware(Tracer& tracer, std::shared_ptr<http::Handler> next)
    : tracer_(tracer), next_(std::move(next)) {}

asio::awaitable<void> Middleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string operationName = "/";
  operationName += r.method;
  operationName += r.path;
  HeaderLookup lookup = [&r](std::string_view name) { return r.header.get(name); };
  base::Result<Span> opened = tracer_.createEntrySpan(std::move(operationName), lookup);
  if (!opened.ok()) {
    co_await next_->ServeHTTP(w, r);
    co_return;
  }
  Span span = std::move(*opened);
  span.setComponent(kHttpServerComponentId);
  span.tag("http.method", r.method);
  span.tag("url", r.host + r.path);
  span.setLayer(SpanLayer::kHttp);

  StatusRecordingWriter recorder(w);
  // The handler sees the span through the request's context (not owned by it).
  std::shared_ptr<const void> outerContext = std::move(r.context);
  r.context = std::shared_ptr<const void>(std::shared_ptr<void>(), &span);
  std::exception_ptr failure;
  try {
    co_await next_->ServeHTTP(recorder, r);
  } catch (...) {
    failure = std::current_exception();
  }
  r.context = std::move(outerContext);

  if (recorder.status() >= 400) span.error(wallClockNs(), {"Error on handling request"});
  span.tag("status_code", std::to_string(recorder.status()));
  std::vector<FinishedSpan> segment = span.end();
  if (!segment.empty()) {
    // Hand the segment over once this thread has gone on to send the answer: the request never
    // waits on it, and no other thread is woken for it. The reporter is the tracer's, which
    // outlives the serving loops.
    Reporter* reporter = tracer_.reporter();
    auto executor = co_await asio::this_coro::executor;
    asio::defer(executor, [reporter, segment = std::move(segment)] { reporter->send(segment); });
  }
  if (failure) std::rethrow_exception(failure);
}

base::Result<MiddlewareWrapper> makeMiddleware(Tracer* tracer) {
  if (tracer == nullptr) return base::Error{"invalid tracer"};
  return MiddlewareWrapper(
      [tracer](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
        return std::make_shared<Middleware>(*tracer, std::move(next));
      });
}

}  // namespace agent

// The contract between the HTTP server, the router, the tracing middleware and the invoke handler.
//
// A handler is a coroutine: it may await reads of the request body, which come from the
// connection as the client sends them (the server never buffers a body for the handler). Answers
// are written synchronously into the server's answer buffer; the server frames and sends them when
// the handler returns.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace http {

// Header fields in the order they were added. Lookups ignore letter case (ASCII).
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of `name`, or empty text when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every earlier value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of header names.
bool equalFold(std::string_view a, std::string_view b);

// The request body as a stream. The server always supplies one; it is empty when the request
// declares none.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most buffer.size() bytes. A result of 0 means the body has ended. An error carries
  // the reader's text ("unexpected EOF", "invalid byte in chunk length", ...).
  virtual asio::awaitable<base::Result<size_t>> read(std::span<char> buffer) = 0;
  // Ends the handler's use of the body. Idempotent; never fails.
  virtual void close() = 0;
};

struct Request {
  std::string method;    // as received
  std::string target;    // the request target as received
  std::string path;      // percent-decoded, without the query
  std::string rawQuery;  // after "?", undecoded
  std::string host;      // from an absolute-form target, else from the "Host" header
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  Body* body = nullptr;    // never null while a handler runs
  std::string remoteAddr;  // client address: "ip:port"
  // Opaque per-request context; the tracing middleware puts its span here.
  std::shared_ptr<const void> context;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header map; changes after the status has been written have no effect.
  virtual Header& header() = 0;
  // Sets the status code. Only the first call counts.
  virtual void writeHeader(int statusCode) = 0;
  // Appends body bytes (writing status 200 first if none was written).
  virtual base::Result<size_t> write(std::string_view data) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace http

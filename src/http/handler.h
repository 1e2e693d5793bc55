// The contract between the HTTP server, the router, the tracing middleware and the invoke handler.
//
// A handler is a coroutine: it may await reads of the request body, which come from the
// connection as the client sends them (the server never buffers a body for the handler). Answers
// are written synchronously into the server's answer buffer; the server frames and sends them when
// the handler returns.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace http {

// Header fields in the order they were added. Lookups ignore letter case (ASCII).
//
// The texts live in one byte store and each field is four offsets into it, so that a request
// head of many small lines costs little more than its own bytes. A store adopted from a request
// head is that head's bytes, taken whole.
class Header {
 public:
  // A field's name and value, valid until the header is next changed.
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  // Where one field's name and value lie in a byte store.
  struct Span {
    uint32_t nameOffset, nameSize, valueOffset, valueSize;
  };

  // The fields, in order, as a random-access range of Field values.
  class Fields {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Field;
      iterator(const Header* h, size_t i) : h_(h), i_(i) {}
      Field operator*() const { return h_->field(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const Header* h_;
      size_t i_;
    };
    explicit Fields(const Header* h) : h_(h) {}
    iterator begin() const { return {h_, 0}; }
    iterator end() const { return {h_, h_->size()}; }
    size_t size() const { return h_->size(); }
    Field operator[](size_t i) const { return h_->field(i); }

   private:
    const Header* h_;
  };

  Header() = default;
  // Takes `bytes` as the store and `spans` as the fields, in order; every span lies in `bytes`.
  Header(std::string bytes, std::vector<Span> spans)
      : bytes_(std::move(bytes)), spans_(std::move(spans)) {}

  // First value of `name`, or empty text when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every earlier value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() {
    bytes_.clear();
    spans_.clear();
  }

  Fields fields() const { return Fields(this); }
  size_t size() const { return spans_.size(); }
  Field field(size_t i) const {
    const Span& s = spans_[i];
    return {{bytes_.data() + s.nameOffset, s.nameSize},
            {bytes_.data() + s.valueOffset, s.valueSize}};
  }
  bool empty() const { return spans_.empty(); }

 private:
  std::string bytes_;
  std::vector<Span> spans_;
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

// Errors as values: every fallible operation returns a Result carrying either its value or an
// Error. The Error's text is what callers print; its code is what callers decide on (a text is
// never compared). Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The room (library) that made an error. Each room numbers its own failures in an enum of its
// own and names the room for that enum with an `errorRoom` function beside it, found by ADL:
//   enum class UrlError { InvalidPort, ... };
//   constexpr base::Room errorRoom(UrlError) { return base::Room::Url; }
enum class Room : std::uint8_t { Unspecified, Base, Json, Url, Net, Http, HttpClient, Agent, Grpc };

struct ErrorCode {
  Room room = Room::Unspecified;
  int value = 0;
  friend bool operator==(ErrorCode, ErrorCode) = default;
};

template <typename E>
constexpr ErrorCode errorCode(E e) {
  return ErrorCode{errorRoom(e), static_cast<int>(e)};
}

// `Error{"text"}` makes an error without a code, for failures that no caller tells apart;
// `Error::of(code, "text")` one that callers may test with `is`.
struct Error {
  std::string text;
  ErrorCode code = {};

  template <typename E>
  static Error of(E e, std::string text) {
    return Error{std::move(text), errorCode(e)};
  }
  template <typename E>
  bool is(E e) const {
    return code == errorCode(e);
  }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() {
  return {};
}

}  // namespace base

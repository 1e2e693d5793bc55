// Printing from a task on an event loop: the task waits for its own text to leave while its
// thread goes on with other work, so a stalled stdout holds up only the tasks that print.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/output.h"

namespace base {
namespace detail {

// Holds the text when stdout cannot take it now; the task resumes on its own executor once the
// text has left.
struct HoldStdoutText {
  std::string_view text;
  template <typename Handler>
  void operator()(Handler handler) const {
    auto resume = std::make_shared<Handler>(std::move(handler));
    auto post = [resume] {
      auto executor = asio::get_associated_executor(*resume);
      asio::post(executor, std::move(*resume));
    };
    if (writeStdoutThen(text, post)) post();
  }
};

}  // namespace detail

// Prints `text` on stdout; returns once it has left. `text` must stay valid until then.
inline asio::awaitable<void> printStdout(std::string_view text) {
  if (writeStdoutAtOnce(text)) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      detail::HoldStdoutText{text}, asio::use_awaitable);
}

}  // namespace base

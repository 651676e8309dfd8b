#pragma once

// Runs one awaitable to its end on a loop of its own, on the calling thread: for a
// thread that has no loop and must wait for an answer. The loop runs until it is out
// of work, so tasks the awaitable leaves behind end first. Its exception comes back
// as the error; one thrown by a task it left behind leaves the call.

#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace channel {

namespace detail {
template <class T>
using Completion = std::expected<T, std::exception_ptr>;

// Its own coroutine, so that `T` need not be default-constructible.
template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::optional<Completion<T>>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace();
    } else {
      out.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.emplace(std::unexpect, std::current_exception());
  }
}
}  // namespace detail

template <class T>
std::expected<T, std::exception_ptr> run_to_completion(asio::awaitable<T> op) {
  asio::io_context io(1);
  std::optional<detail::Completion<T>> out;
  asio::co_spawn(io, detail::run_into(std::move(op), out), asio::detached);
  io.run();
  if (!out) return std::unexpected(std::make_exception_ptr(std::runtime_error("the task did not finish")));
  return std::move(*out);
}

// The text of a caught exception, for the log.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace channel

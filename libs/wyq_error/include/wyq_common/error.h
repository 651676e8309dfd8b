#pragma once

#include <expected>
#include <string>
#include <utility>

namespace wyq_common {

// The error value of every fallible operation: a message with its context.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// The kinds of I/O failure that callers of streams tell apart.
enum class IoErrorKind {
  Other,
  InvalidInput,
  InvalidData,
  WriteZero,
  TimedOut,
  BrokenPipe,
  UnexpectedEof,
  ConnectionRefused,
  // Nothing new yet (an unchanged picture, a pull that timed out); not a failure.
  WouldBlock,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const IoError&) const = default;
};

}  // namespace wyq_common

#pragma once

// An HTTP/1.x response head as proxies and WebSocket servers send it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::http {

struct ResponseHead {
  // Set once the status line has been read, complete head or not.
  std::optional<uint16_t> code;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // The empty line that ends the head was found; `length` bytes make up the head.
  bool complete = false;
  size_t length = 0;

  // The first header of that name (compared without case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Reads `text` as a response head with room for `max_headers` fields. The error
// is the parser's kind: "invalid header name", "invalid header value", "invalid
// new line", "invalid response status", "invalid token", "too many headers" or
// "invalid HTTP version". Text that ends early is not an error: the head comes
// back incomplete.
Result<ResponseHead> parse_response_head(std::string_view text, size_t max_headers);

}  // namespace wyq_common::http

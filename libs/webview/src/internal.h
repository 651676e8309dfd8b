#pragma once

// The framework's pieces that need no display: the scheme's answers, the
// argument-check texts and the seam through which a call makes its channels.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/webview.h"

namespace webview::detail {

inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";

// One answer of the app scheme.
struct Answer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy every app-scheme answer carries.
std::string content_security_policy(const Assets& assets);
// The answer for a request path ("/index.html"; "" and "/" mean the index).
Answer answer_request(const Assets& assets, std::string_view path);
std::optional<std::string> brotli_decode(std::span<const uint8_t> compressed);
std::string_view content_type_of(std::string_view path);

// True when the address is a page of the app scheme (the bridge trusts only these).
bool is_app_uri(std::string_view uri);

// A call made by the real bridge gives channels to its page.
class ChannelSource {
 public:
  virtual ~ChannelSource() = default;
  virtual std::shared_ptr<Channel> channel(uint64_t id) = 0;
};

}  // namespace webview::detail

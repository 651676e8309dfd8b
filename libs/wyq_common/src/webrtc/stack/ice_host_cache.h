#pragma once

// The IPv4 addresses of ICE server names, looked up once for the process rather
// than once per answered offer: every offer named the same four public STUN
// hosts and waited for their lookups on the stack's loop.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wyq_common::webrtc::stack {

class IceHostCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The address text of a name, or nothing when it does not resolve.
  using Resolver = std::function<std::optional<std::string>(const std::string& host)>;

  // An answer is kept this long; a failed lookup is not repeated for a minute.
  static constexpr auto kKeep = std::chrono::minutes(10);
  static constexpr auto kKeepFailure = std::chrono::minutes(1);
  static constexpr size_t kMaxNames = 64;

  explicit IceHostCache(Resolver resolve, std::function<Clock::time_point()> now = Clock::now)
      : resolve_(std::move(resolve)), now_(std::move(now)) {}

  // The process's cache, over getaddrinfo.
  static IceHostCache& process();

  std::optional<std::string> address_of(const std::string& host);

 private:
  struct Entry {
    std::optional<std::string> address;
    Clock::time_point until;
  };
  Resolver resolve_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace wyq_common::webrtc::stack

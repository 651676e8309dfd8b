#pragma once

// Where the system checks the OS password of a terminal login (PAM, seconds for a
// failure): a pool of its own, so that no check waits behind the display queries
// and a flood of checks cannot hold that pool; at most one check in progress per
// address (an IPv6 /64 counts as one) and kOsLoginChecksAtOnce in all. A failed
// check is answered no sooner than the refusal time after it began, whether the
// account exists or not, so that the answer's time tells nothing of the account.
//
// The admission table is locked for one lookup or update; the pool's threads only
// run the checks.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

namespace server {

// A check mostly waits (PAM's delay after a failure): every admitted check gets a
// thread at once, so that none waits behind another.
inline constexpr size_t kOsLoginChecksAtOnce = 8;
inline constexpr size_t kOsLoginThreads = kOsLoginChecksAtOnce;
// Above PAM's own delay after a failure (two seconds, give or take a quarter).
inline constexpr std::chrono::milliseconds kOsLoginRefusalTime{3000};
inline constexpr std::string_view kOsLoginBusy = "Too many OS logins at once, please try again later";

asio::thread_pool& os_login_pool();

// The refusal time; a test build takes PT_OS_LOGIN_REFUSAL_MS (0 to 10000) instead.
std::chrono::milliseconds os_login_refusal_time();

// The admission of one check; given back when it ends.
class OsLoginSlot {
 public:
  // Nothing when `peer` has a check in progress or kOsLoginChecksAtOnce are.
  static std::optional<OsLoginSlot> take(const asio::ip::address& peer);
  OsLoginSlot(OsLoginSlot&& other) noexcept;
  OsLoginSlot& operator=(OsLoginSlot&&) = delete;
  ~OsLoginSlot();

 private:
  explicit OsLoginSlot(asio::ip::address key) : key_(key) {}
  std::optional<asio::ip::address> key_;
};

}  // namespace server

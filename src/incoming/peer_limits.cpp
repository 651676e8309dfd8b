// The frame-memory shares and the session places of the peer addresses.

#include "incoming/peer_limits.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "common/identity/build_settings.h"
#include "wyq_common/log_throttle.h"

namespace incoming {

namespace {

using wyq_common::tcp::FrameBudget;

// A test build's knob as a number in [1, most]; nothing when unset or invalid.
std::optional<size_t> knob(const char* name, size_t most) {
  const char* text = build_settings::test_knob(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || static_cast<size_t>(v) > most) return std::nullopt;
  return static_cast<size_t>(v);
}

struct Shares {
  std::mutex mu;
  std::map<asio::ip::address, std::weak_ptr<FrameBudget>> by_key;
};
Shares& shares() {
  static auto* s = new Shares();  // streams may still end while the process exits
  return *s;
}

struct Sessions {
  std::mutex mu;
  std::map<asio::ip::address, size_t> by_key;
  size_t total = 0;
};
Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

}  // namespace

FrameBudget& incoming_frame_budget() {
  constexpr size_t kWholeMb = wyq_common::tcp::kProcessFrameBudget >> 20;
  static auto* budget =
      new FrameBudget(knob("PT_FRAME_BUDGET_MB", kWholeMb).value_or(kWholeMb) << 20, &FrameBudget::process());
  return *budget;
}

std::shared_ptr<FrameBudget> frame_share(const asio::ip::address& ip) {
  const auto key = limit_key(ip);
  auto& s = shares();
  std::lock_guard lock(s.mu);
  if (auto held = s.by_key[key].lock()) return held;
  auto share = std::make_shared<FrameBudget>(incoming_frame_budget().capacity() / 2, &incoming_frame_budget());
  s.by_key[key] = share;
  // The addresses whose streams have all gone go too.
  if (s.by_key.size() > 4 * MAX_UNAUTHENTICATED_CONNS)
    std::erase_if(s.by_key, [](const auto& e) { return e.second.expired(); });
  return share;
}

size_t max_sessions() { return knob("PT_SESSIONS_MAX", MAX_SESSIONS).value_or(MAX_SESSIONS); }

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : key_(other.key_), held_(std::exchange(other.held_, false)) {}

SessionGuard::~SessionGuard() {
  if (!held_) return;
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  --s.total;
  if (auto it = s.by_key.find(key_); it != s.by_key.end() && --it->second == 0) s.by_key.erase(it);
}

wyq_common::Result<SessionGuard> admit_session(const asio::ip::address& ip) {
  const auto key = limit_key(ip);
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  if (s.total >= max_sessions()) return wyq_common::make_error(std::string(kTooManySessions));
  auto& from_key = s.by_key[key];
  if (from_key >= MAX_SESSIONS_PER_IP) return wyq_common::make_error(std::string(kTooManySessionsFromAddress));
  ++from_key;
  ++s.total;
  return SessionGuard(key);
}

std::optional<std::string> prelogin_log_line(const asio::ip::address& ip) {
  static auto* quota = new wyq_common::KeyedLogQuota(std::chrono::minutes(1), kPreLoginLinesPerAddress, kPreLoginLines);
  const auto [allowed, left_out] = quota->should_log_at(limit_key(ip).to_string(), std::chrono::steady_clock::now());
  if (!allowed) return std::nullopt;
  return wyq_common::KeyedLogQuota::suffix(left_out);
}

size_t session_total() {
  auto& s = sessions();
  std::lock_guard lock(s.mu);
  return s.total;
}

}  // namespace incoming

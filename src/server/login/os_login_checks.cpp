// The pool and the admission of the OS password checks of terminal logins.

#include "server/login/os_login_checks.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/identity/build_settings.h"
#include "incoming/unauthenticated.h"

namespace server {

namespace {

struct Admissions {
  std::mutex mu;
  std::set<asio::ip::address> in_progress;  // by limit key
};

Admissions& admissions() {
  static auto* a = new Admissions();  // checks may still end while the process exits
  return *a;
}

}  // namespace

asio::thread_pool& os_login_pool() {
  static auto* pool = new asio::thread_pool(kOsLoginThreads);
  return *pool;
}

std::chrono::milliseconds os_login_refusal_time() {
  if (const char* text = build_settings::test_knob("PT_OS_LOGIN_REFUSAL_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && ms >= 0 && ms <= 10000) return std::chrono::milliseconds(ms);
  }
  return kOsLoginRefusalTime;
}

std::optional<OsLoginSlot> OsLoginSlot::take(const asio::ip::address& peer) {
  const auto key = incoming::limit_key(peer);
  auto& a = admissions();
  std::lock_guard lock(a.mu);
  if (a.in_progress.size() >= kOsLoginChecksAtOnce || a.in_progress.contains(key)) return std::nullopt;
  a.in_progress.insert(key);
  return OsLoginSlot(key);
}

OsLoginSlot::OsLoginSlot(OsLoginSlot&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}

OsLoginSlot::~OsLoginSlot() {
  if (!key_) return;
  auto& a = admissions();
  std::lock_guard lock(a.mu);
  a.in_progress.erase(*key_);
}

}  // namespace server

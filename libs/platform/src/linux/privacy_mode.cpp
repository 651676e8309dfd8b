#include "platform/privacy_mode.h"

#include <mutex>

#include <fmt/format.h>

namespace platform::privacy_mode {
namespace {

std::mutex& creator_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Creator> creator_for(const std::string& key) {
  std::lock_guard lock(creator_mutex());
  auto it = PRIVACY_MODE_CREATOR().find(key);
  if (it == PRIVACY_MODE_CREATOR().end()) return std::nullopt;
  return it->second;
}

struct Current {
  std::mutex mutex;
  std::unique_ptr<PrivacyMode> impl;
};

// Locked before the creator registry whenever both are needed.
Current& PRIVACY_MODE() {
  static Current* c = [] {
    auto* cur = new Current;
    if (auto create = creator_for(DEFAULT_PRIVACY_MODE_IMPL())) cur->impl = (*create)(DEFAULT_PRIVACY_MODE_IMPL());
    return cur;
  }();
  return *c;
}

std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::string(const std::string&)>& reader() {
  static std::function<std::string(const std::string&)> r;
  return r;
}

}  // namespace

std::map<std::string, Creator>& PRIVACY_MODE_CREATOR() {
  static std::map<std::string, Creator> creators;
  return creators;
}

const std::string& DEFAULT_PRIVACY_MODE_IMPL() {
  static const std::string key;
  return key;
}

void set_option_reader(std::function<std::string(const std::string&)> r) {
  std::lock_guard lock(reader_mutex());
  reader() = std::move(r);
}

std::optional<int32_t> check_current_impl() {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  if (!c.impl) return std::nullopt;
  return c.impl->holder_conn_id();
}

bool is_privacy_mode_on() {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  return c.impl && c.impl->holder_conn_id() != 0;
}

std::optional<std::string> current_impl_key() {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  if (!c.impl) return std::nullopt;
  return c.impl->impl_key();
}

bool is_current_impl_key(const std::string& key) {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  return c.impl && c.impl->impl_key() == key;
}

std::optional<wyq_common::Result<void>> turn_off(int32_t conn_id, std::optional<uint8_t> state) {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  if (!c.impl) return std::nullopt;
  return c.impl->turn_off_privacy(conn_id, state);
}

wyq_common::Result<std::optional<bool>> turn_on(int32_t conn_id) {
  {
    std::function<std::string(const std::string&)> r;
    {
      std::lock_guard lock(reader_mutex());
      r = reader();
    }
    // Read as the option cache would be; the key in use is always the built-in one.
    if (r) (void)r("privacy-mode-impl-key");
  }
  const std::string& chosen = DEFAULT_PRIVACY_MODE_IMPL();
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  if (c.impl) {
    auto on = c.impl->check_on_conn_id(conn_id);
    if (!on) return std::unexpected(on.error());
    if (*on && c.impl->impl_key() == chosen) return std::optional<bool>(true);
  }
  const std::string installed = c.impl ? c.impl->impl_key() : std::string();
  if (installed != chosen) {
    auto create = creator_for(chosen);
    if (!create) return wyq_common::make_error(fmt::format("Unsupported privacy mode: {}", chosen));
    if (c.impl) c.impl->clear();
    c.impl = (*create)(chosen);
  }
  if (!c.impl) return std::optional<bool>();
  auto on = c.impl->turn_on_privacy(conn_id);
  if (!on) return std::unexpected(on.error());
  return std::optional<bool>(*on);
}

void apply_impl_key_option(const std::string& key) {
  auto& c = PRIVACY_MODE();
  std::lock_guard lock(c.mutex);
  if (c.impl && c.impl->impl_key() == key) return;
  auto create = creator_for(key);
  if (!create) return;
  if (c.impl) c.impl->clear();
  c.impl = (*create)(key);
}

}  // namespace platform::privacy_mode

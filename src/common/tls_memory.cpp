// Stand-alone memory of TLS choices, keyed like the transport's cache (host and
// port as written in the URL).

#include "common/tls_memory.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "wyq_common/config.h"

namespace common::tls_memory {
namespace {

struct Memory {
  std::shared_mutex mu;
  std::map<std::string, TlsType, std::less<>> types;
  std::map<std::string, bool, std::less<>> flags;
};

Memory& memory() {
  static Memory m;
  return m;
}

bool is_plain(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

std::string_view key_of(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url.substr(0, url.find_first_of("/?"));
}

}  // namespace

bool insecure_fallback_allowed() {
  return wyq_common::config::Config::get_option("allow-insecure-tls-fallback") == "Y";
}

std::optional<TlsType> cached_type(std::string_view url) {
  if (is_plain(url)) return TlsType::Plain;
  auto& m = memory();
  std::shared_lock lock(m.mu);
  auto it = m.types.find(key_of(url));
  if (it == m.types.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> cached_accept_invalid(std::string_view url) {
  if (!insecure_fallback_allowed() || is_plain(url)) return false;
  auto& m = memory();
  std::shared_lock lock(m.mu);
  auto it = m.flags.find(key_of(url));
  if (it == m.flags.end()) return std::nullopt;
  return it->second;
}

void remember(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain(url)) return;
  auto& m = memory();
  std::unique_lock lock(m.mu);
  std::string key(key_of(url));
  m.types[key] = type;
  m.flags[key] = accept_invalid;
}

void forget_all() {
  auto& m = memory();
  std::unique_lock lock(m.mu);
  m.types.clear();
  m.flags.clear();
}

}  // namespace common::tls_memory

// The two process-wide maps of the TLS choice per host.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "wyq_common/config/config.h"
#include "wyq_common/tls/tls_cache.h"

namespace wyq_common::tls {
namespace {

template <typename V>
struct GuardedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, V> map;

  std::optional<V> get(std::string_view key) {
    std::shared_lock lock(mu);
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view key, V value) {
    std::string owned(key);
    std::unique_lock lock(mu);
    map.insert_or_assign(std::move(owned), value);
  }
  void clear() {
    std::unique_lock lock(mu);
    map.clear();
  }
};

GuardedMap<TlsType>& TLS_TYPE_CACHE() {
  static GuardedMap<TlsType> cache;
  return cache;
}

GuardedMap<bool>& TLS_ACCEPT_INVALID_CERT_CACHE() {
  static GuardedMap<bool> cache;
  return cache;
}

}  // namespace

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

std::string_view tls_cache_key(std::string_view url) {
  std::string_view s = url;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  return s.substr(0, s.find_first_of("/?"));
}

bool insecure_tls_fallback_allowed() {
  return config::Config::get_option("allow-insecure-tls-fallback") == "Y";
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return TLS_TYPE_CACHE().get(tls_cache_key(url));
}

std::optional<bool> get_cached_tls_danger_accept_invalid_cert(std::string_view url) {
  if (!insecure_tls_fallback_allowed()) return false;
  if (is_plain_url(url)) return false;
  return TLS_ACCEPT_INVALID_CERT_CACHE().get(tls_cache_key(url));
}

void upsert_tls_cache(std::string_view url, TlsType type, bool danger_accept_invalid_cert) {
  if (is_plain_url(url)) return;
  auto key = tls_cache_key(url);
  TLS_TYPE_CACHE().put(key, type);
  TLS_ACCEPT_INVALID_CERT_CACHE().put(key, danger_accept_invalid_cert);
}

void clear_tls_cache() {
  TLS_TYPE_CACHE().clear();
  TLS_ACCEPT_INVALID_CERT_CACHE().clear();
}

}  // namespace wyq_common::tls

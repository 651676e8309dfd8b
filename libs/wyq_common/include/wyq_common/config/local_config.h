#pragma once

// The per-user local settings (local options, keyboard layout, carried UI
// values) and the status store of small values remembered between runs.

#include <array>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::config {

struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_extra;

  bool operator==(const LocalConfig&) const = default;

  // TOML form as it is in the file; the access token is whatever text the file holds.
  std::string to_toml() const;
  static Result<LocalConfig> from_toml(std::string_view text);

  // The local file as it is now, with the access token opened. Never fails.
  static LocalConfig load();
  // Writes LOCAL_CONFIG with the access token sealed; the caller holds its write lock.
  static void store();

  static std::string get_option(std::string_view key);
  static void set_option(std::string key, std::string value);
  static std::string get_kb_layout_type();
};

// The local option "allow-auto-record-outgoing" is exactly "Y".
bool allow_auto_record_outgoing();

// The key of the local option that holds the account's access token (a secret).
inline constexpr std::string_view kAccessTokenKey = "access_token";

struct StatusConfig {
  std::map<std::string, std::string> values;

  bool operator==(const StatusConfig&) const = default;

  std::string to_toml() const;
  static Result<StatusConfig> from_toml(std::string_view text);

  static StatusConfig load();
  // Writes STATUS_CONFIG; the caller holds its write lock.
  static void store();
};

std::string get_status_value(std::string_view key);
void set_status_value(std::string key, std::string value);

namespace detail {
struct LocalConfigGlobal {
  std::shared_mutex mu;
  LocalConfig value;
  // The sealed text last written or read for the access token: kept while the
  // token is unchanged, since every sealing draws a new nonce.
  std::string stored_access_token;
};
// LOCAL_CONFIG: loaded on first use, never reloaded.
LocalConfigGlobal& LOCAL_CONFIG();

struct StatusConfigGlobal {
  std::shared_mutex mu;
  StatusConfig value;
};
// STATUS_CONFIG: loaded on first use, never reloaded.
StatusConfigGlobal& STATUS_CONFIG();
}  // namespace detail

}  // namespace wyq_common::config

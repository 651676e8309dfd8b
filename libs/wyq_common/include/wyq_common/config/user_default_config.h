#pragma once

// User defaults: the starting display settings and toggles of a new session,
// from the forced display settings, the read-only user-default file and the
// default display settings, in that order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace wyq_common::config {

struct UserDefaultConfig {
  std::map<std::string, std::string> options;

  bool operator==(const UserDefaultConfig&) const = default;

  // Only `options` is taken, and only when it is a table of strings.
  static Result<UserDefaultConfig> from_toml(std::string_view text);
  // The user-default file, or the empty record.
  static UserDefaultConfig load();
  // The user default of `key`, read again from the file after more than a second.
  static std::string get(std::string_view key);

  // The layered lookup over this record, with the check that `key` has.
  std::string checked(std::string_view key) const;
  std::string get_choice(std::string_view key, std::string_view default_value,
                         std::span<const std::string_view> allowed) const;
  std::string get_decimal(std::string_view key, double default_value, double min, double max) const;
  std::string get_integer(std::string_view key, int32_t min, int32_t max) const;
};

namespace detail {

struct UserDefaultGlobal {
  std::shared_mutex mu;
  UserDefaultConfig value;
  std::chrono::steady_clock::time_point loaded;
};
// USER_DEFAULT_CONFIG: loaded on first use.
UserDefaultGlobal& USER_DEFAULT_CONFIG();

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Tests drive the reload interval with their own clock; set it before the first get.
void set_user_default_clock(MonotonicClock clock);

// An optional "+" or "-" and decimal digits only, within the signed 32-bit range.
std::optional<int32_t> parse_decimal_i32(std::string_view text);
// An optional sign, digits with an optional fraction and exponent; no blanks.
std::optional<double> parse_decimal_f64(std::string_view text);

}  // namespace detail

}  // namespace wyq_common::config

#pragma once

// Counts of wrong credentials per peer address, kept in memory only. IPv6 peers are
// also counted per /64, /56 and /48 prefix, since they can move within their
// provider's prefix at will. The check reads the counts and records nothing, so a
// caller can ask it before any other credential test; the outcome is recorded
// afterwards with record_failure.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/slot.h"

namespace server {

// Selects the table: 0 password, 1 two-factor code, 2 identity whitelist, 3 the
// OS account's password of a terminal login (counted apart from the device
// password, whose success must not clear it).
enum class LoginFailureKind : uint8_t { Password = 0, TwoFactor = 1, IdWhitelist = 2, OsLogin = 3 };

struct LoginFailureCounter {
  int32_t minute = 0;  // wall-clock minute of the last failure
  int32_t count = 0;   // failures within that minute
  int32_t total = 0;   // failures since the record was made
  bool operator==(const LoginFailureCounter&) const = default;
};

using LoginFailureCounters = std::map<std::string, LoginFailureCounter, std::less<>>;
using LoginFailureTable = channel::Slot<LoginFailureCounters>;
// One table per kind, each with its own lock.
LoginFailureTable& LOGIN_FAILURES(LoginFailureKind kind);
// Empties the tables (tests).
void clear_login_failures_for_test();

inline constexpr int32_t kAddressTotalLimit = 30;
inline constexpr int32_t kAddressPerMinuteLimit = 7;
inline constexpr int32_t kIdWhitelistStaleMinutes = 10;

// A prefix key and the total above which it refuses.
struct PrefixLimit {
  uint8_t prefix_len;
  int32_t limit;
};
inline constexpr std::array<PrefixLimit, 3> kPrefixLimits = {{{64, 60}, {56, 80}, {48, 100}}};

// The /64, /56 and /48 keys of an IPv6 address text (a "%zone" is dropped);
// none for anything that is not wholly an IPv6 address.
std::optional<std::array<std::string, 3>> ipv6_prefix_keys(std::string_view ip);
// The address text itself, then the prefix keys.
std::vector<std::string> failure_keys(std::string_view ip);

// Milliseconds since the epoch / 60000, truncated to 32 bits; 0 before the epoch.
int32_t login_failure_minute(std::chrono::system_clock::time_point now);
int32_t current_login_failure_minute();

// A refused attempt: the LoginResponse error to send and the alarm type to raise.
struct LoginFailureRefusal {
  std::string text;
  uint8_t alarm_type = 0;
};

struct LoginFailureCheck {
  LoginFailureCounter snapshot;  // of the address key; its minute goes to record_failure
  int32_t now_minute = 0;
  std::optional<LoginFailureRefusal> refusal;
  bool allowed() const { return !refusal; }
};

// Whether `ip` may try a credential of `kind` now. Reads only: a refused attempt
// must not be recorded.
LoginFailureCheck check_login_failure(std::string_view ip, LoginFailureKind kind, int32_t now_minute);

// The detail object of the alarm records of refused attempts.
nlohmann::json login_failure_alarm_info(std::string_view ip, std::string_view peer_id, std::string_view peer_name);

// Records the outcome of an allowed attempt. A success clears the address and its
// prefixes, but only when the address had a record at the check (snapshot_minute
// != 0); a failure counts against every key.
void record_failure(std::string_view ip, int32_t snapshot_minute, int32_t now_minute, bool success,
                    LoginFailureKind kind);

// OS logins count against the address (as above) and against the account they
// name, under the same limits, so that guesses spread over many addresses still
// add up. The account's key in the OsLogin table; a name is cut to
// kAccountKeyBytes, so that a long one costs no more than a short one.
inline constexpr size_t kAccountKeyBytes = 64;
std::string os_account_key(std::string_view account);
// Whether `ip` may try the password of `account` now; the snapshot is the address's.
LoginFailureCheck check_os_login_failure(std::string_view ip, std::string_view account, int32_t now_minute);
// The outcome of an allowed OS login: a failure counts against the address and the
// account; a success clears the account, and the address as record_failure does.
void record_os_login_failure(std::string_view ip, std::string_view account, const LoginFailureCheck& check,
                             bool success);

// Identity-whitelist records: dropped after 10 quiet minutes (before each whitelist
// check) and when the peer is authorised.
void purge_stale_id_whitelist_failures(std::string_view ip, int32_t now_minute);
void clear_login_failures(std::string_view ip, LoginFailureKind kind);

// The record of one key (zeros when absent), for diagnostics and tests.
LoginFailureCounter login_failure_counter(LoginFailureKind kind, std::string_view key);

}  // namespace server

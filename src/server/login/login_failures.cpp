// Wrong-credential counts per address and IPv6 prefix, and the refusals they cause.

#include "server/login/login_failures.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace server {
namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

int32_t saturating_inc(int32_t v) { return v == kInt32Max ? v : v + 1; }

// RFC 5952 text: lower-case groups without leading zeros, the first longest run
// of two or more zero groups written "::".
std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

LoginFailureCounter counter_of(const LoginFailureTable& table, std::string_view key) {
  return table.with([&](const LoginFailureCounters& counters) {
    auto it = counters.find(key);
    return it == counters.end() ? LoginFailureCounter{} : it->second;
  });
}

}  // namespace

constexpr size_t kKinds = 4;

LoginFailureTable& LOGIN_FAILURES(LoginFailureKind kind) {
  static auto* tables = new std::array<LoginFailureTable, kKinds>();  // lives until exit
  return (*tables)[std::min<size_t>(static_cast<size_t>(kind), kKinds - 1)];
}

void clear_login_failures_for_test() {
  for (auto kind : {LoginFailureKind::Password, LoginFailureKind::TwoFactor, LoginFailureKind::IdWhitelist,
                    LoginFailureKind::OsLogin}) {
    LOGIN_FAILURES(kind).set({});
  }
}

std::optional<std::array<std::string, 3>> ipv6_prefix_keys(std::string_view ip) {
  const std::string text(trim(ip.substr(0, ip.find('%'))));
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<std::string, 3> keys;
  for (size_t i = 0; i < kPrefixLimits.size(); ++i) {
    const size_t kept = kPrefixLimits[i].prefix_len / 8;
    auto masked = bytes;
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(kept), masked.end(), 0);
    keys[i] = ipv6_text(masked) + "/" + std::to_string(kPrefixLimits[i].prefix_len);
  }
  return keys;
}

std::vector<std::string> failure_keys(std::string_view ip) {
  std::vector<std::string> keys{std::string(ip)};
  if (auto prefixes = ipv6_prefix_keys(ip)) keys.insert(keys.end(), prefixes->begin(), prefixes->end());
  return keys;
}

int32_t login_failure_minute(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms < 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms) / 60000));
}

int32_t current_login_failure_minute() { return login_failure_minute(std::chrono::system_clock::now()); }

namespace {

// The address rules of one key's record: more than 30 in all, or 7 within the minute.
std::optional<LoginFailureRefusal> address_refusal(const LoginFailureCounter& counter, int32_t now_minute) {
  if (counter.total > kAddressTotalLimit) return LoginFailureRefusal{"Too many wrong attempts", 1};
  if (counter.minute == now_minute && counter.count >= kAddressPerMinuteLimit) {
    return LoginFailureRefusal{"Please try 1 minute later", 2};
  }
  return std::nullopt;
}

void count_failure(LoginFailureCounter& counter, int32_t now_minute) {
  if (counter.minute == now_minute) {
    counter.count = saturating_inc(counter.count);
  } else {
    counter.minute = now_minute;
    counter.count = 1;
  }
  counter.total = saturating_inc(counter.total);
}

}  // namespace

LoginFailureCheck check_login_failure(std::string_view ip, LoginFailureKind kind, int32_t now_minute) {
  LoginFailureCheck result;
  result.now_minute = now_minute;
  auto& table = LOGIN_FAILURES(kind);
  if (auto prefixes = ipv6_prefix_keys(ip)) {
    for (size_t i = 0; i < prefixes->size(); ++i) {
      const LoginFailureCounter counter = counter_of(table, (*prefixes)[i]);
      if (counter.total > kPrefixLimits[i].limit) {
        result.refusal = LoginFailureRefusal{
            "Too many wrong attempts for IPv6 prefix /" + std::to_string(kPrefixLimits[i].prefix_len), 6};
        return result;
      }
    }
  }
  result.snapshot = counter_of(table, ip);
  result.refusal = address_refusal(result.snapshot, now_minute);
  return result;
}

std::string os_account_key(std::string_view account) {
  return "account " + std::string(account.substr(0, kAccountKeyBytes));
}

LoginFailureCheck check_os_login_failure(std::string_view ip, std::string_view account, int32_t now_minute) {
  auto result = check_login_failure(ip, LoginFailureKind::OsLogin, now_minute);
  if (result.refusal || account.empty()) return result;
  result.refusal =
      address_refusal(counter_of(LOGIN_FAILURES(LoginFailureKind::OsLogin), os_account_key(account)), now_minute);
  return result;
}

void record_os_login_failure(std::string_view ip, std::string_view account, const LoginFailureCheck& check,
                             bool success) {
  record_failure(ip, check.snapshot.minute, check.now_minute, success, LoginFailureKind::OsLogin);
  if (account.empty()) return;
  LOGIN_FAILURES(LoginFailureKind::OsLogin).with([&](LoginFailureCounters& counters) {
    if (success) {
      counters.erase(os_account_key(account));
    } else {
      count_failure(counters[os_account_key(account)], check.now_minute);
    }
  });
}

nlohmann::json login_failure_alarm_info(std::string_view ip, std::string_view peer_id, std::string_view peer_name) {
  return nlohmann::json{{"ip", std::string(ip)}, {"id", std::string(peer_id)}, {"name", std::string(peer_name)}};
}

void record_failure(std::string_view ip, int32_t snapshot_minute, int32_t now_minute, bool success,
                    LoginFailureKind kind) {
  if (success && snapshot_minute == 0) return;
  auto keys = failure_keys(ip);
  // Prefixes first, the address last.
  std::rotate(keys.begin(), keys.begin() + 1, keys.end());
  LOGIN_FAILURES(kind).with([&](LoginFailureCounters& counters) {
    for (const auto& key : keys) {
      if (success) {
        counters.erase(key);
        continue;
      }
      count_failure(counters[key], now_minute);
    }
  });
}

void purge_stale_id_whitelist_failures(std::string_view ip, int32_t now_minute) {
  LOGIN_FAILURES(LoginFailureKind::IdWhitelist).with([&](LoginFailureCounters& counters) {
    for (const auto& key : failure_keys(ip)) {
      auto it = counters.find(key);
      if (it == counters.end()) continue;
      const int64_t age =
          std::clamp<int64_t>(int64_t{now_minute} - it->second.minute, std::numeric_limits<int32_t>::min(), kInt32Max);
      if (age >= kIdWhitelistStaleMinutes) counters.erase(it);
    }
  });
}

void clear_login_failures(std::string_view ip, LoginFailureKind kind) {
  LOGIN_FAILURES(kind).with([&](LoginFailureCounters& counters) {
    for (const auto& key : failure_keys(ip)) counters.erase(key);
  });
}

LoginFailureCounter login_failure_counter(LoginFailureKind kind, std::string_view key) {
  return counter_of(LOGIN_FAILURES(kind), key);
}

}  // namespace server

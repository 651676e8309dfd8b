// The synchronisation loop: sysinfo uploads, heartbeats and the console's orders.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "channel/paced_interval.h"
#include "channel/slot.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"
#include "wyqs_http/sync.h"

namespace wyqs_http::sync {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::wyqs_http::sync";
using nlohmann::json;
using wyq_common::config::Config;
using wyq_common::config::LocalConfig;

channel::Slot<bool>& SYSTEM_INFO_ACCEPTED() {
  static channel::Slot<bool> a{false};
  return a;
}
void set_accepted(bool v) { SYSTEM_INFO_ACCEPTED().set(v); }

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != s.npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

int64_t stored_timestamp() {
  const std::string text = LocalConfig::get_option("strategy_timestamp");
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<ConnIds> as_conn_ids(const json& v) {
  if (!v.is_array()) return std::nullopt;
  ConnIds ids;
  for (const auto& e : v) {
    auto n = as_i64(e);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
    ids.push_back(static_cast<int32_t>(*n));
  }
  return ids;
}

std::optional<std::map<std::string, std::string>> text_map(const json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return std::nullopt;
    out[k] = e.get<std::string>();
  }
  return out;
}

std::string user_of(const json& info) {
  auto it = info.find("username");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

// True when the federation took the answer as an identity change: the tick ends.
bool upload_sysinfo(LoopState& st, const Hooks& hooks, const std::string& url, const std::string& id, json info,
                    const std::string& user, Clock::time_point now) {
  info["version"] = std::string(build_info::VERSION);
  info["id"] = id;
  info["uuid"] = base64(wyq_common::get_uuid());
  for (const char* key : {"preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
                          "preset-address-book-password", "preset-address-book-note"}) {
    if (auto v = Config::get_option(key); !v.empty()) info[key] = v;
  }
  for (const char* key : {"preset-user-name", "preset-strategy-name", "preset-device-group-name"}) {
    if (auto v = hooks.builtin_option(key); !v.empty()) info[key] = v;
  }
  if (auto v = Config::get_option("preset-device-username"); !v.empty()) info["username"] = v;
  if (auto v = Config::get_option("preset-device-name"); !v.empty()) info["hostname"] = v;
  if (auto v = Config::get_option("preset-note"); !v.empty()) info["preset-note"] = v;
  if (hooks.sign) hooks.sign(info, 1, url);
  auto answer = hooks.post(replace_all(url, "heartbeat", "sysinfo"), info.dump());
  if (!answer) {
    st.upload.last_failed_upload = now;
    return false;
  }
  if (hooks.federation_answer && hooks.federation_answer(*answer, url, id)) return true;
  if (answer->text == "SYSINFO_UPDATED") {
    st.upload = {true, url, id, user, std::nullopt};
    WLOG_INFO("sysinfo updated");
    set_accepted(true);
  } else if (answer->text == "ID_NOT_FOUND") {
    st.upload.last_failed_upload.reset();
  } else {
    st.upload.last_failed_upload = now;
  }
  return false;
}

// A strategy changes options: only from an answer that cannot have been forged on the way.
bool take_strategy(const std::optional<std::map<std::string, std::string>>& options, const PostAnswer& answer,
                   const Hooks& hooks) {
  static wyq_common::LogThrottle refused(std::chrono::seconds(600));
  if (!answer.verified_tls) {
    if (auto [log, count] = refused.should_log(); log) {
      WLOG_WARN("strategy ignored: the answer did not come over https with a checked certificate{}",
                wyq_common::LogThrottle::suffix(count));
    }
    return false;
  }
  if (!options) return false;
  WLOG_INFO("strategy updated");
  return apply_config_options(*options, hooks);
}

// Closing sessions is as strong an order as a strategy: an answer that may have
// been forged on the way closes nothing.
void take_disconnect(const ConnIds& conns, const PostAnswer& answer) {
  static wyq_common::LogThrottle refused(std::chrono::seconds(600));
  if (!answer.verified_tls) {
    if (auto [log, count] = refused.should_log(); log) {
      WLOG_WARN("disconnect ignored: the answer did not come over https with a checked certificate{}",
                wyq_common::LogThrottle::suffix(count));
    }
    return;
  }
  publish_signal(conns);
}

void heartbeat(LoopState& st, const Hooks& hooks, const std::string& url, const std::string& id, const ConnIds& conns) {
  json body = json::object();
  body["id"] = id;
  body["uuid"] = base64(wyq_common::get_uuid());
  body["ver"] = wyq_common::version_to_number(build_info::VERSION);
  if (!conns.empty()) body["conns"] = conns;
  const int64_t sent_at = stored_timestamp();
  body["modified_at"] = sent_at;
  if (hooks.sign) hooks.sign(body, 0, url);
  auto answer = hooks.post(url, body.dump());
  if (!answer) {
    if (auto [log, count] = st.heartbeat_failed.should_log(); log) {
      WLOG_WARN("Heartbeat failed: {}{}", answer.error().message, wyq_common::LogThrottle::suffix(count));
    }
    return;
  }
  if (hooks.federation_answer) hooks.federation_answer(*answer, url, id);
  auto orders = read_orders(answer->text);
  if (!orders) return;
  if (orders->sysinfo) {
    st.upload.uploaded = false;
    WLOG_INFO("sysinfo required to forcely update");
  }
  if (orders->disconnect) take_disconnect(*orders->disconnect, *answer);
  // The time stamp is stored only once its strategy is in place, so that one that
  // failed (or was refused) comes again with the next answer.
  const bool strategy_in_place = !orders->has_strategy || take_strategy(orders->strategy, *answer, hooks);
  if (orders->modified_at && *orders->modified_at != sent_at && strategy_in_place) {
    LocalConfig::set_option("strategy_timestamp", std::to_string(*orders->modified_at));
  }
}

}  // namespace

bool server_accepted_sysinfo() { return SYSTEM_INFO_ACCEPTED().get(); }

std::string heartbeat_url(const std::string& api, const Hooks& hooks) {
  if (api.empty() || (hooks.public_host && hooks.public_host(api))) return {};
  return api + "/api/heartbeat";
}

std::optional<Orders> read_orders(std::string_view answer) {
  auto doc = wyq_common::parse_bounded_json(answer, {.max_depth = 32});
  if (!doc || !doc->is_object()) return std::nullopt;
  Orders o;
  o.sysinfo = doc->contains("sysinfo");
  if (auto it = doc->find("disconnect"); it != doc->end()) o.disconnect = as_conn_ids(*it);
  if (auto it = doc->find("modified_at"); it != doc->end()) o.modified_at = as_i64(*it);
  if (auto it = doc->find("strategy"); it != doc->end()) {
    o.has_strategy = true;
    o.strategy = read_strategy(*it);
  }
  return o;
}

std::optional<std::map<std::string, std::string>> read_strategy(const json& strategy) {
  const json* config = nullptr;
  const json* extra = nullptr;
  if (strategy.is_object()) {
    if (auto it = strategy.find("config_options"); it != strategy.end()) config = &*it;
    if (auto it = strategy.find("extra"); it != strategy.end()) extra = &*it;
  } else if (strategy.is_array() && strategy.size() <= 2) {
    if (!strategy.empty()) config = &strategy[0];
    if (strategy.size() == 2) extra = &strategy[1];
  } else {
    return std::nullopt;
  }
  if (extra && !text_map(*extra)) return std::nullopt;
  if (!config) return std::map<std::string, std::string>{};
  return text_map(*config);
}

bool apply_config_options(const std::map<std::string, std::string>& options, const Hooks& hooks) {
  const auto defaults = wyq_common::config::DEFAULT_SETTINGS().copy();
  const bool servers_allowed = hooks.builtin_option && hooks.builtin_option(kAllowStrategyServers) == "Y";
  std::vector<std::string> changed, refused;
  std::map<std::string, std::string> wanted;
  for (const auto& [key, value] : options) {
    if (!servers_allowed && std::ranges::find(kServerKeys, key) != std::end(kServerKeys)) {
      refused.push_back(key);
      continue;
    }
    wanted[key] = value;
    changed.push_back(key);
  }
  // Names only: values may be passwords.
  if (!refused.empty()) WLOG_WARN("strategy: keys refused: {}", fmt::join(refused, ", "));
  if (!changed.empty()) WLOG_INFO("strategy: keys set: {}", fmt::join(changed, ", "));
  // Only the strategy's keys change, on the record as it is at the store: a copy
  // of all options taken before would undo another writer's store meanwhile.
  (void)wyq_common::config::Config2::update([&](wyq_common::config::Config2& c) {
    const auto before = c.options;
    for (const auto& [key, value] : wanted) {
      auto d = defaults.find(key);
      const bool no_value = value.empty() && (d == defaults.end() || d->second.empty());
      if (no_value || !wyq_common::config::should_store_option(wyq_common::config::OVERRIDE_SETTINGS(), key,
                                                               wyq_common::config::DEFAULT_SETTINGS(), value)) {
        c.options.erase(key);
      } else {
        c.options.insert_or_assign(key, value);
      }
    }
    return c.options != before;
  });
  const auto overridden = wyq_common::config::OVERRIDE_SETTINGS().copy();
  for (const auto& [key, value] : wanted) {
    if (!overridden.contains(key) && Config::get_option(key) != value) return false;
  }
  return true;
}

void tick(LoopState& st, const Hooks& hooks, const Timing& timing, Clock::time_point now) {
  const std::string url = heartbeat_url(hooks.api_address(), hooks);
  const std::string id = Config::get_id();
  if (url.empty()) {
    set_accepted(false);
    return;
  }
  if (Config::get_option("stop-service") == "Y") return;
  const ConnIds conns = hooks.live_conns ? hooks.live_conns() : ConnIds{};
  if (st.upload.uploaded && (url != st.upload.url || id != st.upload.id)) {
    st.upload.uploaded = false;
    set_accepted(false);
  }
  json info = gather_sysinfo(hooks);
  const std::string user = user_of(info);
  const bool wanted = !st.upload.uploaded || st.upload.username != user;
  const bool waited = !st.upload.last_failed_upload || now - *st.upload.last_failed_upload >= timing.upload_retry;
  if (wanted && waited && upload_sysinfo(st, hooks, url, id, std::move(info), user, now)) return;
  if (conns.empty() && st.last_heartbeat && now - *st.last_heartbeat < timing.idle_heartbeat) return;
  st.last_heartbeat = now;
  heartbeat(st, hooks, url, id, conns);
}

void sync_loop(Hooks hooks, Timing timing) {
  const auto start = Clock::now();
  channel::PacedInterval<Clock> interval(timing.period, start + timing.period, start);
  LoopState st;
  while (true) {
    std::this_thread::sleep_until(interval.next_due());
    if (interval.poll(Clock::now())) tick(st, hooks, timing, Clock::now());
  }
}

void start(Hooks hooks, Timing timing) {
  static std::once_flag once;
  std::call_once(once, [&] { std::thread(sync_loop, std::move(hooks), timing).detach(); });
}

}  // namespace wyqs_http::sync

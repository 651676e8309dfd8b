#include "pellam_federazione/failover.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "channel/mailbox.h"
#include "pellam_federazione/throttle.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/log.h"

namespace pellam_federazione {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::pellam_federazione";
using wyq_common::config::FORCED_RENDEZVOUS_SERVER;

std::mutex& env_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}

FailoverEnv& env_slot() {
  static auto* env = new FailoverEnv();
  return *env;
}

Clock::time_point now_of(const FailoverEnv& env) { return env.now ? env.now() : Clock::now(); }

bool probe_of(const FailoverEnv& env, const std::string& addr) {
  return env.probe ? env.probe(addr) : probe_server_within(addr, env.probe_timeout);
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Comparison form of an api text: trimmed, trailing "/" removed, case kept.
std::string_view trimmed_api(std::string_view api) {
  api = text::trim(api);
  while (api.ends_with('/')) api.remove_suffix(1);
  return api;
}

// Host and port of a normalised address ("host:port" or "[v6]:port").
std::pair<std::string, std::string> host_port(const std::string& target) {
  if (target.starts_with('[')) {
    const size_t close = target.find("]:");
    if (close == std::string::npos) return {target, ""};
    return {target.substr(1, close - 1), target.substr(close + 2)};
  }
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return {target, ""};
  return {target.substr(0, colon), target.substr(colon + 1)};
}

bool connect_one(const addrinfo& ai, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

// Reaching the TCP port is the whole test: nothing is sent.
bool connect_within(const std::string& target, Clock::time_point deadline) {
  auto [host, port] = host_port(target);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || port.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) ok = connect_one(*ai, deadline);
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

FailoverState& FAILOVER_STATE() {
  static auto* s = new FailoverState();
  return *s;
}

SavedForced& SAVED_FORCED_RENDEZVOUS() {
  static auto* s = new SavedForced();
  return *s;
}

std::atomic<uint32_t>& PENDING_PROBES() {
  static std::atomic<uint32_t> n{0};
  return n;
}

void set_failover_env(FailoverEnv env) {
  std::lock_guard lock(env_mu());
  env_slot() = std::move(env);
}

FailoverEnv failover_env() {
  std::lock_guard lock(env_mu());
  return env_slot();
}

std::string normalize_rendezvous_addr(std::string_view addr) {
  const std::string s(text::trim(addr));
  const std::string port = ":" + std::to_string(wyq_common::config::RENDEZVOUS_PORT);
  if (s.starts_with('[')) return s.find("]:") != std::string::npos ? s : s + port;
  const auto colons = std::count(s.begin(), s.end(), ':');
  if (colons > 1) return "[" + s + "]" + port;
  if (colons == 1) return s;
  return s + port;
}

std::string home_rendezvous_server(const Elenco& list) {
  std::string first = SAVED_FORCED_RENDEZVOUS().with(
      [](std::optional<std::string>& saved) { return saved ? *saved : FORCED_RENDEZVOUS_SERVER().get(); });
  if (!blank(first)) return first;
  if (std::string custom = wyq_common::config::Config::get_option("custom-rendezvous-server"); !blank(custom)) {
    return custom;
  }
  const std::string_view home = trimmed_api(list.home);
  for (const auto& s : list.servers) {
    if (trimmed_api(s.api) == home) return blank(s.wyqs) ? std::string() : s.wyqs;
  }
  return {};
}

bool probe_server(const std::string& addr) { return probe_server_within(addr, failover_env().probe_timeout); }

bool probe_server_within(const std::string& addr, std::chrono::milliseconds timeout) {
  if (PENDING_PROBES().fetch_add(1) >= kMaxPendingProbes) {
    PENDING_PROBES().fetch_sub(1);
    static wyq_common::LogThrottle site(kLogThrottlePeriod);
    if (auto suffix = throttle_pass(site)) {
      WLOG_WARN("federazione: troppe prove appese (DNS bloccato?), salto la prova di {}{}", addr, *suffix);
    }
    return true;
  }
  const auto deadline = Clock::now() + timeout;
  channel::Mailbox<bool> box;
  // The thread may outlive this call (a resolver that hangs); its result is then dropped.
  auto started =
      platform::try_spawn_detached_thread([tx = std::move(box.tx), target = normalize_rendezvous_addr(addr), deadline] {
        const bool connected = connect_within(target, deadline);
        PENDING_PROBES().fetch_sub(1);
        (void)tx.push(connected);
      });
  if (!started) {
    PENDING_PROBES().fetch_sub(1);
    return true;
  }
  auto connected = box.rx.pop_until(deadline);
  return !connected.value_or(false);
}

void find_responding_server(const Elenco& list, const Hooks& hooks) {
  const FailoverEnv env = failover_env();
  std::vector<ServerFed> candidates;
  {
    auto& st = FAILOVER_STATE();
    std::lock_guard lock(st.mu);
    const auto now = now_of(env);
    const std::string current = st.current_api.value_or(list.home);
    std::erase_if(st.excluded, [&](const auto& e) { return now - e.second >= kExclusionPeriod; });
    for (const auto& s : list.servers) {
      if (candidates.size() == kMaxCandidates) break;
      if (blank(s.wyqs) || trimmed_api(s.api) == trimmed_api(current) || st.excluded.contains(s.api)) continue;
      candidates.push_back(s);
    }
  }
  if (candidates.empty()) {
    static wyq_common::LogThrottle site(kLogThrottlePeriod);
    if (auto suffix = throttle_pass(site)) WLOG_WARN("federazione: nessun altro server da provare{}", *suffix);
    return;
  }
  channel::Mailbox<std::pair<std::string, bool>> box;
  size_t expected = 0;
  Clock::time_point last_start = Clock::now();
  for (const auto& c : candidates) {
    auto started = platform::try_spawn_detached_thread([tx = box.tx, api = c.api, wyqs = c.wyqs, env] {
      (void)tx.push({api, !probe_of(env, wyqs)});
    });
    last_start = Clock::now();
    if (started) ++expected;
  }
  { auto drop = std::move(box.tx); }
  const auto deadline = last_start + env.probe_timeout + std::chrono::seconds(1);
  std::optional<std::string> winner;
  for (size_t received = 0; received < expected && !winner; ++received) {
    auto result = box.rx.pop_until(deadline);
    if (!result) break;
    if (result->second) winner = std::move(result->first);
  }
  if (!winner) {
    static wyq_common::LogThrottle site(kLogThrottlePeriod);
    if (auto suffix = throttle_pass(site))
      WLOG_WARN("federazione: nessun server della federazione risponde{}", *suffix);
    return;
  }
  std::optional<ServerFed> target;
  {
    auto& st = FAILOVER_STATE();
    std::lock_guard lock(st.mu);
    if (trimmed_api(*winner) == trimmed_api(list.home)) {
      st.current_api.reset();
    } else {
      auto it = std::ranges::find_if(list.servers,
                                     [&](const ServerFed& s) { return trimmed_api(s.api) == trimmed_api(*winner); });
      if (it == list.servers.end()) return;
      target = *it;
      st.current_api = *winner;
    }
    st.failed_probes = 0;
    st.home_successes = 0;
  }
  switch_server(target, hooks);
}

void switch_server(const std::optional<ServerFed>& target, const Hooks& hooks) {
  if (target) {
    WLOG_INFO("federazione: casa non risponde, mi registro su {}", target->wyqs);
  } else {
    WLOG_INFO("federazione: torno al server di casa");
  }
  set_active_server(target);
  if (hooks.restart_rendezvous) hooks.restart_rendezvous();
}

void set_active_server(const std::optional<ServerFed>& target) {
  ACTIVE_SERVER().with([&](std::optional<ServerFed>& active) {
    FORCED_RENDEZVOUS_SERVER().with([&](std::string& forced) {
      SAVED_FORCED_RENDEZVOUS().with([&](std::optional<std::string>& saved) {
        if (!target) {
          if (saved) forced = *std::exchange(saved, std::nullopt);
        } else {
          // A move from one federation server to another keeps what home had.
          if (!saved) saved = forced;
          forced = normalize_rendezvous_addr(target->wyqs);
        }
        active = target;
      });
    });
  });
}

}  // namespace pellam_federazione

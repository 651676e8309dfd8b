#include <sodium.h>
#include <sys/prctl.h>

#include <thread>

#include "pellam_federazione/failover.h"
#include "pellam_federazione/throttle.h"
#include "platform/thread.h"
#include "wyq_common/log.h"

namespace pellam_federazione {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::pellam_federazione";
using wyq_common::config::Config;

void sleep_of(const FailoverEnv& env, Clock::duration d) {
  if (env.sleep) {
    env.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

bool probe_with(const FailoverEnv& env, const std::string& addr) {
  return env.probe ? env.probe(addr) : probe_server_within(addr, env.probe_timeout);
}

// The list is gone while away: back home, exclusions kept.
void return_home_without_list(const Hooks& hooks) {
  {
    auto& st = FAILOVER_STATE();
    std::lock_guard lock(st.mu);
    st.current_api.reset();
    st.failed_probes = 0;
    st.home_successes = 0;
  }
  switch_server(std::nullopt, hooks);
}

}  // namespace

std::atomic<bool>& WATCHER_STARTED() {
  static std::atomic<bool> started{false};
  return started;
}

std::atomic<bool>& FEDERATION_WAKE() {
  static std::atomic<bool> wake{false};
  return wake;
}

void start_watcher(Hooks hooks) {
  if (WATCHER_STARTED().exchange(true)) return;
  auto started = platform::try_spawn_detached_thread([hooks = std::move(hooks)] {
    // The kernel keeps 15 bytes of the name.
    ::prctl(PR_SET_NAME, "pellam-federazione", 0, 0, 0);
    watch_loop(hooks);
  });
  if (!started) {
    WLOG_ERROR("federazione: controllo non avviato: {}", started.error().message);
    WATCHER_STARTED().store(false);
  }
}

void watch_loop(const Hooks& hooks) {
  uint32_t counter = 0;
  while (true) {
    const bool woken = wait_for_cycle();
    run_cycle(woken, counter, hooks);
  }
}

bool wait_for_cycle() {
  const FailoverEnv env = failover_env();
  for (int i = 0; i < kTicksPerCycle; ++i) {
    sleep_of(env, env.tick);
    if (FEDERATION_WAKE().exchange(false)) return true;
  }
  return false;
}

void run_cycle(bool woken, uint32_t& counter, const Hooks& hooks) {
  if (Config::get_option("stop-service") == "Y") return;
  const FailoverEnv env = failover_env();
  const auto list = load_elenco();
  if (!list) {
    if (active_server()) return_home_without_list(hooks);
    return;
  }
  const auto active = active_server();
  if (active && woken) {
    find_responding_server(*list, hooks);
    return;
  }
  if (!active) {
    const auto& configured = hooks.configured_api_server;
    if (!list->da.empty() && configured && normalize_api_url(list->da) != normalize_api_url(configured())) {
      WLOG_INFO("federazione: il server di casa è cambiato, elenco della federazione cancellato");
      if (auto r = Config::set_option("pellam-federation", ""); !r) {
        WLOG_ERROR("federazione: elenco non salvato: {}", r.error().message);
      }
      return;
    }
    if (woken) {
      find_responding_server(*list, hooks);
      return;
    }
  }

  ++counter;
  bool in_use_failed = false;
  std::optional<bool> home_failed;
  if (active) {
    in_use_failed = probe_with(env, active->wyqs);
    if (counter % kHomeProbeEvery == 0) home_failed = probe_with(env, home_rendezvous_server(*list));
  } else {
    in_use_failed = probe_with(env, home_rendezvous_server(*list));
  }

  bool search = false;
  bool go_home = false;
  {
    auto& st = FAILOVER_STATE();
    std::lock_guard lock(st.mu);
    if (home_failed && st.current_api) {
      if (*home_failed) {
        st.home_successes = 0;
      } else if (++st.home_successes >= kHomeSuccessesToReturn) {
        st.current_api.reset();
        st.failed_probes = 0;
        st.home_successes = 0;
        go_home = true;
      }
    }
    if (!go_home) {
      if (!in_use_failed) {
        st.failed_probes = 0;
      } else if (++st.failed_probes >= kFailedProbesToSearch) {
        st.failed_probes = 0;
        search = true;
      }
    }
  }
  if (search) {
    find_responding_server(*list, hooks);
  } else if (go_home) {
    switch_server(std::nullopt, hooks);
  }
}

RefusalOutcome on_register_refused(std::string_view host) {
  const FailoverEnv env = failover_env();
  {
    auto& st = FAILOVER_STATE();
    std::unique_lock lock(st.mu);
    if (st.current_api) {
      st.excluded[*st.current_api] = env.now ? env.now() : Clock::now();
      lock.unlock();
      static wyq_common::LogThrottle site(kLogThrottlePeriod);
      if (auto suffix = throttle_pass(site)) {
        WLOG_ERROR("federazione: {} rifiuta l'ID, lo escludo per un'ora{}", host, *suffix);
      }
      FEDERATION_WAKE().store(true);
      return RefusalOutcome::Done;
    }
  }
  if (load_elenco()) {
    static wyq_common::LogThrottle site(kLogThrottlePeriod);
    if (auto suffix = throttle_pass(site)) {
      WLOG_ERROR(
          "UUID_MISMATCH da {}: nella federazione l'ID non si cambia da solo, lo cambia solo il server di casa{}", host,
          *suffix);
    }
    return RefusalOutcome::Done;
  }
  WLOG_INFO("UUID_MISMATCH received from {}", host);
  const std::string id = std::to_string(1000000000u + randombytes_uniform(1000000000u));
  const std::string old = Config::get_id();
  Config::set_id(id);
  WLOG_INFO("id updated from {} to {}", old, id);
  return RefusalOutcome::RegisterAgain;
}

}  // namespace pellam_federazione

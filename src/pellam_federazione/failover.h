#pragma once

// The fail-over: probes of rendezvous servers, the search of the federation list
// and the moves between servers; the watcher thread that decides when to move;
// the handling of an identity that a rendezvous server refuses.
//
// Threads: the watcher thread alone writes ACTIVE_SERVER, FORCED_RENDEZVOUS_SERVER
// and SAVED_FORCED_RENDEZVOUS (taken in that order). FailoverState is locked only
// briefly, never across a probe; the refusal handler takes it while its caller
// holds the rendezvous client's mismatch slot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellam_federazione/pellam_federazione.h"

namespace pellam_federazione {

using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kMaxPendingProbes = 8;
// A search probes at most this many servers of a list.
inline constexpr size_t kMaxCandidates = 16;
inline constexpr std::chrono::hours kExclusionPeriod{1};
inline constexpr uint32_t kFailedProbesToSearch = 3;
inline constexpr uint32_t kHomeSuccessesToReturn = 2;
inline constexpr uint32_t kHomeProbeEvery = 3;
inline constexpr int kTicksPerCycle = 20;

struct FailoverState {
  std::mutex mu;
  std::optional<std::string> current_api;
  std::map<std::string, Clock::time_point> excluded;  // exact api text -> when refused
  uint32_t failed_probes = 0;
  uint32_t home_successes = 0;
};
FailoverState& FAILOVER_STATE();

using SavedForced = channel::Slot<std::optional<std::string>>;
SavedForced& SAVED_FORCED_RENDEZVOUS();

std::atomic<uint32_t>& PENDING_PROBES();
std::atomic<bool>& WATCHER_STARTED();
std::atomic<bool>& FEDERATION_WAKE();

// Time and probing of the fail-over; tests replace them. Set before the watcher starts.
// Process-wide, not a parameter: it serves the process's one watcher thread and the
// refused-registration answer, which work on the process-wide FAILOVER_STATE.
struct FailoverEnv {
  std::function<Clock::time_point()> now;              // empty: the steady clock
  std::function<void(Clock::duration)> sleep;          // empty: this thread sleeps
  std::function<bool(const std::string& addr)> probe;  // true when failed; empty: probe_server
  std::chrono::milliseconds tick{1000};                // the watcher's wait step
  std::chrono::milliseconds probe_timeout{5000};
};
void set_failover_env(FailoverEnv env);
FailoverEnv failover_env();

// Rendezvous address with the default port.
std::string normalize_rendezvous_addr(std::string_view addr);
// The home server's rendezvous address; may be empty.
std::string home_rendezvous_server(const Elenco& list);
// True when no TCP connection to the address was made in time (or the probe was skipped).
bool probe_server(const std::string& addr);
bool probe_server_within(const std::string& addr, std::chrono::milliseconds timeout);
// Probes the other servers of the list and moves to the first that answers.
void find_responding_server(const Elenco& list, const Hooks& hooks);
// Logs, sets the active server (none = home) and restarts the rendezvous client.
void switch_server(const std::optional<ServerFed>& target, const Hooks& hooks);
void set_active_server(const std::optional<ServerFed>& target);

// Starts the watcher thread "pellam-federazione" once per process.
void start_watcher(Hooks hooks);
[[noreturn]] void watch_loop(const Hooks& hooks);
// The wait before a cycle: true when a wake ended it.
bool wait_for_cycle();
// One cycle after its wait; `counter` counts the cycles that reached the probes.
void run_cycle(bool woken, uint32_t& counter, const Hooks& hooks);

enum class RefusalOutcome : uint8_t { Done, RegisterAgain };
// A rendezvous host refused the device's identity. The caller holds the mismatch
// slot and has marked the key unconfirmed; RegisterAgain: a new identity was stored
// and the device should register it on that connection.
RefusalOutcome on_register_refused(std::string_view host);

}  // namespace pellam_federazione

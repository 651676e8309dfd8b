#pragma once

// The drivers that run a service on its thread: the restarting driver runs a
// long-lived loop again and again (the video services), the periodic driver runs
// a short step at a fixed interval. Both work only while someone is subscribed,
// and end when the service is no longer active.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "service/service.h"
#include "wyq_common/error.h"

namespace service {

// The clock of a service thread; tests drive their own.
class ThreadClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ThreadClock() = default;
  virtual Clock::time_point now() = 0;
  // Sleeps the whole duration (resumed after interruptions).
  virtual void sleep_for(Clock::duration d) = 0;
  // The pause of an idle pass: up to `d`, over as soon as a connection subscribes
  // to `state` or it ends. A clock of its own time just sleeps.
  virtual void idle_for(Clock::duration d, const ServiceStateBase& state) {
    (void)state;
    sleep_for(d);
  }
};
ThreadClock& steady_thread_clock();

inline constexpr std::chrono::milliseconds kPassPause{30};
inline constexpr std::chrono::milliseconds kFirstFailurePause{30};
inline constexpr std::chrono::milliseconds kLongestFailurePause{1000};
// The run length under which two switches in a row (kSwitchRun) pause.
inline constexpr std::chrono::milliseconds kQuickSwitchRun{100};

// One run of a video service's loop; returns when the loop ends.
using ServiceLoop = std::function<wyq_common::Result<void>(std::shared_ptr<ConnServiceState>)>;

// The pause after a failed run: back to the first pause after a run longer than a
// second, else doubled up to `longest`.
std::chrono::milliseconds next_failure_pause(std::chrono::milliseconds pause, ThreadClock::Clock::duration run,
                                             std::chrono::milliseconds longest = kLongestFailurePause);

// How a service that keeps failing backs off.
struct FailureBackoff {
  std::chrono::milliseconds longest = kLongestFailurePause;
  // The same error again is logged at Debug only; its first time says that the
  // service backs off.
  bool quiet_repeats = false;
};

void run_video_service_thread(std::shared_ptr<ConnServiceState> state, ServiceLoop loop,
                              ThreadClock& clock = steady_thread_clock(), FailureBackoff backoff = {});

// The step of a periodic service and the reset of its state after the last
// subscriber left.
struct PeriodicStep {
  std::function<void()> run;
  std::function<void()> reset;
};

void run_periodic(std::shared_ptr<ServiceStateBase> state, ThreadClock::Clock::duration interval, PeriodicStep step,
                  ThreadClock& clock = steady_thread_clock());

}  // namespace service

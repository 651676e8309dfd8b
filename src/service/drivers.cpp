// The restarting and periodic drivers of service threads.

#include "service/drivers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "wyq_common/log.h"

namespace service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::service";

class SteadyThreadClock final : public ThreadClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration d) override {
    // sleep_until on the steady clock resumes after signals until the time is reached.
    const auto until = Clock::now() + d;
    while (Clock::now() < until) std::this_thread::sleep_until(until);
  }
  void idle_for(Clock::duration d, const ServiceStateBase& state) override { state.wait_for_subscription(d); }
};

}  // namespace

ThreadClock& steady_thread_clock() {
  static SteadyThreadClock clock;
  return clock;
}

std::chrono::milliseconds next_failure_pause(std::chrono::milliseconds pause, ThreadClock::Clock::duration run,
                                             std::chrono::milliseconds longest) {
  if (run > std::chrono::seconds(1)) return kFirstFailurePause;
  return std::min(pause * 2, longest);
}

void run_video_service_thread(std::shared_ptr<ConnServiceState> state, ServiceLoop loop, ThreadClock& clock,
                              FailureBackoff backoff) {
  std::chrono::milliseconds pause = kFirstFailurePause;
  bool quick_switch = false;
  std::optional<std::string> repeating;  // the error of the failures in a row
  while (true) {
    if (!state->is_active()) {
      WLOG_INFO("Service {} exit", state->name());
      return;
    }
    if (state->has_subscribers()) {
      WLOG_DEBUG("Enter {} service inner loop", state->name());
      const auto started = clock.now();
      const uint64_t subscriptions = state->subscription_count();
      auto r = loop(state);
      if (!r) {
        if (!backoff.quiet_repeats || r.error().message != repeating) {
          WLOG_ERROR("Error of {} service: {}", state->name(), r.error().message);
          if (backoff.quiet_repeats) {
            WLOG_WARN("The {} service retries with pauses growing up to {} s while this error lasts", state->name(),
                      std::chrono::duration_cast<std::chrono::seconds>(backoff.longest).count());
          }
        } else {
          // The same words as the first time, so that a reader of the log pairs every run's end.
          WLOG_DEBUG("Error of {} service: {} (again)", state->name(), r.error().message);
        }
        repeating = r.error().message;
        const auto now = clock.now();
        const auto run = now > started ? now - started : ThreadClock::Clock::duration::zero();
        if (r.error().message == kSwitchRun) {
          // A switch is no failure: the next run starts at once, for the viewer
          // that joined or the display that changed (it waited 60-90 ms). Only
          // switches that come back to back get the first pause, so none spins;
          // one for a viewer who subscribed meanwhile is no spin.
          const bool quick = run < kQuickSwitchRun && state->subscription_count() == subscriptions;
          if (quick && quick_switch) clock.sleep_for(kFirstFailurePause);
          quick_switch = quick;
          pause = kFirstFailurePause;
          continue;
        }
        quick_switch = false;
        pause = next_failure_pause(pause, run, backoff.longest);
        // A long pause ends early for a viewer who subscribes, or for the end.
        if (pause > kLongestFailurePause) {
          clock.idle_for(pause, *state);
        } else {
          clock.sleep_for(pause);
        }
      } else {
        repeating.reset();
        WLOG_DEBUG("Exit {} service inner loop", state->name());
        // A run that ended well ends the backoff: a later switch (a viewer joining)
        // must not wait out the pauses of failures long past.
        pause = kFirstFailurePause;
        quick_switch = false;
        // A viewer that subscribed after the run's last look (its predecessor had
        // just left) is served at once: the idle pass waits for a later one.
        if (state->subscription_count() != subscriptions && state->has_subscribers()) continue;
      }
    }
    clock.idle_for(kPassPause, *state);
  }
}

void run_periodic(std::shared_ptr<ServiceStateBase> state, ThreadClock::Clock::duration interval, PeriodicStep step,
                  ThreadClock& clock) {
  bool had_subscribers = false;
  while (true) {
    if (!state->is_active()) {
      WLOG_INFO("Service {} exit", state->name());
      return;
    }
    const auto started = clock.now();
    const bool has = state->has_subscribers();
    if (has) {
      if (step.run) step.run();
    } else if (had_subscribers && step.reset) {
      step.reset();
    }
    had_subscribers = has;
    const auto now = clock.now();
    const auto elapsed = now > started ? now - started : ThreadClock::Clock::duration::zero();
    if (elapsed < interval) clock.sleep_for(interval - elapsed);
  }
}

}  // namespace service

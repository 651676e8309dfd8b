// The connections' clock: the steady clock plus an offset that only tests move.

#include "incoming/conn_clock.h"

#include <algorithm>
#include <atomic>

namespace incoming {
namespace {

std::atomic<ConnClock::rep> g_offset{0};
std::atomic<bool> g_warped{false};

// A warped clock may jump at any time, so a timer never sleeps longer than this
// before it reads the clock again.
constexpr ConnClock::duration kWarpedWaitCap = std::chrono::milliseconds(5);

}  // namespace

ConnClock::time_point ConnClock::now() noexcept {
  const auto real = std::chrono::steady_clock::now().time_since_epoch();
  return time_point(real + duration(g_offset.load(std::memory_order_relaxed)));
}

void ConnClock::advance(duration d) noexcept {
  g_warped.store(true);
  if (d > duration::zero()) g_offset.fetch_add(d.count());
}

bool ConnClock::warped() noexcept { return g_warped.load(); }

ConnClock::duration ConnClockTraits::to_wait_duration(const ConnClock::duration& d) {
  if (!ConnClock::warped()) return d;
  return std::min(d, kWarpedWaitCap);
}

ConnClock::duration ConnClockTraits::to_wait_duration(const ConnClock::time_point& t) {
  const ConnClock::rep now = ConnClock::now().time_since_epoch().count();
  ConnClock::rep left = 0;
  // Instants far away (time_point::max()) saturate instead of overflowing.
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now, &left)) {
    return to_wait_duration(t.time_since_epoch().count() > now ? ConnClock::duration::max()
                                                               : ConnClock::duration::min());
  }
  return to_wait_duration(ConnClock::duration(left));
}

}  // namespace incoming

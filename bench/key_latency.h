#pragma once

// Key event to XI2 raw event latency on an X display: `inject(press)` sends one
// Return press or release, a listener thread stamps the raw event it causes.
// Shared by the input benchmarks. Include after the peer-schema headers (Xlib's
// macros).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "xi2_listener.h"

namespace bench_input {

using Clock = std::chrono::steady_clock;

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  size_t lost = 0;
};

// Events go out at `rate` per second, after a 50 ms lead-in.
template <typename Inject>
Latency measure_key_latency(const std::string& display, int events, int rate, Inject inject) {
  marlow_test::Xi2Listener listener(display);
  std::vector<Clock::time_point> seen;
  seen.reserve(static_cast<size_t>(events));
  std::atomic<bool> ready{false};
  std::thread reader([&] {
    ready = true;
    while (seen.size() < static_cast<size_t>(events)) {
      auto e = listener.next(std::chrono::milliseconds(1000));
      if (!e) break;
      if (e->detail == 36) seen.push_back(e->seen);
    }
  });
  while (!ready) std::this_thread::yield();
  std::vector<Clock::time_point> sent;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now() + std::chrono::milliseconds(50);
  for (int i = 0; i < events; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    sent.push_back(Clock::now());
    inject(i % 2 == 0);
  }
  reader.join();
  Latency l;
  std::vector<double> d;
  for (size_t i = 0; i < std::min(sent.size(), seen.size()); ++i)
    d.push_back(std::chrono::duration<double, std::milli>(seen[i] - sent[i]).count());
  l.lost = sent.size() - d.size();
  if (d.empty()) return l;
  std::sort(d.begin(), d.end());
  l.p50 = d[d.size() / 2];
  l.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
  l.max = d.back();
  return l;
}

}  // namespace bench_input

#pragma once

// Waiting for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace test {

// Until `ok` holds or `limit` passes, looking every few milliseconds; whether it held.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test

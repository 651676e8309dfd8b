#pragma once

// Process-wide state of the store shared between its source files (and tests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "config/store_internal.h"
#include "wyq_common/config/config.h"

namespace wyq_common::config::detail {

// When a process-wide record last read its file: after forget_loaded_records() the
// record reads it again at its next use, as in a new process.
class Freshness {
 public:
  // Runs `load` unless the record was read since the last forget; callers of the
  // record wait for a load under way.
  template <class Load>
  void ensure(Load&& load) {
    const uint64_t now = generation().load(std::memory_order_acquire);
    if (read_at_.load(std::memory_order_acquire) == now) return;
    std::lock_guard lock(mu_);
    if (read_at_.load(std::memory_order_relaxed) == now) return;
    load();
    read_at_.store(now, std::memory_order_release);
  }
  static std::atomic<uint64_t>& generation();

 private:
  std::mutex mu_;
  std::atomic<uint64_t> read_at_{0};
};

// Each file's caches of what it read, dropped by forget_loaded_records().
void forget_key_pair();
void forget_uuid();
void forget_trusted_devices();

// KEY_PAIR: filled once, never replaced.
struct KeyPairCache {
  std::mutex mu;
  std::optional<KeyPair> pair;
};
KeyPairCache& KEY_PAIR();

// Calls libsodium's initialiser once.
void ensure_sodium();

// Config::update on a record of the caller's (the process-wide one under its write
// lock, or the one being loaded).
Result<bool> change_device_record(Config& held, const std::function<bool(Config&)>& change);


}  // namespace wyq_common::config::detail

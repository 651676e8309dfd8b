#pragma once

// Two engines joined by a simulated datagram link with a seeded RNG and a
// simulated clock: loss, duplication, reordering and delay, no sleeping.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "kcp/kcp.h"

namespace kcp::sim {

struct LinkProfile {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability it is delivered twice
  double reorder = 0;    // probability it gets an extra delay of up to reorder_spread_ms
  uint32_t delay_ms = 10;
  uint32_t reorder_spread_ms = 30;
};

struct DirectionStats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  uint64_t commands[4] = {};  // segments sent per command, PUSH..WINS
};

// Engine 0 talks to engine 1; profile[i] shapes what engine i sends.
class Pair {
 public:
  Pair(uint64_t seed, const Settings& settings, LinkProfile from0, LinkProfile from1, uint32_t conv = 0x2a3b4c5d,
       uint32_t start_ms = 0);

  Engine& engine(int i) { return *engines_[i]; }
  uint32_t now() const { return now_; }
  LinkProfile& profile(int from) { return profile_[from]; }
  const DirectionStats& stats(int from) const { return stats_[from]; }
  // Input results of datagrams delivered to engine i that were rejected.
  uint64_t rejected(int to) const { return rejected_[to]; }
  // Drops a datagram engine `from` sends when it returns true, before the profile applies.
  std::function<bool(int from, std::span<const uint8_t> datagram)> drop_if;

  // Delivers what is due, updates both engines, and moves the clock to the next
  // event (at most max_step_ms ahead).
  void step(uint32_t max_step_ms = 1000);

 private:
  struct InFlight {
    uint32_t at;
    uint64_t order;
    int to;
    std::vector<uint8_t> data;
    bool operator>(const InFlight& other) const {
      return at != other.at ? static_cast<int32_t>(at - other.at) > 0 : order > other.order;
    }
  };
  void carry(int from, std::span<const uint8_t> datagram);

  std::mt19937_64 rng_;
  uint32_t now_;
  uint64_t order_ = 0;
  LinkProfile profile_[2];
  DirectionStats stats_[2];
  uint64_t rejected_[2] = {};
  std::optional<Engine> engines_[2];
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> in_flight_;
};

// The byte at offset i of a test transfer: never periodic over a window, so a
// reordered or repeated block does not compare equal.
uint8_t pattern_byte(uint64_t i);

struct TransferResult {
  uint64_t delivered = 0;
  bool intact = true;       // every byte matched, in order
  uint32_t elapsed_ms = 0;  // simulated
  bool finished = false;
};

// Streams total bytes from engine 0 to engine 1, the writer keeping at most
// two send windows queued, the reader draining everything. Stops at time_limit_ms
// of simulated time.
TransferResult transfer(Pair& pair, uint64_t total, uint32_t time_limit_ms);

}  // namespace kcp::sim

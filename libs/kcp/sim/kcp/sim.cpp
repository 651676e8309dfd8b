/*
 * Runs two engines against each other over a simulated link, on a virtual millisecond clock and
 * with randomness from one seeded generator. What an engine sends goes through carry, which counts
 * it and may drop, duplicate or delay it; step then hands over what is due, updates both engines
 * and advances the clock. On top of that, transfer pushes a computable byte pattern from engine 0
 * to engine 1 and checks it on arrival.
 */
#include "kcp/sim.h"

#include <algorithm>

namespace kcp::sim {

Pair::Pair(uint64_t seed, const Settings& settings, LinkProfile from0, LinkProfile from1, uint32_t conv,
           uint32_t start_ms)
    : rng_(seed), now_(start_ms), profile_{from0, from1} {
  // Each output callback keeps this pointer, so the Pair must stay at its address while its
  // engines can send.
  for (int i = 0; i < 2; ++i)
    engines_[i].emplace(conv, [this, i](std::span<const uint8_t> datagram) { carry(i, datagram); }, settings);
}

void Pair::carry(int from, std::span<const uint8_t> datagram) {
  DirectionStats& stats = stats_[from];
  ++stats.datagrams;
  stats.bytes += datagram.size();
  // Walks the segments by their length field: 100 data bytes move pos by 124. Dropped datagrams
  // are counted too, as this precedes the loss draw.
  for (size_t pos = 0; pos + kHeaderSize <= datagram.size();) {
    const uint8_t cmd = datagram[pos + 4];
    if (cmd >= 81 && cmd <= 84) ++stats.commands[cmd - 81];
    const uint32_t len = static_cast<uint32_t>(datagram[pos + 20]) | static_cast<uint32_t>(datagram[pos + 21]) << 8 |
                         static_cast<uint32_t>(datagram[pos + 22]) << 16 |
                         static_cast<uint32_t>(datagram[pos + 23]) << 24;
    pos += kHeaderSize + len;
  }
  const LinkProfile& profile = profile_[from];
  std::uniform_real_distribution<double> chance(0, 1);
  if ((drop_if && drop_if(from, datagram)) || chance(rng_) < profile.loss) {
    ++stats.dropped;
    return;
  }
  const int copies = chance(rng_) < profile.duplicate ? 2 : 1;
  for (int c = 0; c < copies; ++c) {
    uint32_t at = now_ + profile.delay_ms;
    if (chance(rng_) < profile.reorder)
      at += std::uniform_int_distribution<uint32_t>(0, profile.reorder_spread_ms)(rng_);
    in_flight_.push(InFlight{at, order_++, 1 - from, std::vector<uint8_t>(datagram.begin(), datagram.end())});
  }
}

void Pair::step(uint32_t max_step_ms) {
  // The signed difference survives clock wrap: at 5 with now_ 4294967291 gives 10, so not due yet.
  while (!in_flight_.empty() && static_cast<int32_t>(in_flight_.top().at - now_) <= 0) {
    const InFlight& top = in_flight_.top();
    if (!engines_[top.to]->input(top.data)) ++rejected_[top.to];
    // Popped only after input, since top refers into the queue.
    in_flight_.pop();
  }
  // Updating may queue new datagrams through carry, so the wait is worked out afterwards.
  for (auto& engine : engines_) engine->update(now_);
  uint32_t wait = max_step_ms;
  for (auto& engine : engines_) wait = std::min(wait, engine->check(now_) - now_);
  if (!in_flight_.empty()) wait = std::min(wait, in_flight_.top().at - now_);
  // At least 1 ms passes, so a caller looping on the clock reaches its limit.
  now_ += std::max(wait, 1u);
}

uint8_t pattern_byte(uint64_t i) {
  uint64_t x = i * 0x9e3779b97f4a7c15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> 32);
}

TransferResult transfer(Pair& pair, uint64_t total, uint32_t time_limit_ms) {
  TransferResult result;
  Engine& writer = pair.engine(0);
  Engine& reader = pair.engine(1);
  const uint32_t start = pair.now();
  // Counted in segments; the engine's send queue has no cap, so writing pauses here.
  const size_t high_water = 2 * static_cast<size_t>(writer.settings().send_window);
  uint64_t written = 0;
  std::vector<uint8_t> chunk(64 * 1024);
  std::vector<uint8_t> received(256 * 1024);
  while (static_cast<uint32_t>(pair.now() - start) < time_limit_ms) {
    while (written < total && writer.waiting_to_send() < high_water) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
      for (size_t k = 0; k < n; ++k) chunk[k] = pattern_byte(written + k);
      if (!writer.send(std::span<const uint8_t>(chunk.data(), n))) return result;
      written += n;
    }
    pair.step(writer.settings().interval);
    while (auto got = reader.recv(received)) {
      for (size_t k = 0; k < *got; ++k)
        if (received[k] != pattern_byte(result.delivered + k)) result.intact = false;
      result.delivered += *got;
    }
    if (result.delivered >= total) {
      result.finished = true;
      break;
    }
  }
  result.elapsed_ms = pair.now() - start;
  return result;
}

}  // namespace kcp::sim

// Feeds arbitrary datagrams to the reliable-UDP engine, as a peer could.
// Input: one settings byte, then records of a 1-byte step (low 7 bits: ms to
// advance the clock; top bit: the local side sends a little data first) and a
// 2-byte little-endian length, followed by that many datagram bytes.
// Checks that nothing the peer sends makes the engine keep more than its window allows,
// and that a rejected datagram changes nothing.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kcp/kcp.h"

namespace {
constexpr uint32_t kConv = 0x01020304;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kcp::Settings settings;
  settings.stream = (data[0] & 1) == 0;
  settings.congestion_control = (data[0] & 2) != 0;
  settings.no_delay = (data[0] & 4) == 0;
  if (data[0] & 8) settings.receive_window = kcp::kMaxFragments;
  size_t output_bytes = 0;
  kcp::Engine engine(kConv, [&](std::span<const uint8_t> d) {
    if (d.size() > settings.mtu) std::abort();
    output_bytes += d.size();
  }, settings);
  const size_t max_kept = static_cast<size_t>(engine.settings().receive_window) * (engine.settings().mtu - kcp::kHeaderSize);

  uint32_t now = 0xFFFFFF00u;  // the clock wraps early in every run
  engine.update(now);
  std::vector<uint8_t> out(kcp::kMaxFragments * settings.mtu);
  const std::vector<uint8_t> payload(300, 0x5A);
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t step = data[pos];
    size_t len = static_cast<size_t>(data[pos + 1]) | static_cast<size_t>(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    if (step & 0x80) {
      if (!engine.send(payload)) std::abort();
    }
    const auto peek_before = engine.peek_size();
    const size_t waiting_before = engine.waiting_to_send();
    if (!engine.input(std::span<const uint8_t>(data + pos, len))) {
      // A rejected datagram leaves no trace.
      if (engine.peek_size() != peek_before || engine.waiting_to_send() != waiting_before) std::abort();
    }
    pos += len;
    now += step & 0x7F;
    engine.update(now);
    if (const auto peek = engine.peek_size(); peek && *peek > max_kept) std::abort();
    if (pos % 3 == 0) {
      while (auto got = engine.recv(out)) {
        if (*got > out.size()) std::abort();
      }
    }
    const uint32_t due = engine.check(now);
    if (static_cast<int32_t>(due - now) < 0 || due - now > engine.settings().interval) std::abort();
  }
  return 0;
}

// A peer's data-channel messages must never crash the reassembly, and no frame
// it returns may pass the frame limit. Input: one byte choosing the limit, then
// messages, each a 16-bit big-endian length and its bytes.

#include <cstdint>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_webrtc_stack.h"
#include "webrtc/stream_parts.h"

using namespace wyq_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static asio::io_context io;
  static const bool hooked = [] {
    set_io_executor_for_tests(wyq_common::Result<asio::any_io_executor>(io.get_executor()));
    return true;
  }();
  (void)hooked;
  const size_t limits[] = {0, 1, 100, 60000, 60001, 131072, kMaxFrame};
  const size_t limit = limits[data[0] % std::size(limits)];

  auto shared = std::make_shared<WebRtcStream::Shared>();
  shared->peer_connection = std::make_shared<test_support::FakePeerConnection>("AA");
  auto channel = std::make_shared<test_support::FakeDataChannel>("bootstrap");
  shared->data_channel->set(channel);
  shared->state->publish({StreamState::Kind::Open, {}});
  WebRtcStream stream(shared, "key", 0, false);
  stream.set_frame_limit(limit);
  for (size_t at = 1; at + 2 <= size;) {
    const size_t n = std::min<size_t>(size - at - 2, (size_t{data[at]} << 8) | data[at + 1]);
    channel->push({std::vector<uint8_t>(data + at + 2, data + at + 2 + n), true});
    at += 2 + n;
  }
  channel->end();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await stream.recv();
          if (!item || !*item) break;
          if ((*item)->size() > limit) std::abort();
        }
        done = true;
      },
      asio::detached);
  io.restart();
  io.run();
  if (!done) std::abort();
  return 0;
}

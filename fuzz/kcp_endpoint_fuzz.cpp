// Feeds arbitrary datagrams to the reliable-UDP endpoint, as a peer on the punched
// socket could: the 14-byte connection header, then whatever follows. Input:
// records of a 2-byte little-endian length and that many bytes. The endpoint
// listens, so SYNs open half-open connections and later records can hit them.

#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wyq_common/kcp_stream/kcp_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header decoder alone: a round trip of whatever it accepts.
  if (const auto h = kcp_stream::decode_header(std::span<const uint8_t>(data, size))) {
    uint8_t again[kcp_stream::kHeaderSize];
    kcp_stream::encode_header(*h, again);
    if (kcp_stream::decode_header(again) != h) std::abort();
  } else if (size >= kcp_stream::kHeaderSize && data[13] == 0) {
    std::abort();
  }

  asio::io_context io;
  auto endpoint = kcp_stream::Endpoint::create(io.get_executor(), [](uint32_t) { return kcp_stream::default_params(); });
  endpoint->listen();
  auto output = endpoint->take_output();
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> datagram(data + pos, data + pos + len);
    pos += len;
    (void)endpoint->input()->try_send(std::error_code{}, std::move(datagram));
    io.poll();
    // Every answer is a whole packet within the MTU.
    while ((*output)->try_receive([](std::error_code, std::vector<uint8_t> out) {
      if (out.size() < kcp_stream::kHeaderSize || out.size() > kcp_stream::kHeaderSize + 1200) std::abort();
    })) {
    }
  }
  endpoint->close();
  io.poll();
  return 0;
}

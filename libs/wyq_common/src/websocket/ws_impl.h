#pragma once

#include <vector>

#include "wyq_common/transport/transport.h"
#include "wyq_common/websocket/frame.h"
#include "wyq_common/websocket/ws_stream.h"

namespace wyq_common::websocket {

struct WsStream::Impl {
  std::unique_ptr<ByteTransport> transport;
  TcpEndpoint local;
  MessageReader reader;
  tcp::SessionCipher cipher;
  uint64_t send_timeout = 0;
  bool close_sent = false;
  bool ended = false;
  std::vector<uint8_t> read_buf = std::vector<uint8_t>(64 * 1024);

  // The next item; none when the wait was cancelled (the stream stays usable).
  asio::awaitable<std::optional<NextItem>> next_item();
};

}  // namespace wyq_common::websocket

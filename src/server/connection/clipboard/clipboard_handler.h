#pragma once

// The clipboard family of a connection: what the peer copies goes to the local
// clipboard when the session and its permissions allow it. Runs on the
// connection's task; the connection holds it and outlives it.

#include <vector>

#include <asio/awaitable.hpp>

#include "server/connection/port.h"

namespace server {

class ClipboardHandler {
 public:
  explicit ClipboardHandler(ConnectionPort& port) : port_(port) {}

  asio::awaitable<bool> on_clipboards(std::vector<message::Clipboard> items);

 private:
  ConnectionPort& port_;
};

}  // namespace server

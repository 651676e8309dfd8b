#pragma once

// The network side of the server: the helpers the rendezvous requests rely on,
// the server record, the direct-access and LAN listeners, and then the
// registration cycles, for the life of the process.

#include <asio/awaitable.hpp>

#include "rendezvous_mediator/mediator.h"
#include "server/core/server.h"

namespace server {

struct RegistrationStart {
  rendezvous_mediator::LoopSettings loops;
  // Called with the record once it exists (tests look at it).
  std::function<void(const ServerPtr&)> on_server;
};

// Never returns.
asio::awaitable<void> start_registration(RegistrationStart start = {});

}  // namespace server

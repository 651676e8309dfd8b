#pragma once

// The network side of the server: the helpers the rendezvous requests rely on,
// the server record, the direct-access and LAN listeners, and then the
// registration cycles, for the life of the process.

#include <asio/awaitable.hpp>

#include "incoming/connection_host.h"
#include "rendezvous_mediator/mediator.h"
#include "server/core/server.h"
#include "server/input/input_state.h"

namespace server::display_service {
struct DisplayServiceState;
struct LayoutRecords;
}
namespace server::video_service {
struct VideoServices;
}

namespace server {

// How the streams of the server's listeners and mediators become its connections;
// empty: a stream is closed after its handshake.
using ConnectionHostMaker = std::function<incoming::ConnectionHostPtr(const ServerPtr&)>;

struct RegistrationStart {
  rendezvous_mediator::LoopSettings loops;
  // Called with the record once it exists (tests look at it).
  std::function<void(const ServerPtr&)> on_server;
  // The server's input record, which the start hands its connections too.
  input_service::InputStatePtr input = std::make_shared<input_service::InputState>();
  // The server's display list and resolution record and its layout records, which
  // the connections share; none: ones of the server's own.
  std::shared_ptr<display_service::DisplayServiceState> displays;
  std::shared_ptr<display_service::LayoutRecords> layouts;
  // The video services' record the connections share, where the encoder made
  // before any login waits for the first; none: one of the server's own.
  std::shared_ptr<video_service::VideoServices> video;
  ConnectionHostMaker connection_host;
};

// Never returns.
asio::awaitable<void> start_registration(RegistrationStart start = {});

}  // namespace server

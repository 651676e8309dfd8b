#pragma once

// The session loop of a controlling session: connects, logs in, and joins the
// peer's frames, the command queue and its timers until the session ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "ui_session_interface/session.h"
#include "wyq_common/error.h"
#include "wyq_common/stream.h"

namespace client::io_loop {

using wyq_common::Result;

// A peer stream as the connection set-up hands it over.
struct PeerConnection {
  wyq_common::Stream stream;
  bool direct = false;
};

// Reaches a peer identity that is not an address (through the rendezvous server).
using Connector = std::function<asio::awaitable<Result<PeerConnection>>(std::string peer, std::string key,
                                                                        std::string token, ConnType kind)>;
// Replaces the connector; an empty function restores the default, which fails.
void set_rendezvous_connector(Connector connector);

inline constexpr int32_t kDirectPort = 21118;
inline constexpr uint64_t kDirectConnectTimeoutMs = 18000;

// A peer given as an IP address (port optional) or a host name with a port.
bool is_address_peer(std::string_view peer);

// Dials `peer` (an address, or through the connector), and for an address peer
// runs the handshake, so the stream comes back encrypted. Error texts beginning
// with "Failed" carry ": Please try later".
asio::awaitable<Result<PeerConnection>> connect_peer(std::string peer, std::string key, std::string token,
                                                     ConnType kind);

class IoLoop {
 public:
  // Opens this round's command channel and publishes its sender in the session.
  explicit IoLoop(ui_session_interface::Session session);
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Runs one round; every failure is shown to the user before it returns.
  asio::awaitable<void> run(std::string key, std::string token, uint32_t round);
  // The round after the connection set-up, on a stream already established.
  asio::awaitable<void> run_established(PeerConnection conn, uint32_t round);

 private:
  struct State;
  asio::awaitable<bool> handle_peer_frame(const wyq_common::Bytes& frame, wyq_common::Stream& stream);
  asio::awaitable<bool> handle_session_command(SessionCommand command, wyq_common::Stream& stream);
  asio::awaitable<bool> warn_insecure_connection();
  asio::awaitable<void> send_close_reason(wyq_common::Stream& stream, std::string reason);
  void finish_round(uint32_t round);

  ui_session_interface::Session session_;
  std::unique_ptr<State> state_;
};

}  // namespace client::io_loop

namespace ui_session_interface {

// The session entry the session thread awaits.
asio::awaitable<void> io_loop(Session session, uint32_t round);

// The session thread body: a new round, a single-threaded loop, the end event.
void run_session_thread(Session session);

// Builds the session thread's runtime; a test makes it fail. Empty: the default.
using RuntimeFactory = std::function<std::unique_ptr<asio::io_context>()>;
void set_runtime_factory(RuntimeFactory factory);

}  // namespace ui_session_interface

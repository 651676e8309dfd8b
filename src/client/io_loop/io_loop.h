#pragma once

// The session loop of a controlling session: connects, logs in, and joins the
// peer's frames, the command queue and its timers until the session ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "ui_session_interface/session.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream.h"
#include "wyq_common/stream.h"

namespace client::io_loop {

using wyq_common::Result;

// A peer stream as the connection set-up hands it over.
struct PeerConnection {
  explicit PeerConnection(wyq_common::Stream s, bool is_direct = false) : stream(std::move(s)), direct(is_direct) {}
  wyq_common::Stream stream;
  bool direct = false;
  // With a reliable-UDP stream: the status timer watches its idleness.
  std::shared_ptr<kcp_stream::Endpoint> kcp;
  // For the health-check connection.
  std::string rendezvous_server;
  int32_t feedback = 0;
};

// Whole-second rule of the status timer: a reliable-UDP endpoint idle this long is dead.
inline constexpr std::chrono::seconds kKcpIdleLimit{8};

// Time since the endpoint last received a datagram; none when it is unknown or has
// received nothing yet.
std::optional<std::chrono::steady_clock::duration> kcp_idle_time(const std::shared_ptr<kcp_stream::Endpoint>& kcp);

// The connection set-up of a round; by default the connect road of the session's
// identity. A test replaces it; an empty function restores the default.
using ConnectionSetup = std::function<asio::awaitable<Result<PeerConnection>>(
    std::string peer, std::string key, std::string token, ConnType kind, ui_session_interface::Session session)>;
void set_connection_setup(ConnectionSetup setup);

asio::awaitable<Result<PeerConnection>> connect_peer(std::string peer, std::string key, std::string token,
                                                     ConnType kind, ui_session_interface::Session session);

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
  asio::awaitable<void> run_established(PeerConnection conn, uint32_t round, std::string token = {});
  // The peer's first information after login was handled this round.
  bool peer_info_received() const;

 private:
  struct State;
  asio::awaitable<bool> handle_peer_frame(const wyq_common::Bytes& frame, wyq_common::Stream& stream);
  asio::awaitable<bool> handle_session_command(SessionCommand command, wyq_common::Stream& stream);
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

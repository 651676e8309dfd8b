// The listener of a port forward and the login of each forwarded connection.
//
// One attempt runs at a time, inline in the accept loop; its own loop joins the
// peer's frames, the session's commands and the local client's bytes through one
// waker. The command queue has one consumer at a time: the accept loop, the login
// loop or the insecure-connection prompt.

#include <chrono>
#include <cstdio>
#include <span>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/fair_start.h"
#include "channel/noted.h"
#include "client/connect/connect.h"
#include "client/connect/handshake.h"
#include "client/connect/health_check.h"
#include "client/forward/port_forward.h"
#include "client/forward/port_forward_rdp.h"
#include "client/io_loop/io_loop.h"
#include "client/login/login.h"
#include "port_forward_mux/tunnel.h"
#include "port_forward_mux/tunnel_task.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"
#include "wyq_common/tcp/listener.h"

namespace client::port_forward {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::port_forward";
using asio::experimental::as_tuple;
using client::session::CommandReceiver;
using client::session::Session;
using Clock = std::chrono::steady_clock;

// What became of one connection attempt.
struct AttemptEnd {
  enum class Kind : uint8_t {
    LoggedIn,
    Silent,       // told the user already, or the local client left
    Error,        // `error` goes to the user as a connection error
    EndListener,  // the user declined the insecure connection, or closed the forward
  };
  Kind kind = Kind::Silent;
  std::string error;
};

using port_forward_mux::TunnelState;

// The session as the tunnel task sees it. The delay probe goes back on the
// tunnel's own stream, which the task owns; the task awaits the send.
class TunnelUi final : public port_forward_mux::TunnelSession {
 public:
  TunnelUi(Session session, std::weak_ptr<wyq_common::Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  asio::awaitable<void> send_message_task(message::TestDelay delay) override {
    if (auto stream = stream_.lock()) co_await client::send_and_log(*stream, std::move(delay));
  }
  void msgbox(std::string_view type, std::string_view title, std::string_view text) override {
    session_.msgbox(type, title, text);
  }

 private:
  Session session_;
  std::weak_ptr<wyq_common::Stream> stream_;
};

struct Listener {
  Session session;
  std::string peer_id;
  std::string key;
  std::string token;
  std::string remote_host;
  int32_t remote_port = 0;
  ConnType kind = ConnType::PortForward;
  CommandReceiver rx;
  std::shared_ptr<Waker> waker;
  uint16_t bound_port = 0;
  std::shared_ptr<TunnelState> tunnel = std::make_shared<TunnelState>();
  // Closed when the listener ends: its tunnel task then ends the tunnel.
  std::shared_ptr<port_forward_mux::ChangeSignal> stop = std::make_shared<port_forward_mux::ChangeSignal>();
  bool cipher_warned = false;

  // The insecure-connection prompt hooks the queue itself and unhooks it after.
  void hook_commands() {
    rx.set_on_push([w = waker] { w->wake(); });
    rx.set_on_closed([w = waker] { w->wake(); });
  }
  void unhook_commands() {
    rx.set_on_push(nullptr);
    rx.set_on_closed(nullptr);
  }
};

// One accepted connection on its way to the peer.
struct Attempt {
  std::string client_addr;
  LocalConnection local;
  std::vector<uint8_t> pending;
  bool local_ended = false;
  std::shared_ptr<wyq_common::Stream> stream;
  bool peer_multiplexes = false;
};

void write_target(const Listener& l, bool multiplex) {
  l.session.config()->write([&](SessionConfig& c) {
    c.tunnel_host = l.remote_host;
    c.tunnel_port = l.remote_port;
    c.tunnel_multiplex = multiplex;
    return 0;
  });
}

// One peer frame of the login; none ends the attempt with `end`.
asio::awaitable<std::optional<AttemptEnd>> login_frame(Listener& l, Attempt& a, const wyq_common::Bytes& frame,
                                                       bool multiplex, std::optional<cmd::Login>& stored_login,
                                                       bool& have_hash) {
  auto decoded = message::Message::parse_from_bytes(frame);
  if (!decoded) co_return AttemptEnd{AttemptEnd::Kind::Error, decoded.error().message()};
  message::Message& msg = *decoded;
  using Case = message::Message::UnionCase;
  switch (msg.union_case()) {
    case Case::kTestDelay: co_await client::send_and_log(*a.stream, msg.test_delay()); break;
    case Case::kHash: {
      have_hash = true;
      write_target(l, multiplex);
      if (auto login = std::exchange(stored_login, std::nullopt)) {
        l.session.config()->write([&](SessionConfig& c) {
          c.hash = msg.hash();
          return 0;
        });
        co_await client::send_login(l.session.config(), std::move(login->os_username), std::move(login->os_password),
                                    std::move(login->password), login->remember, *a.stream);
      } else if (!co_await client::handle_hash(l.session.config(), l.session.start_password, msg.hash(), l.session,
                                               *a.stream)) {
        co_return AttemptEnd{AttemptEnd::Kind::Silent, {}};
      }
      break;
    }
    case Case::kLoginResponse: {
      const auto& lr = msg.login_response();
      using LrCase = message::LoginResponse::UnionCase;
      if (lr.union_case() == LrCase::kError) {
        if (lr.error() == "2FA Required") {
          l.session.config()->write([&](SessionConfig& c) {
            c.enable_trusted_devices = lr.enable_trusted_devices;
            return 0;
          });
        }
        if (!client::session::handle_login_error(l.session, lr.error())) co_return AttemptEnd{};
      } else if (lr.union_case() == LrCase::kPeerInfo) {
        const auto& pi = lr.peer_info();
        a.peer_multiplexes = pi.features.has() && pi.features.get().port_forward_mux;
        l.session.handle_peer_info(pi);
        co_return AttemptEnd{AttemptEnd::Kind::LoggedIn, {}};
      }
      break;
    }
    default: break;
  }
  co_return std::nullopt;
}

// One session command during the login; none goes on.
asio::awaitable<std::optional<AttemptEnd>> login_command(Listener& l, Attempt& a, SessionCommand command,
                                                         bool multiplex, std::optional<cmd::Login>& stored_login,
                                                         bool have_hash) {
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    if (!have_hash) {
      stored_login = std::move(*login);
      co_return std::nullopt;
    }
    write_target(l, multiplex);
    co_await client::send_login(l.session.config(), std::move(login->os_username), std::move(login->os_password),
                                std::move(login->password), login->remember, *a.stream);
  } else if (auto* m = std::get_if<cmd::Message>(&command)) {
    if (auto sent = co_await a.stream->send(m->msg); !sent) channel::note_failure(kLogTarget, sent.error().message);
  } else if (std::holds_alternative<cmd::Close>(command)) {
    // The user closed the forward: waiting for the login first would keep it open.
    co_return AttemptEnd{AttemptEnd::Kind::EndListener, {}};
  }
  co_return std::nullopt;
}

// Connection set-up and login of one accepted connection. `multiplex` asks the
// peer for a tunnel (the tunnel path); on it, a local client that leaves does not
// end the login.
asio::awaitable<AttemptEnd> log_in(Listener& l, Attempt& a, bool multiplex) {
  auto conn = co_await client::io_loop::connect_peer(l.peer_id, l.key, l.token, l.kind, l.session);
  if (!conn) co_return AttemptEnd{AttemptEnd::Kind::Error, conn.error().message};
  a.stream = std::make_shared<wyq_common::Stream>(std::move(conn->stream));
  l.session.config()->set_direct(client::road_kind(conn->direct));
  if (!a.stream->is_secured() && !client::is_direct_target(l.peer_id)) {
    l.unhook_commands();
    const bool go_on = co_await client::warn_insecure_connection(l.session, l.rx);
    l.hook_commands();
    if (!go_on) co_return AttemptEnd{AttemptEnd::Kind::EndListener, {}};
  }
  auto ex = co_await asio::this_coro::executor;
  // Released when the login phase ends, whichever way.
  auto hc = client::spawn_hc_connection(ex, conn->rendezvous_server, l.token, conn->feedback);

  auto peer_read = std::make_shared<wyq_common::PeerRead>();
  std::optional<cmd::Login> stored_login;
  bool have_hash = false;
  std::optional<AttemptEnd> end;
  auto deadline = Clock::now() + std::chrono::milliseconds(kLoginFrameLimitMs);
  while (!end) {
    peer_read->request(a.stream, l.waker);
    const bool read_local = !a.local_ended && a.pending.size() < kPendingLocalLimit;
    if (read_local) a.local.request(l.waker);
    bool handled = false;
    const int first = channel::random_start_branch(3);
    for (int k = 0; k < 3 && !handled && !end; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto taken = peer_read->take();
          if (!taken) break;
          handled = true;
          if (!*taken) {
            end = AttemptEnd{AttemptEnd::Kind::Error, "Reset by the peer"};
          } else if (!**taken) {
            end = AttemptEnd{AttemptEnd::Kind::Error, "Connection closed: " + (**taken).error().message};
          } else {
            end = co_await login_frame(l, a, ***taken, multiplex, stored_login, have_hash);
          }
          break;
        }
        case 1: {
          auto command = l.rx.try_pop();
          if (!command) break;
          handled = true;
          end = co_await login_command(l, a, std::move(*command), multiplex, stored_login, have_hash);
          break;
        }
        default: {
          if (!read_local) break;
          auto item = a.local.take();
          if (!item) break;
          handled = true;
          if (!item->ended) {
            a.pending.insert(a.pending.end(), item->bytes.begin(), item->bytes.end());
          } else if (multiplex) {
            a.local_ended = true;  // the tunnel still serves later connections
          } else {
            end = AttemptEnd{};
          }
          break;
        }
      }
    }
    if (end) break;
    if (handled) {
      deadline = Clock::now() + std::chrono::milliseconds(kLoginFrameLimitMs);
      continue;
    }
    if (Clock::now() >= deadline) {
      end = AttemptEnd{AttemptEnd::Kind::Error, "Timeout"};
      break;
    }
    co_await l.waker->wait_until(deadline);
  }
  hc.reset();
  // After a login the frame that ended it was taken: no read is in flight.
  peer_read->stop();
  if (end->kind != AttemptEnd::Kind::LoggedIn) {
    co_await a.stream->shutdown();
  }
  co_return *end;
}

void warn_plain_once(Listener& l) {
  if (std::exchange(l.cipher_warned, true)) return;
  WLOG_WARN("port forward (:{}) carries its connections without the session cipher", l.bound_port);
}

// A logged-in plain or legacy connection: raw frames from here on, the bytes held
// during the login first.
void start_plain_forward(Listener& l, Attempt a, asio::any_io_executor ex) {
  warn_plain_once(l);
  asio::co_spawn(
      ex,
      [](Session session, Attempt a) -> asio::awaitable<void> {
        a.stream->set_raw();
        if (!a.pending.empty()) {
          if (auto sent = co_await a.stream->send_raw(std::move(a.pending)); !sent)
            channel::note_failure(kLogTarget, sent.error().message);
        }
        co_await new_connection(std::move(a.local), a.stream);
        WLOG_INFO("connection from {} closed", a.client_addr);
        (void)session;
      }(l.session, std::move(a)),
      asio::detached);
}

void open_channel_for(Listener& l, const std::shared_ptr<port_forward_mux::Tunnel>& tunnel,
                      const std::string& client_addr, asio::ip::tcp::socket socket,
                      const std::vector<uint8_t>& initial) {
  auto opened = port_forward_mux::open_channel(tunnel, l.remote_host, l.remote_port, std::move(socket),
                                               base::wire::Bytes(std::span<const uint8_t>(initial)));
  if (!opened) WLOG_DEBUG("cannot open channel for {}: {}", client_addr, opened.error().message);
}

// A tunnel-path login with a peer that multiplexes: the tunnel, its task, and this
// connection as its first channel.
asio::awaitable<void> start_tunnel(Listener& l, Attempt a, asio::any_io_executor ex) {
  auto [tunnel, queues] = port_forward_mux::Tunnel::make();
  l.tunnel->set(TunnelState::Ready{tunnel});
  auto ui = std::make_shared<TunnelUi>(l.session, a.stream);
  asio::co_spawn(
      ex, port_forward_mux::tunnel_send_loop(a.stream, std::move(ui), tunnel, std::move(queues), l.tunnel, l.stop),
      asio::detached);
  // The local client left during the login: what it sent goes nowhere.
  if (a.local_ended) co_return;
  auto [socket, rest] = co_await a.local.release(l.waker);
  a.pending.insert(a.pending.end(), rest.begin(), rest.end());
  open_channel_for(l, tunnel, a.client_addr, std::move(socket), a.pending);
}

// False: the listener ends.
asio::awaitable<bool> handle_accepted(Listener& l, asio::ip::tcp::socket socket) {
  asio::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  Attempt a{.client_addr = ec ? std::string("?") : fmt::format("{}:{}", remote.address().to_string(), remote.port()),
            .local = LocalConnection(std::move(socket)),
            .pending = {},
            .local_ended = false,
            .stream = nullptr,
            .peer_multiplexes = false};
  WLOG_INFO("new connection from {}", a.client_addr);
  auto ex = co_await asio::this_coro::executor;
  const bool mux = l.session.config()->read([](const SessionConfig& c) { return c.tunnel_mux_enabled; });
  const auto state = l.tunnel->get();
  if (mux) {
    if (const auto* ready = std::get_if<TunnelState::Ready>(&state)) {
      auto [sock, rest] = co_await a.local.release(l.waker);
      open_channel_for(l, ready->tunnel, a.client_addr, std::move(sock), rest);
      co_return true;
    }
  }
  const bool tunnel_path = mux && !std::holds_alternative<TunnelState::Legacy>(state);
  AttemptEnd end = co_await log_in(l, a, tunnel_path);
  if (end.kind == AttemptEnd::Kind::LoggedIn) {
    if (!tunnel_path) {
      start_plain_forward(l, std::move(a), ex);
    } else if (a.peer_multiplexes) {
      co_await start_tunnel(l, std::move(a), ex);
    } else {
      l.tunnel->set(TunnelState::Legacy{});
      if (a.local_ended) {
        WLOG_DEBUG("legacy peer and local {} already gone", a.client_addr);
      } else {
        start_plain_forward(l, std::move(a), ex);
      }
    }
    co_return true;
  }
  if (tunnel_path) l.tunnel->set(TunnelState::Failed{});
  if (end.kind == AttemptEnd::Kind::Error) client::report_connection_error(l.session, end.error);
  co_return end.kind != AttemptEnd::Kind::EndListener;
}

struct AcceptSlot {
  bool in_flight = false;
  std::optional<std::pair<asio::error_code, asio::ip::tcp::socket>> result;
};

}  // namespace

asio::awaitable<Result<void>> listen(std::string peer_id, Session session, int32_t local_port, std::string remote_host,
                                     int32_t remote_port, CommandReceiver commands, std::string key,
                                     std::string token) {
  const std::string address = fmt::format("127.0.0.1:{}", local_port);
  // No port reuse: a second listener on the port would take half of its connections.
  auto bound = co_await wyq_common::tcp::new_listener(address, false);
  if (!bound) co_return std::unexpected(bound.error());
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
  asio::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) co_return wyq_common::make_error(ec.message());
  WLOG_INFO("listening on port {}:{}", local.address().to_string(), local.port());

  auto ex = co_await asio::this_coro::executor;
  Listener l{std::move(session),
             std::move(peer_id),
             std::move(key),
             std::move(token),
             std::move(remote_host),
             remote_port,
             local_port == 0 ? ConnType::Rdp : ConnType::PortForward,
             std::move(commands),
             std::make_shared<Waker>(ex),
             local.port()};
  if (local_port == 0) run_rdp(l.bound_port);
  l.hook_commands();

  auto slot = std::make_shared<AcceptSlot>();
  bool accept_paused = false;
  bool running = true;
  while (running) {
    if (!accept_paused && !slot->in_flight && !slot->result) {
      slot->in_flight = true;
      asio::co_spawn(
          ex,
          [acceptor, slot, w = l.waker]() -> asio::awaitable<void> {
            auto [aec, socket] = co_await acceptor->async_accept(as_tuple(asio::use_awaitable));
            slot->in_flight = false;
            slot->result.emplace(aec, std::move(socket));
            w->wake();
          },
          asio::detached);
    }
    accept_paused = false;
    bool handled = false;
    const int first = channel::random_start_branch(2);
    for (int k = 0; k < 2 && !handled && running; ++k) {
      if ((first + k) % 2 == 0) {
        if (!slot->result) continue;
        handled = true;
        auto [aec, socket] = std::move(*slot->result);
        slot->result.reset();
        if (aec) {
          WLOG_DEBUG("accept failed: {}", aec.message());
          // Out of descriptors, say: give it a moment instead of spinning.
          accept_paused = true;
          co_await l.waker->wait_until(Clock::now() + std::chrono::milliseconds(100));
        } else {
          running = co_await handle_accepted(l, std::move(socket));
        }
      } else {
        auto command = l.rx.try_pop();
        if (!command) continue;
        handled = true;
        if (std::holds_alternative<cmd::Close>(*command)) {
          running = false;
        } else if (std::holds_alternative<cmd::NewRdp>(*command)) {
          std::puts("receive run_rdp from ui_receiver");
          std::fflush(stdout);
          run_rdp(l.bound_port);
        }
      }
    }
    if (running && !handled) co_await l.waker->wait();
  }
  l.unhook_commands();
  l.stop->close();
  l.waker->close();
  acceptor->close(ec);
  co_return Result<void>{};
}

}  // namespace client::port_forward

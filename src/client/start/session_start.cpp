// The session entry: what one connection round runs on the session thread.

#include "client/start/session_start.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channel/slot.h"
#include "client/forward/port_forward.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/state.h"
#include "client/login/auto_login.h"
#include "common/rendezvous/secure_tcp.h"
#include "media/audio_player.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/log.h"

namespace client {

bool port_forward_mux_enabled() {
  return wyq_common::config::LocalConfig::get_option("enable-port-forward-mux") != "N";
}

}  // namespace client

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
}  // namespace

bool IoLoop::peer_info_received() const { return state_->logged_in; }

void sync_jobs_status(const client::session::Session& session, std::vector<std::string> read_jobs,
                      std::vector<std::string> write_jobs) {
  const std::string id = session.config()->read([](const SessionConfig& c) { return c.id; });
  wyq_common::config::TransferSerde record;
  record.read_jobs = std::move(read_jobs);
  record.write_jobs = std::move(write_jobs);
  WLOG_INFO("meta: TransferSerde {{ write_jobs: {}, read_jobs: {} }}", nlohmann::json(record.write_jobs).dump(),
            nlohmann::json(record.read_jobs).dump());
  if (wyq_common::config::PeerConfig::load(id).transfer == record) return;
  session.config()->write([&](SessionConfig& c) {
    c.update_peer_config([&](wyq_common::config::PeerConfig& stored) { stored.transfer = record; });
    return 0;
  });
}

}  // namespace client::io_loop

namespace client::session {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::start";

channel::Slot<PortForwardRunner>& runner_slot() {
  static channel::Slot<PortForwardRunner> r;
  return r;
}

// A value the environment cannot hold (a NUL inside) is left out rather than cut.
void set_env(const char* name, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    ::unsetenv(name);
    WLOG_WARN("{} holds a NUL byte and is not passed on", name);
    return;
  }
  ::setenv(name, value.c_str(), 1);
}

// Commands wait here until the dispatcher takes them; the entry's own sender
// keeps the channel open while it runs.
asio::awaitable<void> dispatch_saved_forwards(Session session, CommandReceiver rx, CommandSender self, std::string key,
                                              std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<client::io_loop::Waker>(ex);
  rx.set_on_push([waker] { waker->wake(); });

  const auto saved = session.config()->read([](const client::SessionConfig& c) { return c.config.port_forwards; });
  for (const auto& [local, host, remote] : saved) (void)self.push(client::cmd::AddPortForward{local, host, remote});

  std::unordered_map<int32_t, CommandSender> table;
  for (;;) {
    auto command = rx.try_pop();
    if (!command) {
      co_await waker->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
      continue;
    }
    if (std::holds_alternative<client::cmd::Close>(*command)) break;
    if (auto* rm = std::get_if<client::cmd::RemovePortForward>(&*command)) {
      if (auto it = table.find(rm->local_port); it != table.end()) {
        (void)it->second.push(client::cmd::Close{});
        table.erase(it);
      }
    } else if (auto* add = std::get_if<client::cmd::AddPortForward>(&*command)) {
      if (add->local_port <= 0 || add->remote_port <= 0) continue;
      CommandReceiver forward_rx;
      table.insert_or_assign(add->local_port, forward_rx.sender());
      asio::co_spawn(ex,
                     port_forward_task(session, add->local_port, add->remote_host, add->remote_port,
                                       std::move(forward_rx), key, token),
                     asio::detached);
    } else {
      for (auto& [port, sender] : table) (void)sender.push(*command);
    }
  }
  rx.set_on_push(nullptr);
  waker->close();
}

asio::awaitable<void> port_forward_session(Session session, client::ConnType kind, CommandReceiver rx,
                                           CommandSender self, std::string key, std::string token) {
  session.config()->write([](client::SessionConfig& c) {
    c.tunnel_mux_enabled = client::port_forward_mux_enabled();
    return 0;
  });
  if (kind == client::ConnType::Rdp) {
    const int32_t port = parse_i32(session.get_option("rdp_port")).value_or(kDefaultRdpPort);
    set_env("rdp_username", session.get_option("rdp_username"));
    // The RDP client that would read it does not exist here, and every child of
    // this process would inherit it: the password stays out of the environment.
    ::unsetenv("rdp_password");
    WLOG_INFO("Remote rdp port: {}", port);
    co_await run_port_forward(session, 0, "", port, std::move(rx), std::move(key), std::move(token));
    co_return;
  }
  if (!session.args.empty()) {
    const auto& args = session.args;
    const int32_t listen_port = parse_i32(args[0]).value_or(0);
    const auto remote_port = args.size() == 3 ? parse_i32(args[2]) : std::nullopt;
    if (args.size() != 3 || listen_port <= 0 || !remote_port || *remote_port <= 0) {
      session.msgbox("error", "Error", kPortForwardUsage);
      co_return;
    }
    co_await run_port_forward(session, listen_port, args[1], *remote_port, std::move(rx), std::move(key),
                              std::move(token));
    co_return;
  }
  co_await dispatch_saved_forwards(std::move(session), std::move(rx), std::move(self), std::move(key),
                                   std::move(token));
}

}  // namespace

std::optional<int32_t> parse_i32(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void set_port_forward_runner(PortForwardRunner runner) { runner_slot().set(std::move(runner)); }

asio::awaitable<void> run_listener(Session session, int32_t local_port, std::string remote_host, int32_t remote_port,
                                   CommandReceiver rx, std::string key, std::string token) {
  const std::string peer = session.config()->read([](const client::SessionConfig& c) { return c.id; });
  auto ended = co_await client::port_forward::listen(peer, session, local_port, std::move(remote_host), remote_port,
                                                     std::move(rx), std::move(key), std::move(token));
  if (!ended)
    session.msgbox("error", "Error", fmt::format("Failed to listen on {}: {}", local_port, ended.error().message));
  WLOG_INFO("port forward (:{}) exit", local_port);
}

asio::awaitable<void> run_port_forward(Session session, int32_t local_port, std::string remote_host,
                                       int32_t remote_port, CommandReceiver rx, std::string key, std::string token) {
  PortForwardRunner runner = runner_slot().get();
  if (!runner) runner = run_listener;
  co_await runner(std::move(session), local_port, std::move(remote_host), remote_port, std::move(rx), std::move(key),
                  std::move(token));
}

asio::awaitable<void> port_forward_task(Session session, int32_t local_port, std::string remote_host,
                                        int32_t remote_port, CommandReceiver rx, std::string key, std::string token) {
  co_await run_port_forward(std::move(session), local_port, std::move(remote_host), remote_port, std::move(rx),
                            std::move(key), std::move(token));
}

asio::awaitable<void> io_loop(Session session, uint32_t round, wyq_common::WaitClock& clock) {
  session.set_auto_login_task(client::run_auto_login);
  const auto kind = session.config()->read([](const client::SessionConfig& c) { return c.conn_type; });
  const bool forward = kind == client::ConnType::PortForward || kind == client::ConnType::Rdp;
  // The channel opens before the first wait, so commands the UI queues meanwhile are kept.
  std::optional<CommandReceiver> forward_rx;
  std::optional<client::io_loop::IoLoop> loop;
  if (forward) {
    forward_rx.emplace();
    session.set_sender(forward_rx->sender());
  } else {
    loop.emplace(session, clock);
  }
  std::string token = wyq_common::config::LocalConfig::get_option("access_token");
  std::string key = co_await common::get_rendezvous_key(false);

  if (forward) {
    auto self = forward_rx->sender();
    co_await port_forward_session(session, kind, std::move(*forward_rx), std::move(self), std::move(key),
                                  std::move(token));
    co_return;
  }
  // The player thread lives as long as its sender, which the loop holds.
  loop->set_audio_sender(media::spawn_audio_player_thread());
  co_await loop->run(std::move(key), std::move(token), round);
  // The loop keeps no file-transfer jobs yet, so the saved record is their empty lists.
  if (loop->peer_info_received()) client::io_loop::sync_jobs_status(session, {}, {});
}

}  // namespace client::session

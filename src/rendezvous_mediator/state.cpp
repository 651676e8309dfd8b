// Process-wide state of the mediators, restart, option changes and the hand-off
// of server requests.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "channel/slot.h"
#include "rendezvous_mediator/mediator.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"
#include "wyq_common/tls/tls_cache.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

channel::Slot<RequestHandlers>& HANDLERS() {
  static channel::Slot<RequestHandlers> h;
  return h;
}

template <typename Msg>
asio::awaitable<void> run_request_task(RequestHandlers::Handler<Msg> handler, RendezvousMediator record,
                                       incoming::ConnectionHostPtr conn_host, Msg msg, const char* what) {
  auto r = co_await handler(std::move(record), std::move(conn_host), std::move(msg));
  if (!r) WLOG_DEBUG("{} failed: {}, {}:{}", what, r.error().message, __FILE__, __LINE__);
}

template <typename Msg>
void spawn_request(const asio::any_io_executor& ex, const RequestHandlers::Handler<Msg>& handler,
                   const RendezvousMediator& record, const incoming::ConnectionHostPtr& conn_host, const Msg& msg,
                   const char* what) {
  if (!handler) return;
  // The loop has several threads: a request's races (`a || b`) are safe only on a strand.
  asio::co_spawn(wyq_common::own_strand(ex), run_request_task<Msg>(handler, record, conn_host, msg, what), asio::detached);
}

}  // namespace

std::string to_string(const ServerAddr& addr) {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const asio::ip::udp::endpoint& e) const {
      return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                                 : fmt::format("{}:{}", e.address().to_string(), e.port());
    }
    std::string operator()(const asio::ip::tcp::endpoint& e) const {
      return (*this)(asio::ip::udp::endpoint(e.address(), e.port()));
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, addr);
}

std::atomic<bool>& MEDIATORS_STOP() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& RESTART_REQUESTED() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& DEPLOYMENT_REQUIRED() {
  static std::atomic<bool> v{false};
  return v;
}
GuardedText& UUID_MISMATCH_HOST() {
  static GuardedText v;
  return v;
}
GuardedInstant& LAST_PK_REGISTRATION() {
  static GuardedInstant v;
  return v;
}

void restart() {
  MEDIATORS_STOP().exchange(true);
  RESTART_REQUESTED().exchange(true);
  WLOG_INFO("server restart");
}

std::string host_label_of(std::string_view host) {
  const auto dot = host.find('.');
  const std::string_view first = host.substr(0, dot);
  if (wyq_common::websocket::parse_i32(first)) return std::string(host);
  return std::string(first);
}

int32_t keep_alive_ms_from_seconds(int32_t seconds) {
  // A day is far beyond any sensible keep-alive and keeps 1.5 periods in range.
  constexpr int32_t kMaxSeconds = 86400;
  if (seconds <= 0) return 0;
  return std::min(seconds, kMaxSeconds) * 1000;
}

void set_request_handlers(RequestHandlers handlers) { HANDLERS().set(std::move(handlers)); }

RequestHandlers request_handlers() { return HANDLERS().get(); }

asio::awaitable<void> hand_off_server_request(const RendezvousMediator& record,
                                              const rendezvous::RendezvousMessage& msg,
                                              const incoming::ConnectionHostPtr& conn_host) {
  auto ex = co_await asio::this_coro::executor;
  const RequestHandlers h = request_handlers();
  if (msg.has_punch_hole()) {
    spawn_request(ex, h.punch_hole, record, conn_host, msg.punch_hole(), "punch hole");
  } else if (msg.has_request_relay()) {
    spawn_request(ex, h.request_relay, record, conn_host, msg.request_relay(), "relay request");
  } else if (msg.has_fetch_local_addr()) {
    spawn_request(ex, h.fetch_local_addr, record, conn_host, msg.fetch_local_addr(), "local address request");
  } else if (msg.has_ice_candidate()) {
    if (h.ice_candidate) h.ice_candidate(msg.ice_candidate());
  }
}

bool apply_changed_options(const OptionsSnapshot& before, const OptionChangeHooks& hooks) {
  const OptionsSnapshot now = ipc::snapshot_network_options();
  bool restart_needed = false;
  if (before.allow_insecure_tls_fallback != now.allow_insecure_tls_fallback) {
    wyq_common::tls::clear_tls_cache();
    if (hooks.clear_tls_cache) hooks.clear_tls_cache();
    restart_needed = true;
  } else {
    restart_needed = before.stop_service != now.stop_service || before.rendezvous_servers != now.rendezvous_servers ||
                     before.allow_websocket != now.allow_websocket || before.disable_udp != now.disable_udp ||
                     before.api_server != now.api_server;
  }
  if (restart_needed) restart();
  if (before.audio_input != now.audio_input) {
    WLOG_AT(wyq_common::log::Level::Info, "libtarnovel::server::audio_service", "restart the audio service, freezing now...");
    if (hooks.restart_audio) hooks.restart_audio();
  }
  if (before.voice_call_input != now.voice_call_input && hooks.set_voice_call_input) {
    hooks.set_voice_call_input(now.voice_call_input);
  }
  return restart_needed;
}

}  // namespace rendezvous_mediator

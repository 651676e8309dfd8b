// The registration loops over UDP and over a secured TCP or WebSocket stream.

#include <algorithm>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "channel/paced_interval.h"
#include "common/servers/servers.h"
#include "common/rendezvous/rendezvous_recv.h"
#include "common/rendezvous/secure_tcp.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/schedule.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";
// A restart (another server list) is seen within this, not only at the next tick.
constexpr uint64_t kStopCheckMs = 100;

using wyq_common::make_error;
using wyq_common::Result;
using wyq_common::config::Config;

uint64_t ms_until(Clock::time_point due, Clock::time_point now) {
  if (due <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<uint64_t>(ms);
}

// While a deployment is required, no registration leaves within the pause of the last RegisterPk.
bool deployment_pause_active(int64_t pause_ms) {
  if (!DEPLOYMENT_REQUIRED().load()) return false;
  const auto last = LAST_PK_REGISTRATION().get();
  if (!last) return false;
  auto age = elapsed_ms(*last, Clock::now());
  return !age || *age < pause_ms;
}

bool custom_server_set() {
  std::string custom = wyq_common::config::Config::get_option("custom-rendezvous-server");
  if (custom.empty()) custom = common::or_cached_server(custom);
  return !custom.empty();
}

std::string hex_preview(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 64;
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) out += fmt::format("{:02x}", bytes[i]);
  if (bytes.size() > kShown) out += fmt::format("... ({} bytes)", bytes.size());
  return out;
}

asio::awaitable<Result<asio::ip::udp::endpoint>> probe_udp_target(const std::string& host) {
  auto probed = co_await wyq_common::socket_client::probe_target_addr(host);
  if (!probed) co_return std::unexpected(probed.error());
  co_return asio::ip::udp::endpoint(probed->address(), probed->port());
}

bool same_sender(const UdpTarget& a, const UdpTarget& b) {
  auto norm = [](const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
    }
    return ip;
  };
  const auto* x = a.endpoint();
  const auto* y = b.endpoint();
  if (x && y) return x->port() == y->port() && norm(x->address()) == norm(y->address());
  return a == b;
}

ServerAddr server_addr_of(const UdpTarget& t) {
  if (const auto* ep = t.endpoint()) return *ep;
  return t.to_string();
}

// The server as the proxy is to reach it: a socket address, else host name and port.
Result<UdpTarget> target_through_proxy(const std::string& host) {
  auto parts = wyq_common::socket_client::split_host_port(host);
  if (!parts) return make_error(fmt::format("Invalid server address: {}", host));
  std::string name = parts->first;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const auto port = static_cast<uint16_t>(std::stoul(parts->second));
  std::error_code ec;
  const auto ip = asio::ip::make_address(name, ec);
  if (!ec) return UdpTarget::ip({ip, port});
  return UdpTarget::name(std::move(name), port);
}

// The socket toward `server`: datagrams from anyone else are dropped as they
// arrive, before anything reads them.
asio::awaitable<Result<std::unique_ptr<RendezvousSocket>>> open_udp(bool v4, uint64_t timeout_ms,
                                                                    const UdpTarget& server) {
  const std::string local = v4 ? "0.0.0.0:0" : "[::]:0";
  Result<wyq_common::udp::FramedSocket> sock = make_error("");
  if (auto socks = Config::get_socks()) {
    sock = co_await wyq_common::udp::FramedSocket::new_proxy(socks->proxy, local, socks->username, socks->password,
                                                             timeout_ms);
  } else {
    sock = co_await wyq_common::udp::FramedSocket::bind(local, false, 0);
    if (sock && server.endpoint()) sock->accept_only_from(*server.endpoint());
  }
  if (!sock) co_return std::unexpected(sock.error());
  co_return rendezvous_socket(std::move(*sock));
}

}  // namespace

asio::awaitable<Result<void>> RendezvousMediator::start_udp(incoming::ConnectionHostPtr conn_host,
                                                            std::string server_text, LoopSettings settings) {
  const std::string host = common::with_default_port(server_text, DEFAULT_RENDEZVOUS_PORT);
  WLOG_INFO("start udp: {}", host);
  const bool proxied = Config::is_proxy_configured();
  UdpTarget target;
  bool v4 = true;
  if (proxied) {
    auto t = target_through_proxy(host);
    if (!t) co_return std::unexpected(t.error());
    target = std::move(*t);
  } else {
    auto probed = co_await probe_udp_target(host);
    if (!probed) co_return std::unexpected(probed.error());
    v4 = probed->address().is_v4();
    target = UdpTarget::ip(*probed);
  }
  auto opened = co_await open_udp(v4, settings.connect_timeout_ms, target);
  if (!opened) co_return std::unexpected(opened.error());
  std::unique_ptr<RendezvousSocket> socket = std::move(*opened);

  RendezvousMediator record;
  record.server_addr = server_addr_of(target);
  record.host = host;
  record.host_label = host_label_of(host);
  record.keep_alive_ms = settings.default_keep_alive_ms;

  const auto start = Clock::now();
  UdpSchedule schedule(settings, start);
  auto ticker = channel::PacedInterval<Clock>::starting_now(std::chrono::milliseconds(settings.tick_ms), start);

  auto latency_step = [&] {
    auto latency = schedule.on_answer(Clock::now());
    if (!latency) return;
    Config::update_latency(host, *latency);
    WLOG_DEBUG("Latency of {}: {}ms", host, static_cast<double>(*latency) / 1000.0);
  };

  for (;;) {
    if (MEDIATORS_STOP().load()) co_return Result<void>{};
    const auto now = Clock::now();
    if (ticker.poll(now)) {
      if (deployment_pause_active(settings.deployment_pause_ms)) continue;
      auto action = schedule.on_tick(now, custom_server_set());
      if (action.report_latency) Config::update_latency(host, *action.report_latency);
      if (action.renew_socket && !proxied) {
        auto renewed = co_await probe_udp_target(record.host);
        if (!renewed) co_return std::unexpected(renewed.error());
        auto fresh =
            co_await open_udp(renewed->address().is_v4(), settings.connect_timeout_ms, UdpTarget::ip(*renewed));
        if (!fresh) co_return std::unexpected(fresh.error());
        socket = std::move(*fresh);
        target = UdpTarget::ip(*renewed);
        record.server_addr = *renewed;
      }
      if (action.send) {
        ServerChannel channel{ServerChannel::Datagram{socket.get(), target}};
        if (auto r = co_await send_register_peer(record, channel, settings.deployment_pause_ms); !r) co_return r;
        // The wait for the answer starts once the registration is out: a send held
        // up past the time-out would otherwise count as missed and go again at once.
        schedule.sent(Clock::now());
      }
      continue;
    }
    auto got = co_await socket->next_timeout(std::clamp<uint64_t>(ms_until(ticker.next_due(), now), 1, kStopCheckMs));
    switch (got.kind) {
      case UdpRecv::Kind::Idle:
        continue;
      case UdpRecv::Kind::Ended:
        co_return make_error("Socket receive none. Maybe socks5 server is down.");
      case UdpRecv::Kind::Failed:
        co_return make_error(fmt::format("Failed to receive next: {}", got.error));
      case UdpRecv::Kind::Datagram:
        break;
    }
    if (!same_sender(got.datagram.from, target)) continue;
    auto msg = rendezvous::RendezvousMessage::parse_from_bytes(got.datagram.bytes);
    if (!msg) {
      WLOG_DEBUG("Non-protobuf message bytes received: {}", hex_preview(got.datagram.bytes));
      continue;
    }
    ServerChannel channel{ServerChannel::Datagram{socket.get(), target}};
    if (auto r =
            co_await handle_server_answer(record, *msg, channel, conn_host, latency_step, settings.deployment_pause_ms);
        !r) {
      co_return r;
    }
  }
}

asio::awaitable<Result<void>> RendezvousMediator::start_tcp(incoming::ConnectionHostPtr conn_host,
                                                            std::string server_text, LoopSettings settings) {
  const std::string host = common::with_default_port(server_text, DEFAULT_RENDEZVOUS_PORT);
  WLOG_INFO("start tcp: {}", wyq_common::websocket::ws_endpoint_for(host));
  auto connected = co_await wyq_common::socket_client::connect_tcp_any(host, settings.connect_timeout_ms);
  if (!connected) co_return std::unexpected(connected.error());
  wyq_common::Stream stream = std::move(*connected);

  const std::string key = co_await common::get_rendezvous_key(true);
  bool verified = false;
  if (Config::get_option("allow-websocket") != "Y") {
    if (key.empty()) {
      // A build and configuration without any server key cannot check the server.
      WLOG_WARN("no rendezvous server key: registration with {} is not encrypted", host);
    } else {
      auto secured = co_await common::secure_tcp_key_exchange(stream, key, true, settings.key_exchange_timeout_ms);
      if (!secured) co_return std::unexpected(secured.error());
      // With a key known, a connection left in the clear is never used.
      if (!*secured) co_return make_error("Rendezvous connection is not secured");
      verified = true;
    }
  }

  RendezvousMediator record;
  record.verified_channel = verified;
  if (auto local = stream.local_addr()) record.server_addr = *local;
  record.host = host;
  record.host_label = host_label_of(host);
  record.keep_alive_ms = settings.default_keep_alive_ms;

  const auto start = Clock::now();
  auto ticker = channel::PacedInterval<Clock>::starting_now(std::chrono::milliseconds(settings.tick_ms), start);
  std::optional<Clock::time_point> last_register_at;
  Clock::time_point last_received_at = start;
  Config::set_host_key_confirmed(record.host_label, false);

  auto latency_step = [&] {
    int64_t latency = 0;
    const auto now = Clock::now();
    if (last_register_at && now >= *last_register_at) {
      latency = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_register_at).count();
    }
    Config::update_latency(host, latency);
    WLOG_DEBUG("Latency of {}: {}ms", host, static_cast<double>(latency) / 1000.0);
  };

  for (;;) {
    if (MEDIATORS_STOP().load()) co_return Result<void>{};
    const auto now = Clock::now();
    if (ticker.poll(now)) {
      const int64_t keep_alive = record.keep_alive_ms;
      if (auto silent = elapsed_ms(last_received_at, now); silent && *silent > keep_alive + keep_alive / 2) {
        co_return make_error("Rendezvous connection is timeout");
      }
      const bool confirmed = Config::get_key_confirmed() && Config::get_host_key_confirmed(record.host_label);
      if (last_register_at) {
        auto age = elapsed_ms(*last_register_at, now);
        if (!age || *age < settings.register_interval_ms) continue;
      }
      if (confirmed) {
        if (last_register_at && settings.on_confirmed_registration_skipped) settings.on_confirmed_registration_skipped();
        continue;
      }
      ServerChannel channel{ServerChannel::Stream{&stream}};
      if (auto r = co_await register_pk(record, channel, settings.deployment_pause_ms); !r) co_return r;
      last_register_at = now;
      continue;
    }
    auto got = co_await wyq_common::timeout(std::clamp<uint64_t>(ms_until(ticker.next_due(), now), 1, kStopCheckMs),
                                            common::next_frame(stream));
    if (!got) continue;  // the next tick is due
    last_received_at = Clock::now();
    if (!*got) co_return make_error("Rendezvous connection is reset by the peer");
    if (!**got) co_return make_error((**got).error().message);
    const auto& frame = ***got;
    if (frame.empty()) {
      if (auto r = co_await stream.send_bytes({}); !r) co_return r;
      continue;
    }
    auto msg = rendezvous::RendezvousMessage::parse_from_bytes(frame);
    if (!msg) co_return make_error(msg.error().message());
    ServerChannel channel{ServerChannel::Stream{&stream}};
    if (auto r =
            co_await handle_server_answer(record, *msg, channel, conn_host, latency_step, settings.deployment_pause_ms);
        !r) {
      co_return r;
    }
  }
}

}  // namespace rendezvous_mediator

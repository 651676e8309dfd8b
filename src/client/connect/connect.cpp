// Connection start: direct dialling of addresses, the resources of a rendezvous
// attempt and the choice of which attempts run; the prompt for an unencrypted
// session; the option readers of the transports.

#include "client/connect/connect.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/login/login.h"
#include "common/servers/servers.h"
#include "ipc/kinds.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"
#include "wyq_common/timeout.h"
#include "wyq_common/webrtc/ice_servers.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
// The controlled side's direct-access port.
constexpr int32_t kDirectPort = wyq_common::config::DIRECT_ACCESS_PORT;
// Questions to the local session server wait at most this long.
constexpr uint64_t kServiceQueryMs = 1000;
constexpr uint64_t kConnectTimeoutMs = wyq_common::config::CONNECT_TIMEOUT_MS;
constexpr uint64_t kDefaultRelayFallbackDelayMs = 2500;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool inner_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || !is_alnum(l.front()) || !is_alnum(l.back())) return false;
  for (char c : l) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

bool final_label(std::string_view l) {
  if (l.size() < 2 || l.size() > 63 || !is_alpha(l.front()) || !is_alpha(l.back())) return false;
  for (char c : l) {
    if (!is_alpha(c) && c != '-') return false;
  }
  return true;
}

using Uuid = std::array<uint8_t, 16>;

// The standard text forms: hyphenated, 32 plain digits, braced, URN.
std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 45 && std::equal(urn.begin(), urn.end(), text.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    text.remove_prefix(urn.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[n / 2] = static_cast<uint8_t>(out[n / 2] | (n % 2 == 0 ? v << 4 : v));
    ++n;
  }
  return out;
}

std::string uuid_text(const Uuid& u) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[u[i] >> 4];
    s += digits[u[i] & 15];
  }
  return s;
}

bool option_on(std::string_view key) { return ipc::get_option_normalised(key) != "N"; }

// Incoming-only devices connect out only to answer a switch-sides request they issued.
asio::awaitable<bool> switch_sides_confirmed(const SharedSessionConfig& cell) {
  auto read = [&] { return cell->read([](const SessionConfig& c) { return std::pair{c.switch_uuid, c.id}; }); };
  auto [uuid_text_before, id] = read();
  if (!uuid_text_before) co_return false;
  auto uuid = parse_uuid(*uuid_text_before);
  if (!uuid) co_return false;
  if (!co_await ipc::confirm_switch_sides_uuid(id, uuid_text(*uuid), ipc::SwitchSidesUuidMode::Check)) co_return false;
  auto [after, id_after] = read();
  if (!after) co_return false;
  auto uuid_after = parse_uuid(*after);
  co_return uuid_after && *uuid_after == *uuid && id_after == id;
}

asio::awaitable<Result<ConnectionRecord>> dial_direct(std::string target) {
  auto framed = co_await wyq_common::timeout(
      kConnectTimeoutMs, wyq_common::socket_client::connect_tcp_from(target, std::nullopt, kConnectTimeoutMs));
  if (!framed) co_return std::unexpected(framed.error());
  ConnectionRecord rec(wyq_common::Stream(std::move(*framed)));
  // No vouched key for an address, but the session is still encrypted.
  if (auto hs = co_await address_peer_handshake(rec.stream); !hs) co_return std::unexpected(hs.error());
  rec.direct = true;
  rec.transport = "TCP";
  co_return rec;
}

asio::awaitable<void> udp_nat_test_task(asio::ip::udp::endpoint server, UdpSocket socket,
                                        std::shared_ptr<PortCell> port, StopReceiver stop) {
  auto r = co_await udp_nat_test(server, std::move(socket), std::move(port), std::move(stop));
  if (!r) WLOG_DEBUG("{}", r.error().message);
}

}  // namespace

bool is_host_with_port(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = peer.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::string_view host = peer.substr(0, colon);
  size_t labels = 0;
  while (true) {
    const size_t dot = host.find('.');
    if (dot == std::string_view::npos) break;
    if (!inner_label(host.substr(0, dot))) return false;
    host.remove_prefix(dot + 1);
    ++labels;
  }
  return labels > 0 && final_label(host);
}

bool is_direct_target(std::string_view peer) { return wyq_common::is_ip_str(peer) || is_host_with_port(peer); }

std::string with_retry_hint(std::string text) {
  if (text.size() >= 6 && text.starts_with("Failed")) text += ": Please try later";
  return text;
}

uint64_t parse_relay_fallback_delay(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return kDefaultRelayFallbackDelayMs;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0) {
    return kDefaultRelayFallbackDelayMs;
  }
  const double ms = std::round(seconds * 1000.0);
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

bool webrtc_enabled() { return option_on("enable-webrtc"); }
bool udp_punch_enabled() { return option_on("enable-udp-punch"); }
bool ipv6_punch_enabled() { return option_on("enable-ipv6-punch"); }

bool punch_options() {
  if (option_on("enable-tcp-punch")) return true;
  // At least one direct transport is always tried.
  return !option_on("enable-udp-punch") && !option_on("enable-ipv6-punch") && !option_on("enable-webrtc");
}

uint64_t relay_fallback_delay() {
  return parse_relay_fallback_delay(wyq_common::config::LocalConfig::get_option("relay-fallback-delay"));
}

void set_direct_failure(SessionConfig& cfg, uint32_t value) {
  cfg.update_peer_config(
      [&](wyq_common::config::PeerConfig& fresh) { fresh.direct_failures = static_cast<int32_t>(value); });
}

void record_direct_outcome(SessionConfigCell& cell, bool direct) {
  auto [stored, relay] =
      cell.read([](const SessionConfig& c) { return std::pair{c.config.direct_failures, c.request_relay}; });
  if (relay || direct != (stored != 0)) return;
  const uint32_t value = direct ? 0 : 1;
  WLOG_INFO("direct_failures updated to {}", value);
  cell.write([&](SessionConfig& c) { set_direct_failure(c, value); });
}

asio::awaitable<Result<ConnectionRecord>> Client::start(std::string peer, std::string key, std::string token,
                                                        ConnType conn_type, client::session::Session session) {
  const SharedSessionConfig cell = session.config();
  cell->set_direct(RoadKind::NotKnown);
  auto trust = [&](bool secured, bool verified) {
    cell->write([&](SessionConfig& c) {
      c.stream_secured = secured;
      c.peer_verified = verified;
      return 0;
    });
  };
  trust(false, false);
  auto rec = co_await connect_any(std::move(peer), std::move(key), std::move(token), conn_type, session);
  if (!rec) co_return make_error(with_retry_hint(std::move(rec.error().message)));
  trust(rec->stream.is_secured(), rec->peer_key.has_value());
  if (rec->record_direct_failure) record_direct_outcome(*cell, rec->direct);
  rec->record_direct_failure = false;
  co_return rec;
}

asio::awaitable<Result<ConnectionRecord>> Client::connect_any(std::string peer, std::string key, std::string token,
                                                              ConnType conn_type,
                                                              client::session::Session session) {
  const SharedSessionConfig cell = session.config();
  if (wyq_common::config::is_incoming_only()) {
    if (conn_type != ConnType::DefaultConn) co_return make_error("Incoming only mode");
    if (!co_await switch_sides_confirmed(cell)) co_return make_error("Incoming only mode");
  }
  if (wyq_common::is_ip_str(peer)) co_return co_await dial_direct(common::with_default_port(peer, kDirectPort));
  if (is_host_with_port(peer)) co_return co_await dial_direct(peer);

  RendezvousInputs in;
  in.conn_type = conn_type;
  if (auto other = cell->read([](const SessionConfig& c) { return c.other_server; })) {
    in.peer_id = other->real_id;
    in.server = other->server;
    in.key = other->key;
  } else {
    in.peer_id = peer;
    in.key = key;
    in.token = token;
  }
  if (!in.server.empty()) {
    if (in.server == "public") in.server = wyq_common::config::BUILTIN_RENDEZVOUS_SERVERS().front();
    in.server = common::with_default_port(in.server, wyq_common::config::RENDEZVOUS_PORT);
    in.server_flag = true;
  } else {
    // The session server's choice, or the local configuration's when it does not answer.
    common::RendezvousServerChoice c = co_await common::get_rendezvous_server_async(kServiceQueryMs);
    in.server = std::move(c.server);
    in.other_servers = std::move(c.servers);
    in.server_flag = c.contained;
  }

  const bool request_relay = cell->request_relay();
  const bool ipv6_on = ipv6_punch_enabled() && !request_relay;
  if (ipv6_on) (void)co_await common::get_public_ipv6();

  // Dropping the last copy of the stop signal stops the NAT test as well.
  StopSignal stop = make_stop_signal(co_await asio::this_coro::executor);
  if (udp_punch_enabled() && !request_relay) {
    if (auto udp = co_await wyq_common::socket_client::new_udp_for(in.server)) {
      in.udp = udp->first;
      in.udp_port = std::make_shared<PortCell>();
      asio::co_spawn(co_await asio::this_coro::executor,
                     udp_nat_test_task(udp->second, in.udp, in.udp_port, stop.receiver),
                     asio::detached);
    } else {
      WLOG_DEBUG("No UDP socket for punching: {}", udp.error().message);
    }
  }
  if (ipv6_on) {
    auto [sock, addr] = co_await common::bind_ipv6_udp_socket();
    if (sock) {
      in.ipv6 = std::move(sock);
      in.ipv6_addr = std::move(addr);
    }
  }
  std::shared_ptr<OfferOwner> webrtc;
  const bool immediate_relay = cell->immediate_relay();
  // Relay-only ICE needs a TURN server to have any candidate at all.
  if (webrtc_enabled() && !wyq_common::config::Config::is_proxy_configured() &&
      (!immediate_relay || wyq_common::webrtc::load_ice_servers())) {
    if (auto offer = co_await make_webrtc_offer(immediate_relay, kConnectTimeoutMs)) {
      webrtc = std::make_shared<OfferOwner>(std::move(*offer));
    } else {
      WLOG_WARN("webrtc offerer setup failed: {}", offer.error().message);
    }
  }
  const bool have_webrtc = webrtc != nullptr;

  RendezvousInputs tcp_only = in;
  tcp_only.udp.reset();
  tcp_only.udp_port.reset();
  tcp_only.ipv6.reset();
  tcp_only.ipv6_addr.clear();
  in.nat_test_stop = std::make_shared<StopSender>(std::move(stop.sender));
  in.webrtc = std::move(webrtc);
  const bool have_udp = in.udp != nullptr;
  Attempt main_attempt = [in = std::move(in), session]() mutable {
    return Client::connect_via_rendezvous(std::move(in), session);
  };
  if (request_relay || (!have_udp && !have_webrtc) || !punch_options()) co_return co_await main_attempt();
  Attempt tcp_attempt = [in = std::move(tcp_only), session]() mutable {
    return Client::connect_via_rendezvous(std::move(in), session);
  };
  // A relayed win of the TCP-only copy waits the fall-back delay, so a direct path
  // still being punched by the main attempt can take its place.
  std::vector<Attempt> fallbacks;
  fallbacks.push_back(std::move(tcp_attempt));
  co_return co_await race_webrtc_with_fallback(std::move(fallbacks), std::move(main_attempt), relay_fallback_delay());
}

asio::awaitable<bool> warn_insecure_connection(const client::session::Session& session,
                                               client::session::CommandReceiver& commands) {
  session.msgbox("insecure-connection-nocancel-hasclose", "Insecure Connection", "conn-e2ee-unavailable-tip");
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Pushes and the last sender's exit come from other threads: hop onto the loop.
  auto poke = [wake] { asio::post(wake->get_executor(), [wake] { wake->cancel(); }); };
  commands.set_on_push(poke);
  commands.set_on_closed(poke);
  struct Unhook {
    client::session::CommandReceiver& rx;
    ~Unhook() {
      rx.set_on_push(nullptr);
      rx.set_on_closed(nullptr);
    }
  } unhook{commands};
  while (true) {
    while (auto command = commands.try_pop()) {
      if (std::holds_alternative<cmd::Close>(*command) || std::holds_alternative<cmd::Cancel>(*command)) {
        co_return false;
      }
      if (std::holds_alternative<cmd::AcceptInsecure>(*command)) co_return true;
      // Anything else waits for no one: the session has not started.
    }
    if (commands.closed()) co_return false;
    wake->expires_at(asio::steady_timer::time_point::max());
    if (commands.size() > 0 || commands.closed()) continue;
    co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace client

#include "client/connect/relay.h"

#include <regex>
#include <utility>

#include <fmt/format.h>

#include "common/rendezvous/rendezvous_recv.h"
#include "common/rendezvous/secure_tcp.h"
#include "ipc/server.h"
#include "rendezvous.wyq.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/socket_helpers.h"

#ifndef PT_WILDCARD_DNS_SUFFIX
#define PT_WILDCARD_DNS_SUFFIX ""
#endif

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
constexpr uint64_t kRendezvousTimeoutMs = 18000;
constexpr int kRelayAttempts = 3;

rendezvous::ConnType wire_conn_type(ConnType kind) {
  return static_cast<rendezvous::ConnType>(static_cast<int32_t>(kind));
}

bool local_is_ipv4(const wyq_common::Stream& stream) {
  if (stream.kind() == wyq_common::Stream::Kind::WebRtc) return true;
  const auto local = stream.local_addr();
  return local && local->address().is_v4();
}

bool is_dotted_ipv4_with_port(const std::string& address) {
  static const std::regex pattern(
      "^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
      "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\\d+)?$");
  return std::regex_match(address, pattern);
}

}  // namespace

std::string_view wildcard_dns_suffix() { return PT_WILDCARD_DNS_SUFFIX; }

std::string relay_dial_address(std::string_view relay_server, bool ipv4, bool proxied_websocket,
                               std::string_view suffix) {
  std::string address = common::with_default_port(relay_server, kRelayPort);
  if (ipv4 || proxied_websocket || suffix.empty() || !is_dotted_ipv4_with_port(address)) return address;
  const std::string host = address.substr(0, address.find(':'));
  const std::string named = host + "." + std::string(suffix);
  // The host is dotted digits and the port plain digits, so the only occurrence is the host.
  return named + address.substr(host.size());
}

asio::awaitable<Result<wyq_common::Stream>> connect_relay(std::string uuid, std::string relay_server,
                                                          std::string peer_id, std::string licence_key, bool ipv4,
                                                          ConnType conn_type) {
  const std::string completed = common::with_default_port(relay_server, kRelayPort);
  bool proxied_websocket = false;
  if (wyq_common::config::Config::is_proxy_configured()) {
    const std::string ws = wyq_common::websocket::ws_endpoint_for(completed);
    proxied_websocket = ws.starts_with("ws://") || ws.starts_with("wss://");
  }
  const std::string address = relay_dial_address(relay_server, ipv4, proxied_websocket, wildcard_dns_suffix());
  auto stream = co_await wyq_common::socket_client::connect_tcp(address, kRelayConnectTimeoutMs);
  if (!stream) co_return make_error(fmt::format("Failed to connect to relay server: {}", stream.error().message));

  rendezvous::RendezvousMessage msg;
  auto& rr = msg.mut_request_relay();
  rr.id = std::move(peer_id);
  rr.uuid = std::move(uuid);
  rr.licence_key = std::move(licence_key);
  rr.conn_type = wire_conn_type(conn_type);
  rr.secure = false;
  if (auto sent = co_await stream->send(msg); !sent) co_return std::unexpected(sent.error());
  co_return std::move(*stream);
}

asio::awaitable<Result<wyq_common::Stream>> request_relay_via_rendezvous(std::string relay_server, std::string peer_id,
                                                                         std::string rendezvous_server,
                                                                         std::string key, std::string token,
                                                                         bool secure, ConnType conn_type) {
  std::string uuid;
  bool ipv4 = false;
  bool accepted = false;
  for (int attempt = 1; attempt <= kRelayAttempts && !accepted; ++attempt) {
    auto stream = co_await wyq_common::socket_client::connect_tcp(rendezvous_server, kRendezvousTimeoutMs);
    if (!stream) {
      co_return make_error(fmt::format("Failed to connect to rendezvous server: {}", stream.error().message));
    }
    if (!key.empty() && !token.empty()) {
      if (auto secured = co_await common::secure_tcp(*stream, key); !secured) {
        co_return std::unexpected(secured.error());
      }
    }
    ipv4 = local_is_ipv4(*stream);
    uuid = ipc::format_uuid(ipc::new_uuid_v4());
    WLOG_INFO("#{} request relay attempt, id: {}, uuid: {}, relay_server: {}, secure: {}", attempt, peer_id, uuid,
              relay_server, secure);

    rendezvous::RendezvousMessage msg;
    auto& rr = msg.mut_request_relay();
    rr.id = peer_id;
    rr.uuid = uuid;
    rr.relay_server = relay_server;
    rr.secure = secure;
    rr.token = token;
    // A server that enforces its key refuses a request without it.
    rr.licence_key = key;
    rr.conn_type = rendezvous::ConnType::DEFAULT_CONN;
    if (auto sent = co_await stream->send(msg); !sent) co_return std::unexpected(sent.error());

    auto answer = co_await common::recv_rendezvous_message_timeout(*stream, kRendezvousTimeoutMs);
    if (answer && answer->has_relay_response()) {
      const auto& response = answer->relay_response();
      if (!response.refuse_reason.empty()) co_return make_error(response.refuse_reason);
      accepted = true;
    }
    // The rendezvous stream closes here, before the next attempt or the relay.
  }
  if (!accepted) co_return make_error("Timeout");
  co_return co_await connect_relay(std::move(uuid), std::move(relay_server), std::move(peer_id), std::move(key), ipv4,
                                   conn_type);
}

}  // namespace client

#include <asio/ip/tcp.hpp>

#include "socket_client/proxy_hook.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/socket_client/socket_client.h"
#include "wyq_common/webrtc/webrtc_stream.h"
#include "wyq_common/websocket/ws_stream.h"

namespace wyq_common::socket_client {

asio::awaitable<Result<Stream>> connect_tcp(std::string_view target, uint64_t timeout_ms) {
  if (target.size() > 8 && target.starts_with("webrtc://")) {
    co_return co_await open_webrtc_stream(std::string(target), timeout_ms);
  }
  std::string mapped = websocket::ws_endpoint_for(target);
  if (mapped.starts_with("ws://") || mapped.starts_with("wss://")) {
    co_return co_await open_ws_stream(std::move(mapped), std::nullopt, timeout_ms);
  }
  auto framed = co_await connect_tcp_from(std::string(target), std::nullopt, timeout_ms);
  if (!framed) co_return std::unexpected(std::move(framed.error()));
  co_return Stream(std::move(*framed));
}

asio::awaitable<Result<Stream>> open_ws_stream(std::string url, std::optional<TcpEndpoint> local_addr,
                                               uint64_t timeout_ms) {
  auto ws = co_await websocket::WsStream::connect(std::move(url), local_addr, timeout_ms);
  if (!ws) co_return std::unexpected(ws.error());
  co_return Stream(std::move(*ws));
}

asio::awaitable<Result<Stream>> open_webrtc_stream(std::string target, uint64_t timeout_ms) {
  auto stream = co_await webrtc::run_on_io_runtime(std::move(target), timeout_ms, false);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return Stream(std::make_unique<webrtc::WebRtcStream>(std::move(*stream)));
}

asio::awaitable<Result<Stream>> connect_tcp_any(std::string target, uint64_t timeout_ms) {
  co_return co_await connect_tcp(target, timeout_ms);
}

asio::awaitable<Result<tcp::FramedStream>> connect_tcp_from(Target target, std::optional<TcpEndpoint> local,
                                                            uint64_t timeout_ms) {
  // Read afresh for every connection, so a changed proxy takes effect on the next one.
  if (auto socks = config::Config::get_socks()) {
    co_return co_await detail::connect_via_proxy(*socks, std::move(target), local, timeout_ms);
  }
  if (auto* addr = std::get_if<TcpEndpoint>(&target)) {
    if (local && local->address().is_v6() && addr->address().is_v4()) {
      auto mapped = co_await resolve_ipv6_via_dns(*addr);
      if (!mapped) co_return std::unexpected(std::move(mapped.error()));
      co_return co_await tcp::FramedStream::connect(*mapped, local, timeout_ms);
    }
    co_return co_await tcp::FramedStream::connect(*addr, local, timeout_ms);
  }
  co_return co_await tcp::FramedStream::connect(std::get<std::string>(std::move(target)), local, timeout_ms);
}

}  // namespace wyq_common::socket_client

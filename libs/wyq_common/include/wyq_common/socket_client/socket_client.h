#pragma once

// Opening outgoing streams from a target text: WebRTC, WebSocket, or framed TCP
// directly or through the configured proxy.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wyq_common/socket_addr.h"
#include "wyq_common/stream/stream.h"

namespace wyq_common::socket_client {

// "webrtc://" targets go to WebRTC, "ws://" and "wss://" (after the WebSocket
// endpoint rule) to WebSocket, anything else to framed TCP.
asio::awaitable<Result<Stream>> connect_tcp(std::string_view target, uint64_t timeout_ms);
asio::awaitable<Result<Stream>> connect_tcp_any(std::string target, uint64_t timeout_ms);

// A WebSocket stream to `url` ("ws://" or "wss://") through the configured proxy,
// with the TLS choice remembered for the host.
asio::awaitable<Result<Stream>> open_ws_stream(std::string url, std::optional<TcpEndpoint> local_addr,
                                               uint64_t timeout_ms);
// Answers a "webrtc://" target: the answering side of that offer, all candidates.
asio::awaitable<Result<Stream>> open_webrtc_stream(std::string target, uint64_t timeout_ms);

using Target = std::variant<std::string, TcpEndpoint>;

// Framed TCP through the configured proxy when one is set, else directly.
asio::awaitable<Result<tcp::FramedStream>> connect_tcp_from(Target target, std::optional<TcpEndpoint> local,
                                                            uint64_t timeout_ms);

}  // namespace wyq_common::socket_client

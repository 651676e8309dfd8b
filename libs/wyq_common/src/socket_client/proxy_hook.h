#pragma once

#include "wyq_common/config/config.h"
#include "wyq_common/socket_client/socket_client.h"

namespace wyq_common::socket_client::detail {

// Framed TCP to `target` through the proxy of `settings`.
asio::awaitable<Result<tcp::FramedStream>> connect_via_proxy(const config::Socks5Server& settings, Target target,
                                                             std::optional<TcpEndpoint> local, uint64_t timeout_ms);

}  // namespace wyq_common::socket_client::detail

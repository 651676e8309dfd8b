#pragma once

#include <string>
#include <vector>

#include "wyq_common/tcp/framed_stream.h"

namespace wyq_common::tcp {

// Tries `addrs` in order, each attempt bounded by `timeout_ms`; the first that
// connects becomes the stream. `shown` is the target as the caller wrote it.
asio::awaitable<Result<FramedStream>> connect_addresses(std::vector<asio::ip::tcp::endpoint> addrs,
                                                        std::optional<TcpEndpoint> local, uint64_t timeout_ms,
                                                        std::string shown);

}  // namespace wyq_common::tcp

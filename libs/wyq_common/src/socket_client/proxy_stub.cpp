// Placeholder until the proxy connector lands.
#include "socket_client/proxy_hook.h"

namespace wyq_common::socket_client::detail {

asio::awaitable<Result<tcp::FramedStream>> connect_via_proxy(const config::Socks5Server&, Target,
                                                             std::optional<TcpEndpoint>, uint64_t) {
  co_return make_error("proxy connections are not available");
}

}  // namespace wyq_common::socket_client::detail

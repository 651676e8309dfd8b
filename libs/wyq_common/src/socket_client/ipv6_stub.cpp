// Placeholder until the wildcard-DNS lookup lands.
#include "wyq_common/socket_client.h"

namespace wyq_common::socket_client {

asio::awaitable<Result<TcpEndpoint>> resolve_ipv6_via_dns(TcpEndpoint) {
  co_return make_error("Failed to get ipv6 from the wildcard DNS domain");
}

}  // namespace wyq_common::socket_client

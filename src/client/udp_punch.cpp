#include "client/udp_punch.h"

namespace client {

asio::awaitable<Result<void>> udp_nat_test(asio::ip::udp::endpoint, UdpSocket, std::shared_ptr<PortCell>,
                                           std::weak_ptr<bool>) {
  co_return make_error("not built");
}
asio::awaitable<Result<PunchedStream>> udp_punch_connect(std::string, uint64_t, UdpSocket) {
  co_return make_error("not built");
}

}  // namespace client

#include "client/relay.h"

namespace client {

asio::awaitable<Result<wyq_common::Stream>> request_relay_via_rendezvous(std::string, std::string, std::string,
                                                                         std::string, std::string, bool, ConnType) {
  co_return make_error("not built");
}
asio::awaitable<Result<wyq_common::Stream>> connect_relay(std::string, std::string, std::string, std::string, bool,
                                                          ConnType) {
  co_return make_error("not built");
}

}  // namespace client

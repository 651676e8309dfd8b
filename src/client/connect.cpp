#include "client/connect.h"

namespace client {

asio::awaitable<Result<ConnectionRecord>> Client::start(std::string, std::string, std::string, ConnType,
                                                        ui_session_interface::Session) {
  co_return make_error("Failed to connect via rendezvous server");
}
asio::awaitable<Result<ConnectionRecord>> Client::connect_any(std::string, std::string, std::string, ConnType,
                                                              ui_session_interface::Session) {
  co_return make_error("Failed to connect via rendezvous server");
}
asio::awaitable<Result<ConnectionRecord>> race_webrtc_with_fallback(std::vector<Attempt>, Attempt, uint64_t) {
  co_return make_error("not built");
}
asio::awaitable<bool> warn_insecure_connection(const ui_session_interface::Session&,
                                               ui_session_interface::CommandReceiver&) {
  co_return false;
}
bool webrtc_enabled() { return false; }
bool udp_punch_enabled() { return false; }
bool ipv6_punch_enabled() { return false; }
bool punch_options() { return false; }
uint64_t relay_fallback_delay() { return 2500; }
bool is_direct_target(std::string_view) { return false; }

}  // namespace client

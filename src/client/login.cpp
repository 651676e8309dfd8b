#include "client/login.h"

namespace client {

asio::awaitable<bool> handle_hash(SharedSessionConfig, std::string, message::Hash,
                                  const ui_session_interface::Session&, wyq_common::Stream&) {
  co_return true;
}
asio::awaitable<void> send_login(SharedSessionConfig, std::string, std::string, std::string, bool,
                                 wyq_common::Stream&) {
  co_return;
}
asio::awaitable<void> send_login_request(SharedSessionConfig, std::string, std::string, std::vector<uint8_t>,
                                         wyq_common::Stream&) {
  co_return;
}
asio::awaitable<bool> check_switch_sides_uuid(std::string, std::string, ipc::SwitchSidesUuidMode) { co_return false; }
asio::awaitable<void> send_switch_sides_login(SharedSessionConfig, wyq_common::Stream&, std::array<uint8_t, 16>) {
  co_return;
}
void get_address_book_password(const SharedSessionConfig&, std::vector<uint8_t>&) {}
asio::awaitable<void> send_2fa(SharedSessionConfig, std::string, wyq_common::Stream&) { co_return; }
void report_connection_error(const ui_session_interface::Session&, std::string_view) {}

}  // namespace client

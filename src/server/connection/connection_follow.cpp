// The notice that tells a peer following the remote pointer which display it is on.

#include "server/connection/connection.h"
#include "server/display/display_service.h"

namespace server {

asio::awaitable<wyq_common::Result<void>> Connection::send_displays_task(int32_t x, int32_t y) {
  // Only a peer that asked to follow the remote pointer wants the notice.
  if (!follow_remote_cursor) co_return wyq_common::Result<void>{};
  const auto index = display_service::display_index_at(display_service::display_infos(), x, y);
  if (!index || static_cast<int64_t>(*index) == current_display) co_return wyq_common::Result<void>{};
  message::Message msg;
  msg.mut_misc().set_follow_current_display(static_cast<int32_t>(*index));
  co_return co_await stream.send(msg);
}

}  // namespace server

#include "common/rendezvous/rendezvous_recv.h"
#include "wyq_common/config/servers.h"

namespace common {

asio::awaitable<wyq_common::Result<wyq_common::NextItem>> next_frame(wyq_common::Stream& stream) {
  wyq_common::NextItem item = co_await stream.next();
  if (item && !*item && item->error().kind == wyq_common::IoErrorKind::TimedOut &&
      item->error().message == wyq_common::kDeadlineElapsed) {
    co_return wyq_common::make_error(wyq_common::kDeadlineElapsed);
  }
  co_return item;
}

asio::awaitable<std::optional<rendezvous::RendezvousMessage>> recv_rendezvous_message_timeout(
    wyq_common::Stream& stream, std::optional<uint64_t> ms) {
  const uint64_t limit = ms.value_or(wyq_common::config::CONNECT_TIMEOUT_MS);
  for (int read = 0; read < 2; ++read) {
    auto item = co_await stream.next_timeout(limit);
    if (!item || !*item) co_return std::nullopt;
    auto msg = rendezvous::RendezvousMessage::parse_from_bytes(**item);
    if (!msg) co_return std::nullopt;
    if (msg->has_key_exchange()) continue;
    co_return std::move(*msg);
  }
  co_return std::nullopt;
}

}  // namespace common

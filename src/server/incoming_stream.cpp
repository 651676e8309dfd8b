#include "server/incoming_stream.h"

#include <mutex>
#include <utility>

namespace server {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

IncomingStreamSink& sink_slot() {
  static IncomingStreamSink sink;
  return sink;
}

}  // namespace

void set_incoming_stream_sink(IncomingStreamSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

asio::awaitable<wyq_common::Result<void>> create_tcp_connection(
    ServerPtr server, wyq_common::Stream stream, wyq_common::SocketAddr peer, bool secure,
    std::optional<rendezvous::ControlPermissions> control_permissions,
    std::optional<rendezvous::ControlledContext> controlled_context) {
  // A copy, so a replacement while this stream is being handled does not pull the
  // function from under it.
  IncomingStreamSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) co_return wyq_common::make_error(kNoServerCore);
  // Named, not a temporary in the co_await expression: g++ 12 mishandles those.
  IncomingStream incoming{std::move(stream), peer, secure, std::move(control_permissions),
                          std::move(controlled_context)};
  auto result = co_await sink(std::move(server), std::move(incoming));
  co_return result;
}

}  // namespace server

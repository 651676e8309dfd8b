#include "client/handshake.h"

namespace client {

Result<SignedIdentity> verify_signed_key(std::span<const uint8_t>, std::span<const uint8_t>) {
  return make_error("not built");
}
asio::awaitable<Result<std::optional<SignPublicKey>>> secure_peer_handshake(std::vector<uint8_t>, std::string,
                                                                            std::string, wyq_common::Stream&) {
  co_return make_error("not built");
}
asio::awaitable<Result<void>> address_peer_handshake(wyq_common::Stream&) { co_return make_error("not built"); }
void set_handshake_timeout_ms(uint64_t) {}
asio::awaitable<void> send_and_log(wyq_common::Stream&, message::TestDelay) { co_return; }

}  // namespace client

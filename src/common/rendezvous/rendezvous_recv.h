#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "rendezvous.wyq.h"
#include "wyq_common/stream.h"

namespace common {

// The next rendezvous message other than a KeyExchange, from at most two frames,
// each awaited up to `ms` (18000 when not given). Nothing on time-out, end, error
// or a frame that does not decode.
asio::awaitable<std::optional<rendezvous::RendezvousMessage>> recv_rendezvous_message_timeout(
    wyq_common::Stream& stream, std::optional<uint64_t> ms);

}  // namespace common

#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "rendezvous.wyq.h"
#include "wyq_common/stream/stream.h"

namespace common {

// A frame of the stream, or the deadline of an enclosing time-out as an error: a
// read cut short by the deadline is not a read error, and the read stays resumable.
asio::awaitable<wyq_common::Result<wyq_common::NextItem>> next_frame(wyq_common::Stream& stream);

// The next rendezvous message other than a KeyExchange, from at most two frames,
// each awaited up to `ms` (18000 when not given). Nothing on time-out, end, error
// or a frame that does not decode.
asio::awaitable<std::optional<rendezvous::RendezvousMessage>> recv_rendezvous_message_timeout(
    wyq_common::Stream& stream, std::optional<uint64_t> ms);

}  // namespace common

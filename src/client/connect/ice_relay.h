#pragma once

// Trickled ICE candidates of one WebRTC attempt, carried through the rendezvous
// server: ours go out (each twice), the peer's come back into the WebRTC stream.

#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/channel.hpp>

#include "client/connect/udp_punch.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/wait_clock.h"

namespace client {

// What the relay needs of a WebRTC stream.
class IceStream {
 public:
  virtual ~IceStream() = default;
  // Hands the peer's candidate to the negotiation.
  virtual Result<void> add_remote_ice_candidates(const std::string& candidate) = 0;
};

// The WebRTC stream's local candidate texts, as it finds them; an empty text (or
// closing the channel, which drops what is still buffered) ends them.
using LocalCandidates = asio::experimental::channel<void(std::error_code, std::string)>;

inline constexpr uint64_t kIceSendLimitMs = 3000;
inline constexpr uint64_t kIceResendAfterMs = 400;
inline constexpr uint64_t kIceReadWaitMs = 100;

// Starts the relay on `ex` over the rendezvous connection the request was made on,
// and returns its stop handle: firing or dropping it ends the relay at the start of
// its next cycle. `local` is null when the candidates were already taken.
StopSender send_ice_candidates(asio::any_io_executor ex, wyq_common::Stream rendezvous, std::string peer_id,
                               std::string session_key, std::shared_ptr<IceStream> webrtc,
                               std::shared_ptr<LocalCandidates> local,
                               wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

}  // namespace client

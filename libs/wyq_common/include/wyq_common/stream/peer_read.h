#pragma once

// The one read of a session's peer stream that may be in flight, and the slot its
// result waits in until the loop takes it. The loop requests a read at the top of
// each round; a source that wins the round leaves the item where it is, so nothing
// is lost. Everything here runs on the loop's executor (the waker's), so the record
// has no lock; only the wake-up at the end of a read crosses to the waker.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "wyq_common/stream/stream.h"

namespace wyq_common {

class PeerRead : public std::enable_shared_from_this<PeerRead> {
 public:
  // Starts a read of `stream` on the waker's executor, unless one is in flight, an
  // item waits or the reads were stopped; the end of the read wakes `waker`. The read
  // holds the stream (and whatever owns it, through an aliasing pointer), so a
  // cancelled read that finishes late still finds it.
  template <class Waker>
  void request(const std::shared_ptr<Stream>& stream, const std::shared_ptr<Waker>& waker) {
    if (in_flight_ || item_ || stopped_) return;
    in_flight_ = true;
    asio::co_spawn(
        waker->executor(),
        [self = shared_from_this(), stream, waker]() -> asio::awaitable<void> {
          NextItem item;
          try {
            item = co_await stream->next();
          } catch (const std::exception& e) {
            item = std::unexpected(IoError{IoErrorKind::Other, e.what()});
          }
          self->in_flight_ = false;
          self->item_ = std::move(item);
          waker->wake();
        },
        asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
  }

  // The item the last read left, if any; the slot is empty afterwards.
  std::optional<NextItem> take() { return std::exchange(item_, std::nullopt); }
  bool has_item() const { return item_.has_value(); }
  bool in_flight() const { return in_flight_; }

  // Cancels the read in flight (one stopped before its task first ran never reads
  // and leaves no item); no read starts after this.
  void stop() {
    stopped_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }

 private:
  bool in_flight_ = false;
  bool stopped_ = false;
  std::optional<NextItem> item_;
  asio::cancellation_signal cancel_;
};

}  // namespace wyq_common

// Handing a stream's set-up to the WebRTC runtime and back, and closing the
// peers of set-ups that finished after their asker stopped waiting.

#include <asio/post.hpp>

#include "stream_parts.h"
#include "wyq_common/log.h"

namespace wyq_common::webrtc {

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc";

// The set-up's outcome, shared by the set-up task and its asker; whichever lets
// go last releases an untaken stream, which then counts as abandoned.
struct HandoffSlot {
  std::mutex mutex;
  std::optional<Result<HandoffGuard>> outcome;
  std::shared_ptr<Signal> done;
};

}  // namespace

HandoffGuard::HandoffGuard(WebRtcStream stream) : stream_(std::move(stream)) { ++stream_->shared().handoff.holders; }

HandoffGuard& HandoffGuard::operator=(HandoffGuard&& other) noexcept {
  if (this != &other) {
    drop();
    stream_ = std::move(other.stream_);
    other.stream_.reset();
  }
  return *this;
}

HandoffGuard::~HandoffGuard() { drop(); }

std::optional<WebRtcStream> HandoffGuard::deliver() {
  if (!stream_) return std::nullopt;
  auto& handoff = stream_->shared().handoff;
  handoff.delivered = true;
  --handoff.holders;
  return std::exchange(stream_, std::nullopt);
}

void HandoffGuard::drop() {
  if (!stream_) return;
  WebRtcStream stream = std::move(*stream_);
  stream_.reset();
  auto& handoff = stream.shared().handoff;
  if (--handoff.holders == 0 && !handoff.delivered) {
    if (auto ex = io_executor())
      asio::post(*ex, [s = std::move(stream)]() mutable { close_abandoned_peer(std::move(s)); });
  }
}

void close_abandoned_peer(WebRtcStream stream) {
  auto& handoff = stream.shared().handoff;
  {
    auto& cache = peer_cache();
    std::lock_guard lock(cache.mutex);
    if (handoff.holders != 0 || handoff.delivered) return;
    handoff.abandoned = true;
  }
  WLOG_DEBUG("closing the WebRTC peer of a set-up nobody took");
  stream.shared().peer_connection->close();
}

asio::awaitable<Result<WebRtcStream>> run_on_io_runtime(std::string remote_endpoint, uint64_t connect_timeout_ms,
                                                        bool relay_only) {
  auto ex = io_executor();
  if (!ex) co_return make_error("WebRTC I/O runtime unavailable");
  auto slot = std::make_shared<HandoffSlot>();
  slot->done = co_await Signal::make();
  asio::post(*ex, [slot, endpoint = std::move(remote_endpoint), connect_timeout_ms, relay_only] {
    Result<HandoffGuard> outcome = make_error("");
    try {
      outcome = make_stream(endpoint, connect_timeout_ms, relay_only);
    } catch (const std::exception& e) {
      outcome = make_error(fmt::format("WebRTC setup task failed: {}", e.what()));
    }
    std::shared_ptr<Signal> done;
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
      done = slot->done;
    }
    done->notify();
  });
  // Only the waiting is the asker's: dropped here, the set-up still ends and its
  // stream is released with the slot.
  co_await slot->done->wait(0);
  std::optional<Result<HandoffGuard>> outcome;
  {
    std::lock_guard lock(slot->mutex);
    outcome = std::move(slot->outcome);
  }
  if (!outcome) co_return make_error("WebRTC setup task failed: no outcome");
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  auto stream = (*outcome)->deliver();
  if (!stream) co_return make_error("WebRTC setup handoff was empty");
  co_return std::move(*stream);
}

}  // namespace wyq_common::webrtc

#pragma once

// What the parts of one session loop share: the loop record behind IoLoop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fs/transfer_job.h"
#include "channel/paced_interval.h"
#include "client/io_loop/cursor.h"
#include "client/io_loop/decoder_entry.h"
#include "client/io_loop/io_loop.h"
#include "client/session/gates.h"
#include "client/media/voice_call.h"
#include "media/audio_player.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/wait_clock.h"

namespace client::io_loop {

// Wakes the loop from any thread. Wake-ups given while the loop is busy collapse
// into one; the loop looks at every source after each wake-up.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}
  void wake() {
    // Posted under the lock, so that nothing is posted once close() has returned
    // and the runtime may be gone.
    std::lock_guard lock(mu_);
    if (pending_ || closed_) return;
    pending_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (take()) co_return;
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    take();
  }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
};

// A listing the UI asked for that belongs to no job.
struct DirRead {
  std::vector<message::FileEntry> files;
  std::string path;
  std::string separator;
  bool is_remote = false;
  bool no_confirm = false;
  std::chrono::steady_clock::time_point registered;
};

// The largest print job kept in memory.
inline constexpr uint64_t kMaxMemoryJob = 64ull << 20;

// The loop's paced timers run on the clock it waits on.
using PacedInterval = channel::PacedInterval<wyq_common::WaitClock::Clock>;

// A broken stream shows on the loop's next read; a failed send is only logged.
asio::awaitable<void> send_logged(wyq_common::Stream& stream, const message::Message& msg);

struct IoLoop::State {
  client::session::CommandReceiver rx;
  std::shared_ptr<Waker> waker;
  bool close_reason_exchanged = false;
  bool logged_in = false;
  // Timers and jobs of the running loop, and the decoders the frame-rate control reads.
  PacedInterval file_timer{kFileTimerPeriod, {}, {}};  // 30 s, or 1 ms while read jobs run
  std::vector<base::fs::TransferJob> read_jobs;
  std::vector<base::fs::TransferJob> write_jobs;
  PacedInterval::time_point last_job_progress;
  std::map<int32_t, DirRead> dir_reads;
  DecoderEntries decoder_entries;  // by display; each may hold its decoder thread's media queue
  // Video: the first frame's restore ran; the chroma the decoders last reported.
  bool first_frame_seen = false;
  std::shared_ptr<LockedSlot<std::optional<message::Chroma>>> chroma =
      std::make_shared<LockedSlot<std::optional<message::Chroma>>>();
  wyq_common::LogThrottle unannounced_video_log{std::chrono::seconds(60)};
  std::optional<client::session::CommandSender> own_sender;  // the frame-rate requests
  // Peer messages: the voice call, elevation, recording and the audio queue.
  std::optional<client::VoiceCallStop> voice_call_stop;
  int64_t voice_call_request_time = 0;  // wall-clock ms of the pending request, 0: none
  bool elevation_requested = false;
  bool last_recording_state = false;  // the value last sent to the decoders and the peer
  std::optional<media::MediaSender> audio_sender;
  // Session commands: the first clipboard and the peer facts the gates read.
  bool initial_clipboard_pending = false;
  bool initial_clipboard_started = false;  // the first peer information was handled
  std::optional<uint64_t> client_clipboard_owner;  // the clipboard thread this loop started
  client::session::PeerFacts peer_facts;
  CursorCache cursor_cache;  // older peers only; lives as long as the loop
};

}  // namespace client::io_loop

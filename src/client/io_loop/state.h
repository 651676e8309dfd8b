#pragma once

// What the parts of one session loop share: the loop record behind IoLoop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "base/fs/transfer_job.h"
#include "channel/loop_waker.h"
#include "channel/paced_interval.h"
#include "client/io_loop/cursor.h"
#include "client/media/decoder_entry.h"
#include "client/io_loop/io_loop.h"
#include "client/session/gates.h"
#include "client/media/voice_call.h"
#include "media/audio_player.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/wait_clock.h"

namespace client::io_loop {

// Wakes the loop from any thread (wake-ups given while it is busy collapse into
// one); nothing is posted once close() has returned, as the runtime may be gone.
using Waker = channel::LoopWaker<asio::steady_timer>;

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
  std::shared_ptr<::channel::Slot<std::optional<message::Chroma>>> chroma =
      std::make_shared<::channel::Slot<std::optional<message::Chroma>>>();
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

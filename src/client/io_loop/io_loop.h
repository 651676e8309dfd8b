#pragma once

// The session loop of a controlling session: connects, logs in, and joins the
// peer's frames, the command queue and its timers until the session ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "client/media/decoder_entry.h"
#include "client/session/session.h"
#include "wyq_common/error.h"
#include "wyq_common/kcp_stream/kcp_stream.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/wait_clock.h"

namespace client::io_loop {

using wyq_common::Result;

// A peer stream as the connection set-up hands it over.
struct PeerConnection {
  explicit PeerConnection(wyq_common::Stream s, bool is_direct = false) : stream(std::move(s)), direct(is_direct) {}
  wyq_common::Stream stream;
  bool direct = false;
  // With a reliable-UDP stream: the status timer watches its idleness.
  std::shared_ptr<kcp_stream::Endpoint> kcp;
  // For the health-check connection.
  std::string rendezvous_server;
  int32_t feedback = 0;
};

// Whole-second rule of the status timer: a reliable-UDP endpoint idle this long is dead.
inline constexpr std::chrono::seconds kKcpIdleLimit{8};

// A healthy peer sends something every second (its delay probes at least): after
// this long without a frame the viewer is told that nothing arrives, while the
// loop's own limits still decide when the session ends.
inline constexpr std::chrono::seconds kQuietNotice{3};

// What the viewer is told of a silence of the peer: its length in whole seconds at
// each status tick once it reaches kQuietNotice, and once its end.
class QuietNotice {
 public:
  // The seconds to tell at this tick; none while the link is not quiet.
  std::optional<int64_t> tick(std::chrono::steady_clock::duration since_receive) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_receive).count();
    if (seconds < kQuietNotice.count()) return std::nullopt;
    told_ = true;
    return seconds;
  }
  // A frame came: true when a silence was told, whose end is then to be told.
  bool received() { return std::exchange(told_, false); }

 private:
  bool told_ = false;
};

// The file-transfer timer's period while no read job runs, and the silence after
// which it ends the session.
inline constexpr std::chrono::seconds kFileTimerPeriod{30};
inline constexpr std::chrono::seconds kPeerSilenceLimit{30};

// The WebRTC stall rule of the status timer: the stream's received-bytes counter and
// its stall-watch flag as read at each tick.
struct WebRtcReading {
  uint64_t received_bytes = 0;
  bool watch = false;
};
struct WebRtcWatch {
  std::optional<uint64_t> snapshot;
  std::optional<std::chrono::steady_clock::time_point> stall_start;
};
// Advances the watch by one tick; true when the counter has stood still for more
// than 2 whole seconds. No reading: not a WebRTC stream.
bool webrtc_stalled(WebRtcWatch& watch, std::optional<WebRtcReading> reading,
                    std::chrono::steady_clock::time_point now);
std::optional<WebRtcReading> webrtc_reading(const wyq_common::Stream& stream);

// The connection kind given to the connection set-up.
ConnType connection_kind(const client::session::Session& session);

// Time since the endpoint last received a datagram; none when it is unknown or has
// received nothing yet.
std::optional<std::chrono::steady_clock::duration> kcp_idle_time(const std::shared_ptr<kcp_stream::Endpoint>& kcp);

// The connection set-up of a round; by default the connect road of the session's
// identity. A test replaces it; an empty function restores the default.
using ConnectionSetup = std::function<asio::awaitable<Result<PeerConnection>>(
    std::string peer, std::string key, std::string token, ConnType kind, client::session::Session session)>;
void set_connection_setup(ConnectionSetup setup);

asio::awaitable<Result<PeerConnection>> connect_peer(std::string peer, std::string key, std::string token,
                                                     ConnType kind, client::session::Session session);

// The display indices of the "virtual-display" option: comma-separated decimal
// numbers, pieces that are none skipped.
std::vector<int32_t> virtual_display_indices(std::string_view option);
// The first clipboard after login: waits up to 5 s for the clipboard listener, then
// reads and queues the result as `cmd::InitialClipboard`. Returns at once.
void initial_clipboard_task(client::session::Session session, std::string version, std::string platform);
// The read itself; blocks.
void read_initial_clipboard_blocking(const client::session::Session& session, const std::string& version,
                                     const std::string& platform);

class IoLoop {
 public:
  // Opens this round's command channel and publishes its sender in the session.
  // Every timer and time rule of the loop reads `clock`.
  explicit IoLoop(client::session::Session session,
                  wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Runs one round; every failure is shown to the user before it returns.
  asio::awaitable<void> run(std::string key, std::string token, uint32_t round);
  // The round after the connection set-up, on a stream already established.
  asio::awaitable<void> run_established(PeerConnection conn, uint32_t round, std::string token = {});
  // The peer's first information after login was handled this round.
  bool peer_info_received() const;

  // One frame from the peer; false ends the session. Public so that a test can feed frames.
  asio::awaitable<bool> handle_peer_message(const wyq_common::Bytes& frame, wyq_common::Stream& stream);
  // The voice call: the request this side sent (wall-clock ms), and whether a call runs.
  void note_voice_call_request(int64_t time_ms);
  bool voice_call_running() const;
  // The cursor road: the peer's version picks the older peers' id cache.
  bool peer_before_1_5_0() const;
  void handle_cursor_data(const message::CursorData& cursor);
  void handle_cursor_legacy(const message::CursorData& cursor);
  // Session commands and the peer-information gates.
  // The audio player thread's queue: the peer's audio format and frames go there.
  void set_audio_sender(media::MediaSender tx);
  // Registers a display's decoder thread by its media queue; replaces an earlier one.
  DecoderEntry& add_decoder_entry(int64_t display, media::MediaSender tx);
  // Reads the first clipboard after login and queues the result as `cmd::InitialClipboard`.
  using InitialClipboardTask =
      std::function<void(client::session::Session session, std::string peer_version, std::string peer_platform)>;
  // An empty function restores the default, `initial_clipboard_task`.
  static void set_initial_clipboard_task(InitialClipboardTask task);

 private:
  struct State;
  class Round;            // one established round's loop
  class FileWork;         // one file reply or command
  class PeerMessages;     // the peer's message kinds
  class SessionCommands;  // the UI's session commands
  void mark_round_connected();
  bool handle_misc(const message::Misc& misc);
  // A video frame to its display's decoder thread; the first one restores the
  // peer's virtual displays and privacy mode.
  asio::awaitable<bool> handle_video_frame(message::VideoFrame frame, wyq_common::Stream& stream);
  asio::awaitable<void> restore_on_first_frame(wyq_common::Stream& stream);
  // The display's entry, its decoder thread started with it; none for a display
  // the peer did not announce.
  DecoderEntry* decoder_for(int64_t display);
  void handle_permission(const message::PermissionInfo& info);
  bool handle_back_notification(const message::BackNotification& notice);
  bool is_announced_display(int32_t display) const;
  asio::awaitable<bool> handle_session_command(SessionCommand command, wyq_common::Stream& stream);
  asio::awaitable<void> send_close_reason(wyq_common::Stream& stream, std::string reason);
  void finish_round(uint32_t round);
  // Session commands and the peer-information gates.
  // Keeps the peer facts and runs the kind's gates; false ends the loop (the box is shown).
  bool accept_peer_info(const message::PeerInfo& pi);
  // Starts the first clipboard synchronisation after the first peer information, when allowed.
  void start_initial_clipboard_sync();
  // The process's clipboard thread for this session, and its stop at the round's end.
  void start_client_clipboard();
  void stop_client_clipboard();
  // Tells the decoders and the peer when the effective recording state changes.
  void update_recording();
  // File transfer: the peer's replies, the UI's file commands and the read-job pass.
  asio::awaitable<void> handle_file_response(message::FileResponse response, wyq_common::Stream& stream);
  asio::awaitable<void> handle_file_action(const message::FileAction& action);
  asio::awaitable<void> handle_file_command(SessionCommand& command, wyq_common::Stream& stream);
  asio::awaitable<void> drive_read_jobs(wyq_common::Stream& stream);
  // Tells the peer to stop the job and drops it with its partial download files.
  asio::awaitable<void> cancel_job(int32_t id, wyq_common::Stream& stream);
  // A job's end for the file panel: done without an error, failed with one.
  void handle_job_status(int32_t id, int32_t file_num, std::optional<std::string> error);
  void update_progress();
  // Back to the read jobs' 1 ms pace: a job may go on.
  void hurry_read_jobs();

  client::session::Session session_;
  wyq_common::WaitClock* clock_;
  std::unique_ptr<State> state_;
};

}  // namespace client::io_loop

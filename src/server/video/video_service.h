#pragma once

// The video services: one per captured display ("monitor" + index) or camera
// ("camera" + index), and the fetch notices through which connections tell a
// video loop that they took its frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channel/mailbox.h"
#include "channel/slot.h"
#include "kestrel/capture/capturer.h"
#include "kestrel/codec/codec.h"
#include "kestrel/record/record.h"
#include "server/core/queues.h"
#include "server/core/service.h"
#include "wyq_common/error.h"

namespace server::video_service {

// "monitor0", "camera1".
std::string service_name(bool camera, uint32_t index);
// The display index of a monitor's service name; none for any other name.
std::optional<uint32_t> monitor_index(std::string_view name);
using server::is_video_service_name;

// The capturer of a run and the geometry it was made for.
struct CaptureSetup {
  std::shared_ptr<kestrel::common::Capturer> capturer;  // shared with the Wayland capture there
  int32_t origin_x = 0, origin_y = 0;
  uint32_t width = 0, height = 0;
  size_t display_count = 0;
  size_t current = 0;
  int32_t privacy_conn_id = 0;           // 0: none
  int32_t capturer_privacy_conn_id = 0;  // the holder the capturer was made for
};

// Compares a monitor's capturer with the desktop's displays; an error restarts the loop.
using DisplayChanged = std::function<wyq_common::Result<void>(ConnServiceState&, uint32_t index,
                                                              const CaptureSetup&, bool refresh)>;

// The server's Wayland capture, built by the server's start and handed to every
// video service it makes.
struct WaylandCaptureHooks {
  std::function<wyq_common::Result<void>()> sync_mouse_resolution;  // empty: nothing to do (X11)
  std::function<void()> add_capture_user;
  std::function<void()> drop_capture_user;
  // The shared capturer of a display the Wayland initialisation recorded; empty: a
  // Wayland display has no capturer.
  std::function<wyq_common::Result<CaptureSetup>(uint32_t index)> get_capturer;
  // Not Wayland's alone: the start hands the display-change check here with the
  // capture (display_service::display_change_check); empty: nothing changes.
  DisplayChanged display_changed;
};

// What the video services of one server share (video_loop.h); the server's start
// makes it and hands it on by handle, and its copies share one.
struct VideoServices;
using VideoServicesPtr = std::shared_ptr<VideoServices>;
// A record of its own, for a server (or a test) that keeps one.
VideoServicesPtr make_video_services();

// Creates the named service with new subscribers kept apart and starts its thread,
// which runs the video loop again after every end of a run, over the server's
// `services`. A first subscriber given here is there before the thread looks: it
// does not wait out an idle pass.
std::unique_ptr<Service> new_video_service(const VideoServicesPtr& services, bool camera, uint32_t index,
                                           const ConnSubscriber* first = nullptr, WaylandCaptureHooks wayland = {});

struct FetchNotice {
  ConnId conn_id = 0;
  std::optional<SteadyClock::time_point> queued_at;
};

// The queue through which connections tell one source's loop that they took its
// frame; the loop holds rx_mu while it drains or waits, so one waiter at a time
// owns it.
struct FetchNotifier {
  channel::MailboxReceiver<FetchNotice> rx;
  channel::MailboxSender<FetchNotice> tx = rx.sender();
  std::mutex rx_mu;
};
// Notifiers by source index; an entry lives as long as the server's record.
using FetchNotifiers = std::unordered_map<uint32_t, std::shared_ptr<FetchNotifier>>;
using FetchNoticeQueues = channel::Slot<FetchNotifiers>;
std::shared_ptr<FetchNotifier> fetch_notifier(VideoServices& services, uint32_t index);

// The connections the latest frame of each source was queued for.
using RecipientsByIndex = std::unordered_map<uint32_t, std::unordered_set<ConnId>>;
using LastFrameRecipients = channel::Slot<RecipientsByIndex>;

// Queues a notice to the index's notifier (created with the first service of that
// index); nothing when there is none.
void post_fetch_notice(VideoServices& services, uint32_t index, ConnId conn_id,
                       std::optional<SteadyClock::time_point> queued_at);
// Notifies every source whose latest frame went to the connection.
void post_fetch_notice_for_conn(VideoServices& services, ConnId conn_id,
                                std::optional<SteadyClock::time_point> queued_at);
// Records the connections the latest frame of a source was queued for (the video
// loop's side; also for tests); an empty list removes the entry.
void set_last_frame_recipients(VideoServices& services, uint32_t index, std::vector<ConnId> conn_ids);
// Takes every notice queued for the index without waiting (the video loop's side).
std::vector<FetchNotice> take_fetch_notices(VideoServices& services, uint32_t index);

// The encoder of a new capture: the codec chosen by the negotiation, the recorder
// when incoming sessions are recorded, 4:4:4 when every peer wants it.
struct EncoderSetup {
  kestrel::common::codec::EncoderConfig config;
  std::unique_ptr<kestrel::common::codec::Encoder> encoder;
  bool i444 = false;
  kestrel::common::codec::CodecFormat format = kestrel::common::codec::CodecFormat::VP9;
  std::shared_ptr<kestrel::common::record::SharedRecorder> recorder;  // empty: not recording
};

// `record`: a peer records this video; `auto_record`: "allow-auto-record-incoming".
// An encoder the server's `services` made ahead or kept for these settings is taken.
wyq_common::Result<EncoderSetup> setup_encoder_and_recorder(VideoServices& services, uint32_t width, uint32_t height,
                                                            bool record, bool auto_record, float quality, bool camera,
                                                            size_t display);

// Starts making the encoder the first run of a display of this size will ask
// for, once the session's codec is settled: its creation then runs beside the
// rest of the session's start. A run whose settings come out otherwise (another
// codec, quality or size, a recording) makes its own and this one is dropped.
void prepare_encoder(VideoServices& services, uint32_t width, uint32_t height);

// Makes, before any login and on the calling thread, the encoder a first session
// on the primary X11 monitor would take now, and warms it up; nothing is
// captured. While the AV1 speed test runs every session gets the fallback codec,
// whose encoder costs tens of ms of zeroed buffers on the first picture's path;
// the test waits for this, so that neither times the other. A login meanwhile
// waits for it too. `drop_unasked_encoder` drops it unless a login answer has
// asked for the same one.
void prepare_encoder_ahead_of_login(VideoServices& services);
void drop_unasked_encoder(VideoServices& services);

// Keeps a run's encoder for the next run of the same settings (the next viewer,
// a reconnection, a switch): a VP9 encoder costs 35-45 ms to make and its first
// encode 20 more. Its next picture is a key frame. Dropped after a few seconds
// unless a run takes it; an encoder that cannot restart its stream, a recording
// one or one of a codec no longer chosen is dropped at once.
void park_encoder(const VideoServicesPtr& services, EncoderSetup setup);

// Starts making the capturer of this X11 monitor and its first, costliest grabs,
// for the first run of its video loop to take within a few seconds. Only once the
// login is accepted: the grabs read the screen.
void prepare_capture(VideoServices& services, uint32_t index);

}  // namespace server::video_service

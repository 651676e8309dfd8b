// Video frames from the peer: the restore of the first frame, and each frame handed
// to its display's decoder thread.

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "client/io_loop/io_loop.h"
#include "client/io_loop/state.h"
#include "client/media/video_decoder.h"
#include "client/media/video_handler.h"
#include "platform/thread.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/version.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";

// A peer may announce no more displays than this; frames of others get no thread.
constexpr size_t kMaxDecoderDisplays = 16;

bool has_virtual_display_driver(const client::session::PeerFacts& facts) {
  return facts.is_installed && facts.platform == "Windows" &&
         (facts.idd_impl == "amyuni_idd" || facts.idd_impl == "tarnovel_idd");
}

std::optional<int32_t> parse_display_index(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<int32_t> virtual_display_indices(std::string_view option) {
  std::vector<int32_t> out;
  size_t pos = 0;
  while (pos <= option.size()) {
    const size_t comma = option.find(',', pos);
    const std::string_view piece = option.substr(pos, comma == std::string_view::npos ? option.npos : comma - pos);
    if (auto v = parse_display_index(piece)) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

asio::awaitable<void> IoLoop::restore_on_first_frame(wyq_common::Stream& stream) {
  struct Wanted {
    bool camera = false;
    int64_t version = 0;
    std::string virtual_displays;
    bool privacy = false;
    std::string privacy_key;
  };
  const Wanted w = session_.config()->read([](const SessionConfig& c) {
    return Wanted{c.conn_type == ConnType::ViewCamera, c.version, c.get_option("virtual-display"),
                  c.get_toggle_option("privacy-mode"), c.get_option("privacy-mode-impl-key")};
  });
  if (w.camera) co_return;
  const bool driver = has_virtual_display_driver(state_->peer_facts);
  if (driver) {
    for (int32_t index : virtual_display_indices(w.virtual_displays)) {
      message::Message msg;
      auto& t = msg.mut_misc().mut_toggle_virtual_display();
      t.display = index;
      t.on = true;
      co_await send_logged(stream, msg);
    }
  }
  if (w.version < wyq_common::version_to_number("1.2.4") || !w.privacy) co_return;
  if (w.privacy_key == "privacy_mode_impl_virtual_display" && !driver) co_return;
  message::Message msg;
  auto& t = msg.mut_misc().mut_toggle_privacy_mode();
  t.impl_key = w.privacy_key;
  t.on = true;
  co_await send_logged(stream, msg);
}

DecoderEntry* IoLoop::decoder_for(int64_t display) {
  if (auto it = state_->decoder_entries.find(display); it != state_->decoder_entries.end()) return &it->second;
  // A peer picks the display numbers: only those it announced get a thread.
  if (display < 0 || display >= static_cast<int64_t>(kMaxDecoderDisplays) ||
      !is_announced_display(static_cast<int32_t>(display))) {
    if (auto [log, n] = state_->unannounced_video_log.should_log(); log)
      WLOG_WARN("Video frame of unannounced display {} dropped{}", display, wyq_common::LogThrottle::suffix(n));
    return nullptr;
  }
  media::MediaReceiver rx;
  media::MediaSender tx = rx.sender();
  DecoderEntry& entry = add_decoder_entry(display, std::move(tx));
  DecoderSlots slots{entry.queue, entry.discard, entry.frame_count, entry.decode_fps, state_->chroma};
  const bool camera = session_.config()->read([](const SessionConfig& c) { return c.conn_type == ConnType::ViewCamera; });
  platform::spawn_detached_thread(
      [rx = std::move(rx), session = session_, display = static_cast<int32_t>(display), camera,
       slots = std::move(slots)]() mutable {
        video_decoder_thread(std::move(rx), std::move(session), display, camera, std::move(slots));
      });
  if (state_->decoder_entries.size() == 1) {
    const bool record = wyq_common::config::allow_auto_record_outgoing();
    session_.config()->write([&](SessionConfig& c) {
      c.recording_requested = record;
      return 0;
    });
    update_recording();
  }
  return &entry;
}

asio::awaitable<bool> IoLoop::handle_video_frame(message::VideoFrame frame, wyq_common::Stream& stream) {
  if (!std::exchange(state_->first_frame_seen, true)) {
    WLOG_DEBUG("First video frame received, display {}", frame.display);
    session_.ui().notify_first_frame();
    co_await restore_on_first_frame(stream);
  }
  DecoderEntry* entry = decoder_for(frame.display);
  if (entry == nullptr || !entry->tx) co_return true;
  if (has_key_frame(frame)) {
    auto boxed = std::make_shared<const message::VideoFrame>(std::move(frame));
    (void)entry->tx->push(media::MediaData{media::MediaData::VideoFrame{std::move(boxed)}});
    co_return true;
  }
  if (entry->queue->force_push(std::move(frame)) > 0) {
    session_.refresh_video();
  } else {
    (void)entry->tx->push(media::MediaData{media::MediaData::VideoQueue{}});
  }
  co_return true;
}

}  // namespace client::io_loop

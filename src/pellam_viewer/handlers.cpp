// The two viewers' events. Every text is data for the page, never markup.

#include "pellam_viewer/handlers.h"

#include <cmath>
#include <shared_mutex>

#include "channel/slot.h"
#include "client/session/session.h"
#include "client/session/switch_sides.h"
#include "clipboard/png.h"
#include "pellam_viewer/slots.h"
#include "platform/thread.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"

namespace pellam_viewer {

using client::session::peer_text;
using client::session::switch_sides_thread;

namespace {
constexpr std::string_view kSwitchSidesRefused = "Lo scambio dei ruoli non è valido o è scaduto.";

bool is_password_prompt(std::string_view type) { return type.ends_with("input-password"); }
bool is_wrong_password(std::string_view type) { return type.starts_with("re-"); }
// Whether the person at the peer may still let the session in: not after a wrong
// password (never put to them), nor where the peer takes passwords only.
bool remote_may_accept(std::string_view type, std::string_view title) {
  return !is_wrong_password(type) && title != client::session::kPasswordOnlyTitle;
}

channel::Slot<ViewerScreenHandler::SwitchBackTask>& SWITCH_BACK_TASK() {
  static channel::Slot<ViewerScreenHandler::SwitchBackTask> h;
  return h;
}

bool is_dir_entry(message::FileType type) {
  switch (static_cast<int32_t>(type)) {
    case 0:  // Dir
    case 2:  // DirLink
    case 3:  // DirDrive
      return true;
    default: return false;
  }
}
}  // namespace

void ViewerScreenHandler::show_msgbox(std::string_view type, std::string_view title_in, std::string_view text_in) {
  // The last stop before the page: a caller that bypassed `Session::msgbox` is cut here too.
  const auto title = peer_text(title_in), text = peer_text(text_in);
  if (!is_password_prompt(type)) {
    emit({{"ev", "msgbox"}, {"type", peer_text(type)}, {"title", title}, {"text", text}});
    return;
  }
  if (!switch_sides_) {
    emit({{"ev", "need_password"}, {"wrong", is_wrong_password(type)}, {"accept", remote_may_accept(type, title_in)}});
    return;
  }
  // A switch-sides view logs in with the one-time identifier; asking for a
  // password means the switch was refused, and the view has nothing to do.
  emit({{"ev", "msgbox"}, {"type", "error"}, {"title", title}, {"text", kSwitchSidesRefused}});
  if (auto screen = pellam_viewer::SCREEN_SESSION().get()) screen->send(client::cmd::Close{});
}

void ViewerScreenHandler::show_peer_info(const message::PeerInfo& pi) {
  emit({{"ev", "peer"},
        {"hostname", peer_text(pi.hostname)},
        {"platform", peer_text(pi.platform)},
        {"displays", static_cast<int64_t>(pi.displays.size())},
        {"currentDisplay", pi.current_display}});
}
void ViewerScreenHandler::hide_waiting() { emit({{"ev", "first_frame"}}); }
void ViewerScreenHandler::show_connected(client::ConnType) { emit({{"ev", "connected"}}); }
void ViewerScreenHandler::show_display_switch(const message::SwitchDisplay& sd) {
  emit({{"ev", "switch_display"}, {"display", sd.display}});
}
void ViewerScreenHandler::show_chat_message(std::string_view text) {
  emit({{"ev", "chat"}, {"text", peer_text(text)}});
}
void ViewerScreenHandler::notify_switched_back(std::string_view) { emit_switched_back(); }

void ViewerScreenHandler::set_switch_back_task(SwitchBackTask task) { SWITCH_BACK_TASK().set(std::move(task)); }

void ViewerScreenHandler::emit_switched_back() {
  auto first = pellam_viewer::SWITCH_BACK_SESSION().get();
  if (!first) return;
  emit({{"ev", "switched_back"}});
  SwitchBackTask task = SWITCH_BACK_TASK().get();
  if (!task) task = switch_sides_thread;
  platform::spawn_detached_thread(
      [task = std::move(task), copy = std::move(*first)]() mutable { task(std::move(copy)); });
}

void ViewerScreenHandler::emit_cursor_id(std::string_view id) { emit({{"ev", "cursor_id"}, {"id", id}}); }

void ViewerScreenHandler::emit_cursor(const message::CursorData& cursor) {
  if (cursor.width <= 0 || cursor.height <= 0) return;
  clipboard::Rgba image;
  image.width = static_cast<uint32_t>(cursor.width);
  image.height = static_cast<uint32_t>(cursor.height);
  image.pixels.assign(cursor.colors.data(), cursor.colors.data() + cursor.colors.size());
  auto png = clipboard::encode_png(image);
  if (!png) return;
  emit({{"ev", "cursor"},
        {"id", std::to_string(cursor.id)},
        {"hotx", cursor.hotx},
        {"hoty", cursor.hoty},
        {"png", wyq_common::base64_encode(std::span<const uint8_t>(*png))}});
}
void ViewerScreenHandler::notify_first_frame() { emit({{"ev", "first_frame"}}); }
void ViewerScreenHandler::show_again() {
  if (!tiles_) return;
  gate_.pass([&] { tiler_.show_again([this](const nlohmann::json& e) { if (sink_) sink_(e); }, tiles_); });
}
void ViewerScreenHandler::show_frame(size_t, std::span<const uint8_t> bytes, uint32_t width, uint32_t height) {
  if (!tiles_) return;
  gate_.pass([&] {
    tiler_.show_frame(
        bytes, width, height, [this](const nlohmann::json& e) { if (sink_) sink_(e); }, tiles_);
  });
}
void ViewerScreenHandler::emit(nlohmann::json event) {
  const bool end = event == end_event();
  gate_.pass([&] { if (sink_) sink_(event); }, end);
}

void ViewerFilesHandler::show_msgbox(std::string_view type, std::string_view title_in, std::string_view text_in) {
  const auto title = peer_text(title_in), text = peer_text(text_in);
  if (is_password_prompt(type)) {
    emit({{"ev", "fs_need_password"},
          {"wrong", is_wrong_password(type)},
          {"accept", remote_may_accept(type, title_in)}});
    return;
  }
  emit({{"ev", "fs_msgbox"}, {"type", peer_text(type)}, {"title", title}, {"text", text}});
}
void ViewerFilesHandler::show_peer_info(const message::PeerInfo& pi) {
  emit({{"ev", "fs_peer"}, {"platform", peer_text(pi.platform)}, {"home", peer_text(pi.username)}});
}
void ViewerFilesHandler::show_connected(client::ConnType) { emit({{"ev", "fs_connected"}}); }
void ViewerFilesHandler::emit_folder_files(int32_t job_id, const std::vector<message::FileEntry>& entries,
                                           std::string_view path, bool local) {
  if (job_id == 0 && !local) {
    auto list = nlohmann::json::array();
    for (const auto& e : entries) {
      list.push_back({{"dir", is_dir_entry(e.entry_type)},
                      {"hidden", e.is_hidden},
                      {"name", e.name},
                      {"size", e.size},
                      {"time", e.modified_time}});
    }
    emit({{"ev", "fs_dir"}, {"path", path}, {"entries", std::move(list)}});
  } else if (job_id > 0) {
    uint64_t total = 0;
    for (const auto& e : entries) total += e.size;
    emit({{"ev", "fs_job"}, {"job", job_id}, {"total", total}});
  }
}

void ViewerFilesHandler::show_job_result(int32_t job_id, std::optional<std::string_view> error, int32_t file) {
  if (error) {
    emit({{"ev", "fs_error"}, {"job", job_id}, {"err", *error}, {"file", file}});
  } else {
    emit({{"ev", "fs_done"}, {"job", job_id}, {"file", file}});
  }
}

void ViewerFilesHandler::show_job_progress(int32_t job_id, int32_t file, double speed, double done) {
  nlohmann::json speed_value = nullptr;
  if (std::isfinite(speed)) speed_value = speed;
  emit({{"ev", "fs_progress"}, {"job", job_id}, {"file", file}, {"speed", speed_value}, {"done", done}});
}

void ViewerFilesHandler::ask_overwrite_confirm(int32_t job_id, int32_t file, std::string_view path, bool is_upload) {
  constexpr std::string_view kLogTarget = "libtarnovel::pellam_viewer";
  WLOG_INFO("confirm file transfer, job: {}, file: {}", job_id, file);
  // The page asks its user; the answer comes back as an "overwrite" file action.
  emit({{"ev", "fs_overwrite"}, {"job", job_id}, {"file", file}, {"path", peer_text(path)}, {"is_upload", is_upload}});
}

void ViewerFilesHandler::emit(nlohmann::json event) {
  const bool end = event == end_event();
  gate_.pass([&] { if (sink_) sink_(event); }, end);
}

}  // namespace pellam_viewer

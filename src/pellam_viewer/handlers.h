#pragma once

// The two viewers' user interfaces of a session: the remote screen's and the file
// panel's. Each hands its events to a sink; the session sees only SessionUiHandler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "pellam_viewer/tiles.h"

namespace pellam_viewer {

using client::session::Session;
using client::session::SessionUiHandler;

// Writes each event to a sink; the two viewers differ in their event names.
using EventSink = std::function<void(const nlohmann::json&)>;

// The session's last event closes the output: a decoder thread that outlives the
// session must write nothing after it.
class EndGate {
 public:
  // Runs `out` unless the end came first; `end`: this is the end.
  template <class F>
  void pass(F&& out, bool end = false) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = end;
    out();
  }

 private:
  std::mutex mu_;
  bool ended_ = false;
};

class ViewerScreenHandler : public SessionUiHandler {
 public:
  // Pictures leave as tiles on `tiles`; without it they are dropped.
  ViewerScreenHandler(EventSink sink, bool switch_sides, pellam_viewer::TileSink tiles = {})
      : sink_(std::move(sink)), switch_sides_(switch_sides), tiles_(std::move(tiles)) {}
  void show_msgbox(std::string_view type, std::string_view title, std::string_view text) override;
  void show_peer_info(const message::PeerInfo& pi) override;
  void hide_waiting() override;
  void show_connected(client::ConnType kind) override;
  void show_display_switch(const message::SwitchDisplay& sd) override;
  void show_chat_message(std::string_view text) override;
  void notify_switched_back(std::string_view peer_id) override;
  void notify_first_frame() override;
  void show_cursor(const message::CursorData& cursor) override { emit_cursor(cursor); }
  void show_cursor_id(std::string_view id) override { emit_cursor_id(id); }
  nlohmann::json end_event() const override { return {{"ev", "ended"}}; }
  void emit(nlohmann::json event) override;
  bool switch_sides() const { return switch_sides_; }
  void show_frame(size_t display, std::span<const uint8_t> bytes, uint32_t width, uint32_t height) override;
  // The last picture whole again through the tiles, for a page that came after it.
  void show_again();

  void emit_chat(const message::ChatMessage& chat) { show_chat_message(chat.text); }
  // Only a view that was itself switched can switch back: then the event, and the
  // switch-sides step on a thread for the first remote-screen session.
  void emit_switched_back();
  void emit_cursor_id(std::string_view id);
  // The pixels as a PNG in Base64; nothing is sent when the PNG cannot be made.
  void emit_cursor(const message::CursorData& cursor);
  // The thread body of a switch back; a test replaces it, an empty function restores it.
  using SwitchBackTask = std::function<void(Session)>;
  static void set_switch_back_task(SwitchBackTask task);

 private:
  EventSink sink_;
  bool switch_sides_ = false;
  pellam_viewer::TileSink tiles_;
  pellam_viewer::FrameTiler tiler_;
  EndGate gate_;
};

class ViewerFilesHandler : public SessionUiHandler {
 public:
  explicit ViewerFilesHandler(EventSink sink) : sink_(std::move(sink)) {}
  void show_msgbox(std::string_view type, std::string_view title, std::string_view text) override;
  void show_peer_info(const message::PeerInfo& pi) override;
  void hide_waiting() override {}
  void show_connected(client::ConnType kind) override;
  void show_display_switch(const message::SwitchDisplay&) override {}
  void show_chat_message(std::string_view) override {}
  void notify_switched_back(std::string_view) override {}
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {{"ev", "fs_ended"}}; }
  void emit(nlohmann::json event) override;
  void show_folder_files(int32_t job_id, const std::vector<message::FileEntry>& entries, std::string_view path,
                         bool local) override {
    emit_folder_files(job_id, entries, path, local);
  }
  void show_job_result(int32_t job_id, std::optional<std::string_view> error, int32_t file) override;
  void show_job_progress(int32_t job_id, int32_t file, double speed, double done) override;
  void ask_overwrite_confirm(int32_t job_id, int32_t file, std::string_view path, bool is_upload) override;

  // "fs_dir" for a peer listing (job 0), "fs_job" with the total size for a job's list.
  void emit_folder_files(int32_t job_id, const std::vector<message::FileEntry>& entries, std::string_view path,
                         bool local);

 private:
  EventSink sink_;
  EndGate gate_;
};

}  // namespace pellam_viewer

// The two viewers' events. Every text is data for the page, never markup.

#include "pellam_viewer/slots.h"
#include "ui_session_interface/session.h"

namespace ui_session_interface {

namespace {
constexpr std::string_view kSwitchSidesRefused = "Lo scambio dei ruoli non è valido o è scaduto.";

bool is_password_prompt(std::string_view type) { return type.ends_with("input-password"); }
bool is_wrong_password(std::string_view type) { return type.starts_with("re-"); }
}  // namespace

void ViewerScreenHandler::show_msgbox(std::string_view type, std::string_view title_in, std::string_view text_in) {
  // The last stop before the page: a caller that bypassed `Session::msgbox` is cut here too.
  const auto title = peer_text(title_in), text = peer_text(text_in);
  if (!is_password_prompt(type)) {
    emit({{"ev", "msgbox"}, {"type", peer_text(type)}, {"title", title}, {"text", text}});
    return;
  }
  if (!switch_sides_) {
    emit({{"ev", "need_password"}, {"wrong", is_wrong_password(type)}});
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
void ViewerScreenHandler::notify_switched_back(std::string_view) {
  // Only a view that was itself switched can switch back.
  if (!pellam_viewer::SWITCH_BACK_SESSION().get()) return;
  emit({{"ev", "switched_back"}});
}
void ViewerScreenHandler::notify_first_frame() { emit({{"ev", "first_frame"}}); }
void ViewerScreenHandler::show_frame(size_t, std::span<const uint8_t> bytes, uint32_t width, uint32_t height) {
  if (!tiles_) return;
  tiler_.show_frame(bytes, width, height, [this](const nlohmann::json& e) { emit(e); }, tiles_);
}
void ViewerScreenHandler::emit(nlohmann::json event) {
  if (sink_) sink_(event);
}

void ViewerFilesHandler::show_msgbox(std::string_view type, std::string_view title_in, std::string_view text_in) {
  const auto title = peer_text(title_in), text = peer_text(text_in);
  if (is_password_prompt(type)) {
    emit({{"ev", "fs_need_password"}, {"wrong", is_wrong_password(type)}});
    return;
  }
  emit({{"ev", "fs_msgbox"}, {"type", peer_text(type)}, {"title", title}, {"text", text}});
}
void ViewerFilesHandler::show_peer_info(const message::PeerInfo& pi) {
  emit({{"ev", "fs_peer"}, {"platform", peer_text(pi.platform)}, {"home", peer_text(pi.username)}});
}
void ViewerFilesHandler::show_connected(client::ConnType) { emit({{"ev", "fs_connected"}}); }
void ViewerFilesHandler::emit(nlohmann::json event) {
  if (sink_) sink_(event);
}

}  // namespace ui_session_interface

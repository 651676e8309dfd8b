#include "ui_session_interface/session.h"

namespace ui_session_interface {

struct Session::Shared {
  client::SharedSessionConfig config = std::make_shared<client::SessionConfigCell>();
  std::shared_ptr<SessionUiHandler> handler;
  ConnectionRound round;
  std::shared_mutex sender_mu;
  std::optional<CommandSender> sender;
  mutable std::shared_mutex perm_mu;
  bool keyboard = true, file_transfer = false, clipboard = true;
  std::mutex change_mu;
  DisplayChangeRequest last_change_display;
};

Session::Session(std::shared_ptr<SessionUiHandler> handler, bool k, bool f, bool c)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->keyboard = k;
  shared_->file_transfer = f;
  shared_->clipboard = c;
}

Session Session::create(std::shared_ptr<SessionUiHandler> handler, std::string id, client::ConnType kind,
                        std::optional<std::string> su, std::optional<std::string> pp,
                        std::optional<std::string> token, std::string start_password) {
  const bool files = kind == client::ConnType::FileTransfer;
  Session s(std::move(handler), !files, files, !files);
  s.start_password = std::move(start_password);
  s.config()->write([&](client::SessionConfig& c) {
    c.initialize(std::move(id), kind, std::move(su), std::move(pp), std::move(token));
    return 0;
  });
  return s;
}

const client::SharedSessionConfig& Session::config() const { return shared_->config; }
SessionUiHandler& Session::ui() const { return *shared_->handler; }
ConnectionRound& Session::round() const { return shared_->round; }
void Session::set_sender(std::optional<CommandSender> sender) {
  std::unique_lock lock(shared_->sender_mu);
  shared_->sender = std::move(sender);
}
void Session::send(client::SessionCommand command) const {
  std::shared_lock lock(shared_->sender_mu);
  if (shared_->sender) (void)shared_->sender->push(std::move(command));
}
std::string Session::get_option(std::string_view key) const {
  return config()->read([&](const client::SessionConfig& c) { return c.get_option(key); });
}
bool Session::is_default() const {
  return config()->read([](const client::SessionConfig& c) { return c.conn_type == client::ConnType::DefaultConn; });
}
bool Session::is_file_transfer() const {
  return config()->read([](const client::SessionConfig& c) { return c.conn_type == client::ConnType::FileTransfer; });
}
bool Session::is_port_forward() const {
  return config()->read([](const client::SessionConfig& c) {
    return c.conn_type == client::ConnType::PortForward || c.conn_type == client::ConnType::Rdp;
  });
}
bool Session::is_view_camera() const {
  return config()->read([](const client::SessionConfig& c) { return c.conn_type == client::ConnType::ViewCamera; });
}
bool Session::is_terminal() const {
  return config()->read([](const client::SessionConfig& c) { return c.conn_type == client::ConnType::Terminal; });
}
std::string Session::peer_platform() const {
  return config()->read([](const client::SessionConfig& c) { return c.config.info.platform; });
}
bool Session::is_restarting_remote_device() const { return false; }
void Session::refresh_video() const {}
bool Session::may_sync_text_clipboard() const { return false; }
void Session::load_last_jobs() const {}
bool Session::peer_allows_keyboard() const {
  std::shared_lock l(shared_->perm_mu);
  return shared_->keyboard;
}
bool Session::peer_allows_file_transfer() const {
  std::shared_lock l(shared_->perm_mu);
  return shared_->file_transfer;
}
bool Session::peer_allows_clipboard() const {
  std::shared_lock l(shared_->perm_mu);
  return shared_->clipboard;
}
void Session::set_peer_allows_keyboard(bool v) const {
  std::unique_lock l(shared_->perm_mu);
  shared_->keyboard = v;
}
void Session::set_peer_allows_file_transfer(bool v) const {
  std::unique_lock l(shared_->perm_mu);
  shared_->file_transfer = v;
}
void Session::set_peer_allows_clipboard(bool v) const {
  std::unique_lock l(shared_->perm_mu);
  shared_->clipboard = v;
}
void Session::msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view) const {
  ui().show_msgbox(type, title, text);
}
void Session::handle_peer_info(message::PeerInfo) const {}
void Session::handle_switch_display(const message::SwitchDisplay&) const {}
void Session::set_clock(std::function<std::chrono::steady_clock::time_point()>) {}
std::chrono::steady_clock::time_point Session::now() { return std::chrono::steady_clock::now(); }

bool handle_login_error(const Session& session, std::string_view error) {
  session.msgbox("error", "Login Error", error);
  return false;
}
std::string path_separator(const client::SharedSessionConfig&, bool) { return "/"; }
std::string peer_text(std::string_view text) { return std::string(text.substr(0, 4096)); }

uint32_t ConnectionRound::begin() {
  std::lock_guard l(mu);
  ++generation;
  state = 0;
  return generation;
}
bool ConnectionRound::is_current(uint32_t round, uint32_t generation) {
  if (round == 4294967295u && generation == 0) return false;
  return round >= generation;
}
bool ConnectionRound::finish(uint32_t r) {
  std::lock_guard l(mu);
  if (!is_current(r, generation)) return false;
  state = 2;
  return true;
}

void ViewerScreenHandler::show_msgbox(std::string_view type, std::string_view title, std::string_view text) {
  emit({{"ev", "msgbox"}, {"type", type}, {"title", title}, {"text", text}});
}
void ViewerScreenHandler::show_peer_info(const message::PeerInfo&) {}
void ViewerScreenHandler::hide_waiting() { emit({{"ev", "first_frame"}}); }
void ViewerScreenHandler::show_connected(client::ConnType) { emit({{"ev", "connected"}}); }
void ViewerScreenHandler::show_display_switch(const message::SwitchDisplay&) {}
void ViewerScreenHandler::show_chat_message(std::string_view) {}
void ViewerScreenHandler::notify_switched_back(std::string_view) {}
void ViewerScreenHandler::notify_first_frame() {}
void ViewerScreenHandler::emit(nlohmann::json event) {
  if (sink_) sink_(event);
}
void ViewerFilesHandler::show_msgbox(std::string_view type, std::string_view title, std::string_view text) {
  emit({{"ev", "fs_msgbox"}, {"type", type}, {"title", title}, {"text", text}});
}
void ViewerFilesHandler::show_peer_info(const message::PeerInfo&) {}
void ViewerFilesHandler::show_connected(client::ConnType) { emit({{"ev", "fs_connected"}}); }
void ViewerFilesHandler::emit(nlohmann::json event) {
  if (sink_) sink_(event);
}

}  // namespace ui_session_interface

#include "client/session/session.h"

#include <array>

#include "client/session/session_shared.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"

namespace client::session {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::session";

channel::Slot<std::function<std::chrono::steady_clock::time_point()>>& clock_fn() {
  static channel::Slot<std::function<std::chrono::steady_clock::time_point()>> fn;
  return fn;
}
}  // namespace

Session::Session(std::shared_ptr<SessionUiHandler> handler, bool k, bool f, bool c)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->keyboard.set(k);
  shared_->file_transfer.set(f);
  shared_->clipboard.set(c);
  // Older than the 15 s window, so no display notice can match before a real request.
  shared_->last_change_display.requested_at = now() - std::chrono::seconds(16);
}

Session Session::create(std::shared_ptr<SessionUiHandler> handler, std::string id, client::ConnType kind,
                        std::optional<std::string> su, std::optional<std::string> pp, std::optional<std::string> token,
                        std::string start_password) {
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

void Session::set_sender(std::optional<CommandSender> sender) { shared_->sender.set(std::move(sender)); }

void Session::send(client::SessionCommand command) const {
  // No loop, or its receiver is gone: the command is lost by design.
  shared_->sender.with([&](const std::optional<CommandSender>& s) {
    if (s) (void)s->push(std::move(command));
  });
}

std::string Session::get_option(std::string_view key) const {
  return config()->read(
      [&](const client::SessionConfig& c) { return key == "remote_dir" ? c.remote_dir_option() : c.get_option(key); });
}

namespace {
bool kind_is(const Session& s, std::initializer_list<client::ConnType> kinds) {
  const auto kind = s.config()->read([](const client::SessionConfig& c) { return c.conn_type; });
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}
}  // namespace

bool Session::is_default() const { return kind_is(*this, {client::ConnType::DefaultConn}); }
bool Session::is_file_transfer() const { return kind_is(*this, {client::ConnType::FileTransfer}); }
bool Session::is_port_forward() const { return kind_is(*this, {client::ConnType::PortForward, client::ConnType::Rdp}); }
bool Session::is_view_camera() const { return kind_is(*this, {client::ConnType::ViewCamera}); }
bool Session::is_terminal() const { return kind_is(*this, {client::ConnType::Terminal}); }

std::string Session::peer_platform() const {
  return config()->read([](const client::SessionConfig& c) { return c.config.info.platform; });
}

bool Session::is_restarting_remote_device() const {
  const auto t = now();
  return config()->read([&](const client::SessionConfig& c) { return c.is_restarting_remote_device(t); });
}

void Session::refresh_video() const {
  message::Message msg;
  msg.mut_misc().set_refresh_video(true);
  send_message(std::move(msg));
}

bool Session::may_sync_text_clipboard() const {
  if (!peer_allows_keyboard() || !peer_allows_clipboard()) return false;
  return config()->read([](const client::SessionConfig& c) {
    return !c.get_toggle_option("disable-clipboard") && !c.get_toggle_option("view-only");
  });
}

void Session::load_last_jobs() const {
  const auto transfer = config()->read(
      [](const client::SessionConfig& c) { return wyq_common::config::PeerConfig::load(c.id).transfer; });
  if (transfer.read_jobs.empty() && transfer.write_jobs.empty()) return;
  for (const auto& job : transfer.read_jobs)
    if (!job.empty()) WLOG_INFO("restore read_job: {}", job);
  for (const auto& job : transfer.write_jobs)
    if (!job.empty()) WLOG_INFO("restore write_job: {}", job);
}

bool Session::peer_allows_keyboard() const { return shared_->keyboard.get(); }
bool Session::peer_allows_file_transfer() const { return shared_->file_transfer.get(); }
bool Session::peer_allows_clipboard() const { return shared_->clipboard.get(); }
void Session::set_peer_allows_keyboard(bool v) const { shared_->keyboard.set(v); }
void Session::set_peer_allows_file_transfer(bool v) const { shared_->file_transfer.set(v); }
void Session::set_peer_allows_clipboard(bool v) const { shared_->clipboard.set(v); }

DisplayChangeRequest Session::last_change_display() const {
  std::lock_guard l(shared_->change_mu);
  return shared_->last_change_display;
}

std::string Session::shared_text(size_t index) const { return shared_->texts.at(index).get(); }
void Session::set_shared_text(size_t index, std::string value) const { shared_->texts.at(index).set(std::move(value)); }

void Session::set_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  clock_fn().set(std::move(clock));
}

std::chrono::steady_clock::time_point Session::now() {
  const auto fn = clock_fn().get();
  return fn ? fn() : std::chrono::steady_clock::now();
}

std::string path_separator(const client::SharedSessionConfig& cfg, bool is_remote) {
  const std::string platform =
      is_remote ? cfg->read([](const client::SessionConfig& c) { return c.config.info.platform; }) : "Linux";
  return platform == "Windows" ? "\\" : "/";
}

uint32_t ConnectionRound::begin() {
  std::lock_guard l(mu);
  ++generation;
  state = RoundState::Started;
  return generation;
}
bool ConnectionRound::is_current(uint32_t round, uint32_t generation) {
  if (round == 4294967295u && generation == 0) return false;
  return round >= generation;
}
bool ConnectionRound::finish(uint32_t r) {
  std::lock_guard l(mu);
  if (!is_current(r, generation)) return false;
  state = RoundState::Ended;
  return true;
}

}  // namespace client::session

// The terminal requests of a peer, the teardown of a session and the registry.

#include "server/terminal/terminal_sessions.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/terminal/terminal.h"
#include "wyq_common/log.h"

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";

using Answer = wyq_common::Result<std::optional<message::TerminalResponse>>;

Answer nothing() { return std::optional<message::TerminalResponse>{}; }

Answer answer(message::TerminalResponse r) { return std::optional(std::move(r)); }

message::TerminalResponse error_response(int32_t terminal_id, std::string text) {
  message::TerminalResponse r;
  r.mut_error().terminal_id = terminal_id;
  r.mut_error().message = std::move(text);
  return r;
}

// The ids of the service's other sessions for the first open after an attach,
// which clears the flag; empty otherwise.
std::vector<int32_t> take_persistent_sessions(TerminalService& service, int32_t requested, bool reattach) {
  std::vector<int32_t> ids;
  if (!service.needs_session_sync) return ids;
  if (!reattach || service.sessions.size() >= 2) {
    for (const auto& [id, s] : service.sessions) {
      if (!reattach || id != requested) ids.push_back(id);
    }
  }
  service.needs_session_sync = false;
  return ids;
}

message::TerminalResponse reattach(TerminalService& service, TerminalSession& s, int32_t terminal_id) {
  std::lock_guard lock(s.mu);
  Bytes replay = s.output_buffer.recent_output(OutputBuffer::RECENT_OUTPUT_LIMIT);
  size_t taken = 0;
  while (s.output_rx && taken < base::terminal::kMaxDrainPieces) {
    auto chunk = s.output_rx->try_recv();
    if (!chunk) break;
    s.output_buffer.append(*chunk);
    ++taken;
  }
  if (taken > 0) replay = s.output_buffer.recent_output(OutputBuffer::RECENT_OUTPUT_LIMIT);
  const bool with_replay = !replay.empty();
  if (with_replay) {
    s.pending_replay = std::move(replay);
  } else {
    s.pending_replay = ReplayNone{};
  }
  s.redraw_phase = RedrawPhase::TempResize;
  s.redraw_attempts = 3;
  s.attached->store(true);
  message::TerminalResponse r;
  r.mut_opened() = base::terminal::opened(
      terminal_id, s.pid, service.service_id,
      with_replay ? base::terminal::OpenKind::kReattachedWithReplay : base::terminal::OpenKind::kReattached);
  r.mut_opened().persistent_sessions = take_persistent_sessions(service, terminal_id, true);
  return r;
}

Answer create_terminal(TerminalService& service, const message::OpenTerminal& req) {
  if (service.sessions.size() >= MAX_SESSIONS_PER_SERVICE) {
    message::TerminalResponse r;
    auto& o = r.mut_opened();
    o.terminal_id = req.terminal_id;
    o.success = false;
    o.message = fmt::format("Maximum number of terminal sessions ({}) reached", MAX_SESSIONS_PER_SERVICE);
    o.service_id = service.service_id;
    return answer(std::move(r));
  }
  WLOG_INFO("Creating new terminal {} for service {}", req.terminal_id, service.service_id);
  auto s = std::make_shared<TerminalSession>();
  s->rows = base::terminal::pty_cells(req.rows);
  s->cols = base::terminal::pty_cells(req.cols);
  WLOG_DEBUG("Opening PTY with size: {}x{}", req.rows, req.cols);
  const std::string shell = base::terminal::default_shell();
  WLOG_DEBUG("Using shell: {}", shell);
  WLOG_DEBUG("Spawning shell process...");
  auto spawned = spawn_shell(shell, s->rows, s->cols, service.run_as);
  if (!spawned) return std::unexpected(spawned.error());
  s->pty = spawned->master_fd;
  s->child = ShellChild{spawned->pid, std::nullopt};
  s->pid = static_cast<uint32_t>(std::max<pid_t>(spawned->pid, 0));
  auto io = start_io_threads(s->pty, req.terminal_id);
  if (!io) return std::unexpected(io.error());  // the session's teardown ends the shell
  s->input_tx = io->input;
  s->output_rx = io->output;
  s->output_rx->set_signal(service.output_signal);
  s->exiting = io->exiting;
  s->attached = io->attached;
  s->pending_replay = ReplayNone{};
  message::TerminalResponse r;
  r.mut_opened() = base::terminal::opened(req.terminal_id, s->pid, service.service_id, base::terminal::OpenKind::kNew);
  r.mut_opened().persistent_sessions = take_persistent_sessions(service, req.terminal_id, false);
  WLOG_INFO("Terminal {} opened successfully with PID {}", req.terminal_id, s->pid);
  service.sessions.insert_or_assign(req.terminal_id, std::move(s));
  return answer(std::move(r));
}

Answer open(TerminalService& service, const message::OpenTerminal& req) {
  std::lock_guard lock(service.mu);
  if (service.sessions.empty()) return create_terminal(service, req);
  if (auto it = service.sessions.find(req.terminal_id); it != service.sessions.end()) {
    return answer(reattach(service, *it->second, req.terminal_id));
  }
  if (service.needs_session_sync) {
    auto oldest = service.sessions.begin();  // the smallest id
    WLOG_INFO("Remapping persistent session {} -> {} for reconnection", oldest->first, req.terminal_id);
    SessionPtr s = std::move(oldest->second);
    service.sessions.erase(oldest);
    auto& placed = service.sessions[req.terminal_id] = std::move(s);
    return answer(reattach(service, *placed, req.terminal_id));
  }
  return create_terminal(service, req);
}

SessionPtr find_session(TerminalService& service, int32_t terminal_id) {
  std::lock_guard lock(service.mu);
  auto it = service.sessions.find(terminal_id);
  return it == service.sessions.end() ? nullptr : it->second;
}

Answer data(TerminalService& service, const message::TerminalData& d) {
  SessionPtr s = find_session(service, d.terminal_id);
  if (!s) return nothing();
  std::shared_ptr<InputChannel> input;
  Bytes bytes(d.data.data(), d.data.data() + d.data.size());
  {
    std::lock_guard lock(s->mu);
    s->last_activity = Clock::now();
    input = s->input_tx;
  }
  if (!input) return nothing();
  switch (input->try_send(std::move(bytes))) {
    case Offer::Accepted: break;
    case Offer::Full:
      // Refused whole so that the connection never waits on a shell that reads nothing.
      return answer(error_response(d.terminal_id, "Terminal input buffer full"));
    case Offer::Closed:
      WLOG_ERROR("Failed to send data to terminal {}: {}", d.terminal_id, "sending on a closed channel");
      break;
  }
  return nothing();
}

Answer resize(TerminalService& service, const message::ResizeTerminal& rz) {
  SessionPtr s = find_session(service, rz.terminal_id);
  if (!s) return nothing();
  std::lock_guard lock(s->mu);
  s->last_activity = Clock::now();
  s->rows = base::terminal::pty_cells(rz.rows);
  s->cols = base::terminal::pty_cells(rz.cols);
  if (s->pty >= 0) {
    auto done = resize_pty(s->pty, s->rows, s->cols);
    if (!done) return std::unexpected(done.error());
  }
  return nothing();
}

Answer close_terminal(TerminalService& service, int32_t terminal_id) {
  std::lock_guard lock(service.mu);
  auto it = service.sessions.find(terminal_id);
  if (it == service.sessions.end()) return nothing();
  SessionPtr s = std::move(it->second);
  service.sessions.erase(it);
  int32_t exit_code = 0;
  {
    std::lock_guard session_lock(s->mu);
    if (auto child = std::exchange(s->child, std::nullopt)) {
      auto killed = child->kill();
      release_child(*child);
      if (!killed) return std::unexpected(killed.error());
      exit_code = -1;
    }
  }
  message::TerminalResponse r;
  r.mut_closed().terminal_id = terminal_id;
  r.mut_closed().exit_code = exit_code;
  return answer(std::move(r));
}

}  // namespace

wyq_common::Result<std::optional<int>> ShellChild::try_wait() {
  if (status) return status;
  auto now = wait_status(pid);
  if (!now) return std::unexpected(now.error());
  status = *now;
  return status;
}

wyq_common::Result<void> ShellChild::kill() {
  if (status) return {};
  auto code = kill_shell(pid);
  if (!code) return std::unexpected(code.error());
  status = *code;
  return {};
}

TerminalSession::~TerminalSession() { teardown(); }

void TerminalSession::teardown() {
  pending_replay = ReplayIdle{};
  exiting->store(true);
  attached->store(false);
  if (auto input = std::exchange(input_tx, nullptr)) {
    if (input->try_send(Bytes{'\r', '\n'}) != Offer::Accepted) {
      WLOG_WARN("Failed to send final newline to the terminal: {}", "sending on a closed channel");
    }
    input->close_sender();
  }
  if (auto output = std::exchange(output_rx, nullptr)) output->close_receiver();
  if (pty >= 0) {
    ::close(std::exchange(pty, -1));
  }
  if (auto c = std::exchange(child, std::nullopt)) {
    (void)c->kill();
    release_child(*c);
  }
}

ServiceRegistry& terminal_services() {
  static auto* r = new ServiceRegistry;
  return *r;
}

PendingChildren& pending_children() {
  static auto* p = new PendingChildren;
  return *p;
}

TerminalServicePtr get_service(std::string_view service_id) {
  return terminal_services().with([&](ServiceMap& services) -> TerminalServicePtr {
    auto it = services.find(std::string(service_id));
    return it == services.end() ? nullptr : it->second;
  });
}

void set_persistent(std::string_view service_id, bool persistent) {
  if (auto service = get_service(service_id)) {
    std::lock_guard lock(service->mu);
    service->is_persistent = persistent;
  }
}

size_t session_count() {
  size_t services = 0;
  {
    services = terminal_services().with([](ServiceMap& s) { return s.size(); });
  }
  return services + pending_children().with([](std::vector<ShellChild>& c) { return c.size(); });
}

void release_child(ShellChild child) {
  pending_children().with([&](std::vector<ShellChild>& children) { children.push_back(child); });
}

wyq_common::Result<std::optional<message::TerminalResponse>> handle_action(const std::string& service_id,
                                                                           const message::TerminalAction& action) {
  auto service = get_service(service_id);
  if (!service) {
    message::TerminalResponse r;
    r.mut_error() = base::terminal::service_not_found(service_id);
    return answer(std::move(r));
  }
  {
    std::lock_guard lock(service->mu);
    service->last_activity = Clock::now();
  }
  if (action.has_open()) return open(*service, action.open());
  if (action.has_data()) return data(*service, action.data());
  if (action.has_resize()) return resize(*service, action.resize());
  if (action.has_close()) return close_terminal(*service, action.close().terminal_id);
  return nothing();
}

}  // namespace server::terminal_service

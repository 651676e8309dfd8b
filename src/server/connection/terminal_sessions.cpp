// The terminals of one service and the pass that forwards their output.

#include "server/connection/terminal_sessions.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/terminal/terminal.h"
#include "wyq_common/log.h"

namespace server::terminal_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::terminal_service";

message::TerminalResponse with_error(int32_t terminal_id, std::string text) {
  message::TerminalResponse r;
  r.mut_error().terminal_id = terminal_id;
  r.mut_error().message = std::move(text);
  return r;
}

}  // namespace

TerminalSession::~TerminalSession() { teardown(); }

void TerminalSession::teardown() {
  pending_replay.reset();
  if (io.exiting) io.exiting->store(true);
  if (io.input) {
    if (io.input->try_send(Bytes{'\r', '\n'}) == Offer::Closed) {
      WLOG_WARN("Failed to send final newline to the terminal: {}", "channel closed");
    }
    io.input->close_sender();
    io.input.reset();
  }
  if (io.output) {
    io.output->close_receiver();
    io.output.reset();
  }
  if (shell.pid > 0) {
    kill_shell(shell.pid);
    shell.pid = 0;
  }
  if (shell.master_fd >= 0) {
    close(shell.master_fd);
    shell.master_fd = -1;
  }
}

void TerminalSessions::set_attached(bool attached) {
  attached_ = attached;
  for (auto& [id, s] : sessions_) {
    if (!s->io.attached) continue;
    s->io.attached->store(attached);
    if (s->io.output) s->io.output->notify();
  }
}

message::TerminalResponse TerminalSessions::open(const message::OpenTerminal& req) {
  message::TerminalResponse r;
  if (auto it = sessions_.find(req.terminal_id); it != sessions_.end()) {
    TerminalSession& s = *it->second;
    // What is still queued belongs to the history before it is replayed.
    for (size_t i = 0; i < base::terminal::kMaxDrainPieces && s.io.output; ++i) {
      auto chunk = s.io.output->try_recv();
      if (!chunk) break;
      s.output_buffer.append(*chunk);
    }
    Bytes replay = s.output_buffer.recent_output();
    auto kind =
        replay.empty() ? base::terminal::OpenKind::kReattached : base::terminal::OpenKind::kReattachedWithReplay;
    if (!replay.empty()) s.pending_replay = std::move(replay);
    r.mut_opened() = base::terminal::opened(req.terminal_id, static_cast<uint32_t>(s.shell.pid), service_id_, kind);
    return r;
  }
  if (sessions_.size() >= MAX_SESSIONS_PER_SERVICE) {
    auto& o = r.mut_opened();
    o.terminal_id = req.terminal_id;
    o.success = false;
    o.message = fmt::format("Maximum number of terminal sessions ({}) reached", MAX_SESSIONS_PER_SERVICE);
    o.service_id = service_id_;
    return r;
  }
  WLOG_INFO("Creating new terminal {} for service {}", req.terminal_id, service_id_);
  auto s = std::make_unique<TerminalSession>();
  s->terminal_id = req.terminal_id;
  s->rows = base::terminal::pty_cells(req.rows);
  s->cols = base::terminal::pty_cells(req.cols);
  WLOG_DEBUG("Opening PTY with size: {}x{}", req.rows, req.cols);
  const std::string shell = base::terminal::default_shell();
  WLOG_DEBUG("Using shell: {}", shell);
  auto spawned = spawn_shell(shell, s->rows, s->cols);
  if (!spawned) return with_error(0, std::string(base::terminal::kOpenPtyFailed));
  s->shell = *spawned;
  auto io = start_io_threads(s->shell.master_fd, req.terminal_id);
  if (!io) return with_error(0, io.error().message);  // the session's teardown ends the shell
  s->io = *io;
  s->io.attached->store(attached_);
  r.mut_opened() = base::terminal::opened(req.terminal_id, static_cast<uint32_t>(s->shell.pid), service_id_,
                                          base::terminal::OpenKind::kNew);
  WLOG_INFO("Terminal {} opened successfully with PID {}", req.terminal_id, s->shell.pid);
  sessions_.emplace(req.terminal_id, std::move(s));
  return r;
}

wyq_common::Result<std::optional<message::TerminalResponse>> TerminalSessions::handle(
    const message::TerminalAction& action) {
  if (action.has_open()) return std::optional(open(action.open()));
  if (action.has_data()) {
    const auto& d = action.data();
    auto it = sessions_.find(d.terminal_id);
    if (it == sessions_.end() || !it->second->io.input) return std::optional<message::TerminalResponse>{};
    Offer sent = it->second->io.input->try_send(Bytes(d.data.data(), d.data.data() + d.data.size()));
    if (sent == Offer::Full) {
      // Refused whole so that the connection never waits on a stalled shell.
      return std::optional(with_error(d.terminal_id, "Terminal input buffer full"));
    }
    if (sent == Offer::Closed) WLOG_ERROR("Failed to send data to terminal {}: {}", d.terminal_id, "channel closed");
    return std::optional<message::TerminalResponse>{};
  }
  if (action.has_resize()) {
    const auto& rz = action.resize();
    auto it = sessions_.find(rz.terminal_id);
    if (it == sessions_.end()) return std::optional<message::TerminalResponse>{};
    TerminalSession& s = *it->second;
    s.rows = base::terminal::pty_cells(rz.rows);
    s.cols = base::terminal::pty_cells(rz.cols);
    if (s.shell.master_fd >= 0) {
      auto done = resize_pty(s.shell.master_fd, s.rows, s.cols);
      if (!done) return std::unexpected(done.error());
    }
    return std::optional<message::TerminalResponse>{};
  }
  if (action.has_close()) {
    int32_t id = action.close().terminal_id;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::optional<message::TerminalResponse>{};
    bool had_process = it->second->shell.pid > 0;
    sessions_.erase(it);  // the teardown kills and reaps the shell
    message::TerminalResponse r;
    r.mut_closed() = base::terminal::closed_by_request(id, had_process);
    return std::optional(std::move(r));
  }
  return std::optional<message::TerminalResponse>{};
}

std::vector<message::TerminalResponse> TerminalSessions::pump() {
  std::vector<message::TerminalResponse> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TerminalSession& s = *it->second;
    if (s.pending_replay) {
      message::TerminalResponse r;
      r.mut_data() = base::terminal::output_data(s.terminal_id, *s.pending_replay);
      out.push_back(std::move(r));
      s.pending_replay.reset();
    }
    bool drained = false;
    while (s.io.output) {
      auto chunk = s.io.output->try_recv();
      if (!chunk) {
        drained = true;
        break;
      }
      s.output_buffer.append(*chunk);
      message::TerminalResponse r;
      r.mut_data() = base::terminal::output_data(s.terminal_id, *chunk);
      out.push_back(std::move(r));
    }
    if (drained && s.io.output->sender_closed() && s.io.output->size() == 0) {
      // Only our own child is reaped, so the exit code is the shell's.
      if (auto code = try_reap(s.shell.pid)) {
        s.shell.pid = 0;
        message::TerminalResponse r;
        r.mut_closed().terminal_id = s.terminal_id;
        r.mut_closed().exit_code = *code;
        out.push_back(std::move(r));
        it = sessions_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return out;
}

}  // namespace server::terminal_service

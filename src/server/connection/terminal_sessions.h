#pragma once

// The terminals of one terminal service: the peer's requests (open, data, resize,
// close, re-attach by id) and one pass of the service loop that turns their
// output into `TerminalData` and their end into `closed`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "server/connection/terminal_output.h"
#include "server/connection/terminal_pty.h"
#include "wyq_common/error.h"

namespace server::terminal_service {

inline constexpr size_t MAX_SESSIONS_PER_SERVICE = 32;

struct TerminalSession {
  int32_t terminal_id = 0;
  ShellProcess shell;
  IoHandles io;
  OutputBuffer output_buffer;
  std::optional<Bytes> pending_replay;
  uint16_t rows = 0;
  uint16_t cols = 0;
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession();
  void teardown();
};

// Not locked on its own: the service's lock covers it.
class TerminalSessions {
 public:
  explicit TerminalSessions(std::string service_id) : service_id_(std::move(service_id)) {}
  wyq_common::Result<std::optional<message::TerminalResponse>> handle(const message::TerminalAction& action);
  // One loop pass: pending replays first, then new output, then ended shells.
  std::vector<message::TerminalResponse> pump();
  // While nobody is attached the readers drop instead of waiting.
  void set_attached(bool attached);
  size_t size() const { return sessions_.size(); }

 private:
  message::TerminalResponse open(const message::OpenTerminal& req);
  std::string service_id_;
  bool attached_ = true;
  std::map<int32_t, std::unique_ptr<TerminalSession>> sessions_;
};

}  // namespace server::terminal_service

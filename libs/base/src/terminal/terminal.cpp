#include "base/terminal/terminal.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "wyq_common/compress/compress.h"

namespace base::terminal {

message::TerminalData output_data(int32_t terminal_id, std::span<const uint8_t> piece) {
  message::TerminalData out;
  out.terminal_id = terminal_id;
  if (piece.size() > kCompressThreshold) {
    // An empty result is a failed compression, never a shorter form.
    auto packed = wyq_common::compress::compress(piece);
    if (!packed.empty() && packed.size() < piece.size()) {
      out.data = wire::Bytes(std::span<const uint8_t>(packed));
      out.compressed = true;
      return out;
    }
  }
  out.data = wire::Bytes(piece);
  return out;
}

size_t utf8_start_skip(std::span<const uint8_t> tail) {
  // A character takes up to four bytes, so at most three continuation bytes lead.
  size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (tail[skip] & 0xC0) == 0x80) ++skip;
  return skip;
}

message::TerminalOpened opened(int32_t terminal_id, uint32_t pid, std::string_view service_id, OpenKind kind) {
  message::TerminalOpened out;
  out.terminal_id = terminal_id;
  out.success = true;
  out.pid = pid;
  out.service_id = std::string(service_id);
  switch (kind) {
    case OpenKind::kNew:
      out.message = std::string(kOpenedText);
      break;
    case OpenKind::kReattached:
      out.message = std::string(kReattachedText);
      break;
    case OpenKind::kReattachedWithReplay:
      out.message = std::string(kReattachedPendingText);
      out.replay_terminal_output = true;
      break;
  }
  return out;
}

message::TerminalClosed closed_by_request(int32_t terminal_id, bool had_process) {
  message::TerminalClosed out;
  out.terminal_id = terminal_id;
  out.exit_code = had_process ? -1 : 0;
  return out;
}

message::TerminalError service_not_found(std::string_view service_id) {
  message::TerminalError out;
  out.message = fmt::format("Terminal service {} not found", service_id);
  return out;
}

message::TerminalError action_failed(std::string_view reason) {
  message::TerminalError out;
  out.message = fmt::format("Failed to handle action: {}", reason);
  return out;
}

std::string choose_shell(std::optional<std::string_view> shell_var,
                         const std::function<bool(const std::string&)>& exists) {
  if (shell_var && !shell_var->empty()) return std::string(*shell_var);
  for (const char* candidate : {"/bin/bash", "/bin/zsh"}) {
    if (exists(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::string default_shell() {
  const char* var = std::getenv("SHELL");
  return choose_shell(var ? std::optional<std::string_view>(var) : std::nullopt,
                      [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
}

Notice unsupported_notice(int64_t peer_version) {
  constexpr int64_t kFirstWithTerminal = 1004001;  // 1.4.1
  if (peer_version >= kFirstWithTerminal) {
    return {"Error", "Remote terminal is not supported by the remote side"};
  }
  return {"Remote terminal not supported",
          "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher."};
}

}  // namespace base::terminal

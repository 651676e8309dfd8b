#pragma once

// What the terminal messages carry, as both sides build and read them: the
// output pieces (compressed when that pays), the replay of a re-attached
// terminal, the answers' fixed texts and the shell choice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"

namespace base::terminal {

// Output pieces up to this size go out as they are.
inline constexpr size_t kCompressThreshold = 512;
// The most a re-attach replays.
inline constexpr size_t kReplayLimit = 8192;
// Undelivered pieces taken into the history on a re-attach.
inline constexpr size_t kMaxDrainPieces = 500;

inline constexpr std::string_view kOpenedText = "Terminal opened";
inline constexpr std::string_view kReattachedText = "Reconnected to existing terminal";
inline constexpr std::string_view kReattachedPendingText = "Reconnected to existing terminal with pending output";
inline constexpr std::string_view kRemapLog = "Remapping persistent session {} -> {} for reconnection";

// Failure texts of opening a terminal, after "Failed to handle action: ".
inline constexpr std::string_view kOpenPtyFailed = "Failed to open PTY";
inline constexpr std::string_view kSpawnFailed = "Failed to spawn command";
inline constexpr std::string_view kWriterFailed = "Failed to get writer";
inline constexpr std::string_view kReaderFailed = "Failed to get reader";

// Per-peer options that remember the service to re-attach to.
inline constexpr std::string_view kServiceIdOption = "terminal-service-id";
inline constexpr std::string_view kAdminServiceIdOption = "terminal-admin-service-id";

// One output piece as `data`: compressed only when longer than the threshold and
// the compressed form is shorter.
message::TerminalData output_data(int32_t terminal_id, std::span<const uint8_t> piece);

// How far to move the start of `tail` forward so that it begins on a UTF-8
// character boundary: the leading continuation bytes, at most three.
size_t utf8_start_skip(std::span<const uint8_t> tail);

// The newest part of a history (oldest piece first): whole pieces from the newest
// back while their total stays within `limit`; when the newest alone is longer,
// its last `limit` bytes started on a character boundary.
template <typename History>
std::vector<uint8_t> replay_output(const History& history, size_t limit = kReplayLimit) {
  size_t total = 0;
  auto first = std::end(history);
  while (first != std::begin(history)) {
    auto prev = std::prev(first);
    const size_t size = std::size(*prev);
    if (total + size > limit) {
      if (first == std::end(history)) {
        std::span<const uint8_t> piece(std::data(*prev), size);
        auto tail = piece.last(limit);
        tail = tail.subspan(utf8_start_skip(tail));
        return {tail.begin(), tail.end()};
      }
      break;
    }
    total += size;
    first = prev;
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (auto it = first; it != std::end(history); ++it) {
    std::span<const uint8_t> piece(std::data(*it), std::size(*it));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

enum class OpenKind : uint8_t {
  kNew,
  kReattached,             // the history holds nothing
  kReattachedWithReplay,   // the replay follows as `data`
};

// The `opened` answer; `persistent_sessions` is the caller's to fill.
message::TerminalOpened opened(int32_t terminal_id, uint32_t pid, std::string_view service_id, OpenKind kind);

// `closed` after a `close`: -1 when a process was killed, 0 when there was none.
message::TerminalClosed closed_by_request(int32_t terminal_id, bool had_process);

// The `error` answers; their `terminal_id` is always 0.
message::TerminalError service_not_found(std::string_view service_id);
message::TerminalError action_failed(std::string_view reason);

// A pseudo-terminal takes only the low 16 bits of `rows` and `cols`.
constexpr uint16_t pty_cells(uint32_t value) { return static_cast<uint16_t>(value & 0xFFFF); }

// SHELL when set and not empty, else the first of /bin/bash and /bin/zsh that
// exists, else /bin/sh.
std::string choose_shell(std::optional<std::string_view> shell_var,
                         const std::function<bool(const std::string&)>& exists);
// The same for this process: its environment and file system.
std::string default_shell();

// The message box of a peer that announced no terminal support.
struct Notice {
  std::string_view title;
  std::string_view text;
};
// `peer_version` is the peer's version as a number ("1.4.1" is 1004001).
Notice unsupported_notice(int64_t peer_version);

// The option that keeps the service id of an administrator or a plain terminal.
constexpr std::string_view service_id_option(bool admin) { return admin ? kAdminServiceIdOption : kServiceIdOption; }

}  // namespace base::terminal

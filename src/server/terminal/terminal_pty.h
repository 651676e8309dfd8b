#pragma once

// A terminal's shell on a pseudo-terminal and the two threads that move its bytes:
// the reader cuts output at UTF-8 boundaries, the writer feeds input in order.

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel/signal.h"
#include "platform/users.h"
#include "server/terminal/terminal_output.h"
#include "wyq_common/error.h"

namespace server::terminal_service {

inline constexpr size_t kOutputChannelChunks = 500;
inline constexpr size_t kInputChannelBytes = 8 * 1024 * 1024;

enum class Offer { Accepted, Full, Closed };

// Raised when output is queued, so that the service loop forwards it at once
// instead of at its next 30 ms tick.
using OutputSignal = channel::Signal;

// Output of one shell: the reader thread sends, the service loop receives. Not a
// Mailbox: a sender with a viewer attached waits for room rather than lose output.
class OutputChannel {
 public:
  explicit OutputChannel(size_t capacity = kOutputChannelChunks) : capacity_(capacity) {}
  Offer try_send(Bytes& chunk);
  // Waits for room while `attached` holds, so that a viewer loses nothing; gives
  // Full once nobody is attached any more or `exiting` is set.
  Offer send_while_attached(Bytes& chunk, const std::atomic<bool>& attached, const std::atomic<bool>& exiting);
  std::optional<Bytes> try_recv();
  // Wakes a waiting sender, e.g. after a detach or at teardown.
  void notify();
  void close_receiver();
  void close_sender();
  bool sender_closed() const;
  size_t size() const;
  void set_signal(std::shared_ptr<OutputSignal> signal);

 private:
  void raise_signal();
  mutable std::mutex mu_;
  // Not a Mailbox: a sender waits here for room, and a Mailbox refuses instead.
  std::condition_variable room_;
  std::shared_ptr<OutputSignal> signal_;
  std::deque<Bytes> q_;
  size_t capacity_;
  bool receiver_gone_ = false;
  bool sender_gone_ = false;
};

// Keyboard input of one shell: never blocks the sender; a request that does not
// fit in the byte budget is refused whole (a Mailbox bounds items, not bytes).
class InputChannel {
 public:
  explicit InputChannel(size_t byte_capacity = kInputChannelBytes) : capacity_(byte_capacity) {}
  Offer try_send(Bytes chunk);
  // Waits while empty; nullopt once the senders are gone and everything is taken.
  std::optional<Bytes> recv();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  // Not a Mailbox: its budget counts bytes, a Mailbox's items.
  std::condition_variable ready_;
  std::deque<Bytes> q_;
  size_t bytes_ = 0;
  size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The kernel's canonical-mode line holds 4095 bytes; past that the line discipline
// overwrites its last byte once per byte typed, each with its echo, which cost a
// 4 MiB line about 17 CPU-seconds. What cannot fit is dropped before the pty.
inline constexpr size_t kCanonicalLineCap = 4095;

// The writer's view of the line being typed into a canonical-mode terminal.
class CanonicalLineCap {
 public:
  // The bytes of `chunk` that still fit their line under `tty`'s settings; a line
  // end, kill or interrupt character starts a new line, an erase shortens it.
  Bytes fit(const Bytes& chunk, const struct termios& tty);
  // The terminal left canonical mode: the next line starts afresh.
  void reset() { line_ = 0; }
  size_t dropped() const { return dropped_; }

 private:
  size_t line_ = 0;
  size_t dropped_ = 0;
};

struct ShellProcess {
  int master_fd = -1;
  pid_t pid = 0;
};

// Starts `shell` (argv is only its path) on a new pty of the given size. The child
// gets default signal handlers, an empty signal mask, no inherited descriptors past
// stderr, TERM=xterm-256color when TERM is unset, and SHELL from the user database.
// With `run_as`, the child is a login of that account: its groups, a PAM session
// (limits and all), its group and user, the pty made its own (mode 0620, group
// "tty"), its login shell as a login shell in its home directory, and a login's
// environment instead of the server's. "Failed to spawn command" when the child
// could not become the user or start the shell.
wyq_common::Result<ShellProcess> spawn_shell(const std::string& shell, uint16_t rows, uint16_t cols,
                                             const std::optional<platform::UserEntry>& run_as = std::nullopt);

// Another account's login shell starts as a fresh process of ours in this mode: a
// child of the threaded server must not open the PAM session itself. It opens the
// session, becomes the account and execs the shell; it returns only on bad arguments.
inline constexpr std::string_view kLoginShellMode = "--terminal-login-shell";
int run_login_shell(int argc, char** argv);

wyq_common::Result<void> resize_pty(int master_fd, uint16_t rows, uint16_t cols);

// The exit code of our own child when it has ended (128 + signal when killed), without
// waiting; nullopt while it runs, a failure when it cannot be asked.
wyq_common::Result<std::optional<int>> wait_status(pid_t pid);
// As wait_status, a failure counting as no status.
std::optional<int> try_reap(pid_t pid);
// Hang-up, up to five checks 50 ms apart, then SIGKILL; the exit code once gone.
// A failed hang-up is the failure.
wyq_common::Result<int> kill_shell(pid_t pid);

struct IoHandles {
  std::shared_ptr<InputChannel> input;
  std::shared_ptr<OutputChannel> output;
  std::shared_ptr<std::atomic<bool>> exiting;
  std::shared_ptr<std::atomic<bool>> attached;
};

// Starts the reader and writer threads on duplicates of `master_fd`; they end by
// themselves (end of input, read error, closed channels).
wyq_common::Result<IoHandles> start_io_threads(int master_fd, int32_t terminal_id);

}  // namespace server::terminal_service

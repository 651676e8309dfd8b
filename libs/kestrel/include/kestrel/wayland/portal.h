#pragma once

// The desktop-portal screen-cast session: one blocking set-up that ends with the
// PipeWire remote, the streams and the bus connection that keeps them alive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wyq_common/error.h"

struct _GDBusConnection;

namespace kestrel::wayland::pipewire {

struct StreamPosition {
  int32_t x = 0, y = 0;
  bool operator==(const StreamPosition&) const = default;
};

struct StreamSize {
  int64_t width = 0, height = 0;
  bool operator==(const StreamSize&) const = default;
};

struct PortalStream {
  uint64_t path = 0;  // the PipeWire node id
  uint64_t source_type = 0;
  StreamPosition position;  // (0, 0) unless the portal gave one
  StreamSize size;          // both sides within (0, kMaxStreamSide]
  bool operator==(const PortalStream&) const = default;
};

// Larger sides are refused: no real monitor has them and they would overflow
// buffer arithmetic further down.
inline constexpr int64_t kMaxStreamSide = 16384;

// A private session-bus connection; the portal session lives exactly as long as it
// stays open, so closing it (or dropping the last owner) ends the session.
class PortalConnection {
 public:
  PortalConnection();
  ~PortalConnection();
  PortalConnection(PortalConnection&&) noexcept;
  PortalConnection& operator=(PortalConnection&&) noexcept;
  PortalConnection(const PortalConnection&) = delete;
  PortalConnection& operator=(const PortalConnection&) = delete;

  _GDBusConnection* get() const;
  explicit operator bool() const { return get() != nullptr; }
  // Closes the connection and releases everything registered on it.
  void close();

  struct State;
  explicit PortalConnection(std::unique_ptr<State> state);
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// The outcome of a successful set-up; it owns the connection and the descriptor.
struct PortalCaptureSession {
  std::vector<PortalStream> streams;  // never empty
  std::string session_handle;
  PortalConnection connection;
  int pipewire_fd = -1;  // closed with the session unless released
  bool persist_supported = false;

  PortalCaptureSession() = default;
  ~PortalCaptureSession();
  PortalCaptureSession(PortalCaptureSession&&) noexcept;
  PortalCaptureSession& operator=(PortalCaptureSession&&) noexcept;
  PortalCaptureSession(const PortalCaptureSession&) = delete;
  PortalCaptureSession& operator=(const PortalCaptureSession&) = delete;

  // Hands the descriptor to the caller, who closes it.
  int release_pipewire_fd();
};

// How long the set-up waits for the portal: `rounds` waits of `round` each.
struct PortalWait {
  uint32_t rounds = 1800;
  std::chrono::milliseconds round{100};
};

// Blocks up to rounds × round. The error text begins "wl-stage:" unless GStreamer
// could not be initialised.
wyq_common::Result<PortalCaptureSession> request_screen_cast(bool capture_cursor, PortalWait wait = {});

// Whether a "--server" process of this program runs under this user; the first
// definite answer is kept for the life of the process.
bool is_server_running();
// Tests only: forgets the kept answer.
void forget_server_running();

// The ScreenCast "AvailableCursorModes" bit set, read over a connection of its own.
wyq_common::Result<uint32_t> available_cursor_modes();

// Set whenever a parsed stream carried a position; cleared by the server's session code.
std::atomic<bool>& PORTAL_POSITIONS_REPORTED();

}  // namespace kestrel::wayland::pipewire

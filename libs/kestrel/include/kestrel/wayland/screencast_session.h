#pragma once

// The capture's cached screen-cast session: opened by the first Wayland
// enumeration, reused by later ones, and closed only on request, so that a new
// capture does not ask the local user again.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/slot.h"
#include "kestrel/capture/display.h"
#include "kestrel/wayland/pipewire_capturer.h"
#include "kestrel/wayland/portal.h"
#include "wyq_common/error.h"

namespace kestrel::wayland::pipewire {

// The size the capture last read from a stream, shared with the server's session code.
using ResolutionCell = channel::Slot<std::optional<std::pair<uint64_t, uint64_t>>>;

struct ScreenCastSession {
  std::shared_ptr<PortalConnection> connection;  // keeps the portal session open
  int pipewire_fd = -1;                          // owned
  std::vector<PortalStream> streams;             // parallel to the display list
  std::string session_handle;
  bool persist_supported = false;
  std::shared_ptr<ResolutionCell> resolution = std::make_shared<ResolutionCell>();

  ScreenCastSession() = default;
  explicit ScreenCastSession(PortalCaptureSession&& portal);
  ~ScreenCastSession();
  ScreenCastSession(ScreenCastSession&&) noexcept;
  ScreenCastSession& operator=(ScreenCastSession&&) noexcept;
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // A new descriptor of the session's PipeWire remote, owned by the caller.
  wyq_common::Result<int> duplicate_fd() const;
};

using ScreenCastSessionSlot = channel::Slot<std::optional<ScreenCastSession>>;
ScreenCastSessionSlot& SCREENCAST_SESSION();

// Empties the slot: the connection reference is released and the descriptor closed.
void clear_session();

// The handle source of PipeWire capturers: a copy of the slot's descriptor and
// connection; "Duplicating file descriptor failed" when there is no session or
// the copy fails.
wyq_common::Result<StreamHandles> handles_from_session(const common::PipeWireDisplay& display);

// The Wayland branch of the display enumeration: the cached session's streams as
// displays, opening the session first when there is none. Each stream's real size
// is read from a short test pull (300 ms); the reported size stands in when the
// pull gives none.
struct EnumerationHooks {
  std::function<wyq_common::Result<PortalCaptureSession>()> request;  // request_screen_cast(false)
  // Given the stream and a descriptor it takes over.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>(const PortalStream&, int fd)> read_resolution;
};
common::IoResult<std::vector<common::Display>> enumerate_session_displays(const EnumerationHooks& hooks = {});
// Makes `enumerate_displays` take the branch above on Wayland.
void install_wayland_enumeration();

}  // namespace kestrel::wayland::pipewire

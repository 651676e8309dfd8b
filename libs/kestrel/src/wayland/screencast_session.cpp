/*
 * Holds one portal screen-cast session in a process-wide slot and serves displays and stream
 * handles from it. Enumeration opens the session when the slot is empty, then turns its streams
 * into displays and probes each for its real resolution. Captures later take a duplicated
 * descriptor and a share of the bus connection from the same slot, until clear_session empties it.
 * Access to the session goes through the slot's with(), so these steps do not interleave.
 */
#include "kestrel/wayland/screencast_session.h"

#include <fcntl.h>
#include <unistd.h>

#include "kestrel/capture/wayland.h"
#include "kestrel/wayland/pipewire_stream.h"

namespace kestrel::wayland::pipewire {

// The descriptor is released by the portal object, so this session's destructor closes it. The
// connection goes into shared ownership because stream handles hold on to it too.
ScreenCastSession::ScreenCastSession(PortalCaptureSession&& portal)
    : connection(std::make_shared<PortalConnection>(std::move(portal.connection))),
      pipewire_fd(portal.release_pipewire_fd()),
      streams(std::move(portal.streams)),
      session_handle(std::move(portal.session_handle)),
      persist_supported(portal.persist_supported) {}

ScreenCastSession::~ScreenCastSession() {
  if (pipewire_fd >= 0) ::close(pipewire_fd);
}

// Leaving -1 behind keeps the moved-from destructor from closing the descriptor that now belongs
// here.
ScreenCastSession::ScreenCastSession(ScreenCastSession&& o) noexcept
    : connection(std::move(o.connection)),
      pipewire_fd(std::exchange(o.pipewire_fd, -1)),
      streams(std::move(o.streams)),
      session_handle(std::move(o.session_handle)),
      persist_supported(o.persist_supported),
      resolution(std::move(o.resolution)) {}

ScreenCastSession& ScreenCastSession::operator=(ScreenCastSession&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before it is overwritten; the self-assignment check above keeps
    // this from closing the one about to be kept.
    if (pipewire_fd >= 0) ::close(pipewire_fd);
    connection = std::move(o.connection);
    pipewire_fd = std::exchange(o.pipewire_fd, -1);
    streams = std::move(o.streams);
    session_handle = std::move(o.session_handle);
    persist_supported = o.persist_supported;
    resolution = std::move(o.resolution);
  }
  return *this;
}

wyq_common::Result<int> ScreenCastSession::duplicate_fd() const {
  // The caller owns the duplicate and must close it. A negative descriptor skips fcntl and ends in
  // the same error as a failed call.
  int fd = pipewire_fd < 0 ? -1 : ::fcntl(pipewire_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return wyq_common::make_error("Duplicating file descriptor failed");
  return fd;
}

ScreenCastSessionSlot& SCREENCAST_SESSION() {
  static auto* slot = new ScreenCastSessionSlot;  // outlives every capture thread
  return *slot;
}

void clear_session() {
  std::optional<ScreenCastSession> old;
  {
    SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& session) { old.swap(session); });
  }
  // Closed outside the lock: closing the bus connection may take a while.
}

wyq_common::Result<StreamHandles> handles_from_session(const common::PipeWireDisplay&) {
  return SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& session) -> wyq_common::Result<StreamHandles> {
    if (!session) return wyq_common::make_error("Duplicating file descriptor failed");
    auto fd = session->duplicate_fd();
    if (!fd) return std::unexpected(fd.error());
    return StreamHandles{.fd = *fd, .connection = session->connection};
  });
}

namespace {

// Takes over fd: it is closed here when GStreamer is unavailable, otherwise handed to the pipeline
// source.
std::optional<std::pair<uint64_t, uint64_t>> test_pull_resolution(const PortalStream& stream, int fd) {
  if (!ensure_gstreamer()) {
    ::close(fd);
    return std::nullopt;
  }
  auto pipeline = PipeWireStream::create(StreamSource{stream.path, fd});
  if (!pipeline) return std::nullopt;
  auto size = (*pipeline)->read_resolution(300);
  if (!size) return std::nullopt;
  return *size;
}

}  // namespace

common::IoResult<std::vector<common::Display>> enumerate_session_displays(const EnumerationHooks& hooks) {
  using Listed = common::IoResult<std::vector<common::Display>>;
  return SCREENCAST_SESSION().with([&](std::optional<ScreenCastSession>& slot) -> Listed {
    if (!slot) {
      auto opened = hooks.request ? hooks.request() : request_screen_cast(false);
      if (!opened) return std::unexpected(common::wayland::map_error(opened.error().message));
      // Stored for reuse, so later enumerations do not ask the portal again. A failed request
      // leaves the slot empty and the next call retries.
      slot.emplace(std::move(*opened));
    }
    ScreenCastSession& session = *slot;
    std::vector<common::Display> displays;
    for (const auto& s : session.streams) {
      auto fd = session.duplicate_fd();
      if (!fd) return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::Other, fd.error().message});
      common::PipeWireDisplay d;
      d.width = static_cast<uint64_t>(s.size.width);
      d.height = static_cast<uint64_t>(s.size.height);
      d.path = s.path;
      d.source_type = s.source_type;
      d.x = s.position.x;
      d.y = s.position.y;
      auto read = hooks.read_resolution ? hooks.read_resolution(s, *fd) : test_pull_resolution(s, *fd);
      d.resolution_read = read.has_value();
      // Without a reading the portal's size stands in: a 1920x1080 stream then reports 1920x1080
      // with resolution_read false.
      d.res_width = read ? read->first : d.width;
      d.res_height = read ? read->second : d.height;
      session.resolution->set(std::pair(d.res_width, d.res_height));
      displays.emplace_back(d);
    }
    return displays;
  });
}

void install_wayland_enumeration() {
  common::set_wayland_enumerator([] { return enumerate_session_displays(); });
}

}  // namespace kestrel::wayland::pipewire

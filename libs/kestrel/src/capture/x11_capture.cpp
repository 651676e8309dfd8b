#include "capture/x11_capture.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include "capture/x11.h"
#include "kestrel/x11/shm.h"

namespace kestrel::common {

namespace {

using wyq_common::IoError;
using wyq_common::IoErrorKind;

std::unexpected<IoError> fail(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError{kind, std::move(text)});
}

std::unexpected<IoError> os_fail(const char* call) {
  const int err = errno;
  return fail(IoErrorKind::Other, fmt::format("{} failed: {} (os error {})", call, std::strerror(err), err));
}

struct FreeC {
  void operator()(void* p) const { std::free(p); }
};

// How the server lays out a Z-pixmap row of the root window's depth.
struct RowLayout {
  PixelFormat format;
  size_t stride;
};

IoResult<RowLayout> row_layout(const XcbConnection& connection, xcb_window_t root, size_t width) {
  xcb_connection_t* c = connection.get();
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_geometry_reply_t, FreeC> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, root), &error));
  if (!geometry) {
    const int code = error ? error->error_code : 0;
    std::free(error);
    return fail(IoErrorKind::Other, fmt::format("cannot read the geometry of root window {:#x} (X error {})", root, code));
  }
  const uint8_t depth = geometry->depth;
  if (depth != 16 && depth != 24 && depth != 32)
    return fail(IoErrorKind::InvalidData, fmt::format("screen depth {} is not supported (only 16, 24 and 32)", depth));
  const unsigned want_bpp = depth == 16 ? 16 : 32;
  for (auto it = xcb_setup_pixmap_formats_iterator(connection.setup()); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth != depth) continue;
    if (it.data->bits_per_pixel != want_bpp || it.data->scanline_pad < 8 || it.data->scanline_pad % 8 != 0)
      break;
    // Rows are padded to the server's scanline unit (odd widths at 16 bits).
    const size_t pad = it.data->scanline_pad / 8;
    const size_t row = width * (want_bpp / 8);
    return RowLayout{depth == 16 ? PixelFormat::RGB565LE : PixelFormat::BGRA, (row + pad - 1) / pad * pad};
  }
  return fail(IoErrorKind::InvalidData, fmt::format("screen depth {} has no {}-bit pixel layout", depth, want_bpp));
}

// Tells whether the root window was drawn on since the last look, so a still
// screen costs no grab and no comparison. It has an X connection of its own: its
// events are read by nobody else, whatever other capturers share the grab
// connection.
class DamageWatch {
 public:
  static std::unique_ptr<DamageWatch> open() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return nullptr;
    }
    auto watch = std::unique_ptr<DamageWatch>(new DamageWatch(c));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) return nullptr;
    std::unique_ptr<xcb_damage_query_version_reply_t, FreeC> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!version) return nullptr;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return nullptr;
    watch->event_base_ = ext->first_event;
    watch->damage_ = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_damage_create_checked(c, watch->damage_, it.data->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (error) {
      std::free(error);
      return nullptr;
    }
    return watch;
  }
  ~DamageWatch() { xcb_disconnect(connection_); }

  // True when something was drawn since the last take (or the watch broke: then
  // every frame is grabbed, as without it). Re-arms the report before the caller
  // grabs, so a change during the grab is reported again.
  bool take_damage() {
    bool damaged = broken_;
    if (pending_) {
      damaged = damaged || (pending_->response_type & 0x7f) == event_base_ + XCB_DAMAGE_NOTIFY;
      pending_.reset();
    }
    // One round trip: every drawing the server did before it has reported.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == event_base_ + XCB_DAMAGE_NOTIFY) damaged = true;
      std::free(event);
    }
    if (xcb_connection_has_error(connection_)) broken_ = damaged = true;
    if (damaged && !broken_) {
      // A round trip, not a flush: the server takes requests of other connections in
      // any order, so a drawing between the grab and a late subtract would be wiped
      // unreported.
      xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
      std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    return damaged;
  }

  // Waits until the server has reported a drawing, or `timeout`. The events stay
  // queued for the next `take_damage`.
  bool wait(std::chrono::nanoseconds timeout) {
    if (broken_) return false;
    if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(connection_)) {
      pending_.reset(queued);
      return true;
    }
    if (pending_) return true;
    pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
    if (::ppoll(&p, 1, &limit, nullptr) <= 0) return false;
    // Reading here keeps the event for take_damage, which reads the queue first.
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) pending_.reset(event);
    return pending_ != nullptr || xcb_connection_has_error(connection_);
  }

 private:
  explicit DamageWatch(xcb_connection_t* c) : connection_(c) {}
  xcb_connection_t* connection_;
  xcb_damage_damage_t damage_ = 0;
  uint8_t event_base_ = 0;
  bool broken_ = false;
  std::unique_ptr<xcb_generic_event_t, FreeC> pending_;  // read while waiting, not yet taken
};

class X11Capturer final : public Capturer {
 public:
  X11Capturer(X11Display display, size_t stride, size_t size, const uint8_t* address, uint32_t segment)
      : display_(std::move(display)),
        damage_(DamageWatch::open()),
        stride_(stride),
        size_(size),
        address_(address),
        segment_(segment) {}

  ~X11Capturer() override {
    xcb_connection_t* c = display_.connection->get();
    xcb_shm_detach(c, segment_);
    xcb_flush(c);
    ::shmdt(address_);
    // The segment was marked for removal at creation; the last detach frees it.
  }

  IoResult<Frame> frame(std::chrono::nanoseconds /*timeout*/) override {
    // Nothing drawn since the last picture: it is still the picture.
    if (damage_ && have_picture_ && !damage_->take_damage())
      return fail(IoErrorKind::WouldBlock, "the picture did not change");
    // The grab goes into the half that does not hold the last picture, so that the
    // two compare without a copy of the screen.
    const size_t spare = have_picture_ ? 1 - current_ : current_;
    xcb_connection_t* c = display_.connection->get();
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_shm_get_image_reply_t, FreeC> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, display_.root, display_.x, display_.y, display_.width, display_.height, 0xFFFFFFFFu,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, static_cast<uint32_t>(spare * size_)),
        &error));
    if (!reply) {
      // A refused grab leaves the segment as it was: report it, never the old picture.
      if (error) {
        const int code = error->error_code;
        std::free(error);
        return fail(IoErrorKind::Other, fmt::format("the X server refused the screen grab (X error {})", code));
      }
      return fail(IoErrorKind::BrokenPipe,
                  fmt::format("the X connection failed during the screen grab (xcb error {})", xcb_connection_has_error(c)));
    }
    const std::span<const uint8_t> data(address_ + spare * size_, size_);
    if (have_picture_ && std::memcmp(data.data(), address_ + current_ * size_, size_) == 0)
      return fail(IoErrorKind::WouldBlock, "the picture did not change");
    current_ = spare;
    have_picture_ = true;
    return Frame{data, display_.width, display_.height, std::span<const size_t>(&stride_, 1), display_.pixel_format};
  }

  bool waits_for_change() const override { return damage_ != nullptr; }
  bool wait_for_change(std::chrono::nanoseconds timeout) override { return damage_ && damage_->wait(timeout); }

  // The X server faults in the pages of each half at its first grab into it, several
  // times the cost of a later grab.
  void warm_up() override {
    xcb_connection_t* c = display_.connection->get();
    for (size_t half = 0; half < 2; ++half) {
      // A refusal here is met again, and reported, by the next `frame`.
      xcb_generic_error_t* error = nullptr;
      std::free(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, display_.root, display_.x, display_.y, display_.width, display_.height, 0xFFFFFFFFu,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, static_cast<uint32_t>(half * size_)),
          &error));
      std::free(error);
    }
    have_picture_ = false;
  }

 private:
  X11Display display_;
  std::unique_ptr<DamageWatch> damage_;  // absent without the DAMAGE extension
  size_t stride_;
  size_t size_;         // of one picture; the segment holds two
  size_t current_ = 0;  // the half with the last picture
  bool have_picture_ = false;
  const uint8_t* address_;
  uint32_t segment_;
};

}  // namespace

IoResult<std::unique_ptr<Capturer>> create_x11_capturer(X11Display display) {
  if (!display.connection) return fail(IoErrorKind::InvalidInput, "the display has no X connection");
  if (display.width == 0 || display.height == 0)
    return fail(IoErrorKind::InvalidInput,
                fmt::format("display {:?} has size {}x{}", display.name, display.width, display.height));
  const XcbConnection& connection = *display.connection;
  xcb_connection_t* c = connection.get();
  if (auto shm = x11::shm_available(connection); !shm)
    return fail(IoErrorKind::Other,
                fmt::format("the X server does not offer MIT-SHM ({})", x11::x11_error_name(shm.error())));

  auto layout = row_layout(connection, display.root, display.width);
  if (!layout) return std::unexpected(layout.error());
  display.pixel_format = layout->format;
  const size_t size = layout->stride * size_t{display.height};

  const int shm_id = ::shmget(IPC_PRIVATE, 2 * size, IPC_CREAT | 0600);
  if (shm_id < 0) return os_fail("shmget");
  void* address = ::shmat(shm_id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    auto err = os_fail("shmat");
    ::shmctl(shm_id, IPC_RMID, nullptr);
    return err;
  }
  const uint32_t segment = xcb_generate_id(c);
  // Checked, so the server holds its own attachment before the segment is marked
  // for removal; then no segment outlives both processes.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(shm_id), 0));
  ::shmctl(shm_id, IPC_RMID, nullptr);
  if (error || xcb_connection_has_error(c)) {
    const int code = error ? error->error_code : 0;
    std::free(error);
    ::shmdt(address);
    return fail(IoErrorKind::Other, fmt::format("the X server could not attach the capture segment (X error {})", code));
  }
  return std::make_unique<X11Capturer>(std::move(display), layout->stride, size,
                                       static_cast<const uint8_t*>(address), segment);
}

}  // namespace kestrel::common

/*
 * Implements the overlay's window, surface, context and event loop on Xlib, with an eventfd
 * through which another thread can wake the loop. A round of run takes X events first, then posted
 * user events, then redraw requests, then AboutToWait, and sleeps in ppoll only when no further
 * round is due. The loop, context, windows and surfaces share one Connection, which carries the
 * redraw set and the compositor state. X errors arrive later than the calls that caused them, so
 * steps that must know their outcome end with Connection::sync.
 */
#include "whiteboard/linux/x11_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include <fmt/format.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
// clang-format on

namespace whiteboard::linux {

namespace {

// Xlib's default error handler ends the process; the overlay reports instead.
std::atomic<int> last_x_error{0};
// Only notes the code, because an error handler must not send requests of its own; sync turns it
// into text. Of several errors the last one remains.
int note_x_error(::Display*, XErrorEvent* e) {
  last_x_error.store(e->error_code);
  return 0;
}
// Xlib gives up the process when the server goes; end it at once, without running
// exit handlers under the IPC thread's feet.
int x_connection_lost(::Display*) { std::_Exit(1); }

// The display connection, shared by the loop, its windows and their surfaces: the
// loop may be dropped before the windows, and the last holder closes it.
struct Connection {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  int screen = 0;
  // The selection a compositing manager owns while it runs; whether it has an owner decides
  // `compositor`.
  Atom cm_owner_atom = 0;
  int xfixes_event_base = 0;
  bool shm = false;
  bool compositor = false;
  // Ids of windows waiting for a frame. Being a set, it merges repeated requests of a round into
  // one frame.
  std::set<uint64_t> redraws;
  ~Connection() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  // Sends what is queued and returns the error the server reported meanwhile.
  wyq_common::Result<void> sync() {
    // Forgets errors already noted. Requests still under way count in this call, including those
    // made by code that did not sync.
    last_x_error.store(0);
    // False keeps the queued events; True would throw them away.
    XSync(dpy, False);
    if (int code = last_x_error.exchange(0); code != 0) {
      char text[128] = {};
      XGetErrorText(dpy, code, text, sizeof text);
      return wyq_common::make_error(fmt::format("X error {} ({})", code, text));
    }
    return {};
  }
  Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }
};

void set_atom_list(Connection& c, ::Window w, const char* property, const std::vector<const char*>& names) {
  std::vector<Atom> atoms;
  for (const char* n : names) atoms.push_back(c.atom(n));
  // For format 32 Xlib expects an array of longs, which is what Atom is, so the vector can be
  // passed as it lies in memory.
  XChangeProperty(c.dpy, w, c.atom(property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

// An empty list makes an empty region and hides the whole window. That differs from passing region
// 0 to the shape call, as present does, which removes the shape and shows the full rectangle.
void set_bounding_shape(Connection& c, ::Window w, const std::vector<XRectangle>& rects) {
  XserverRegion region =
      XFixesCreateRegion(c.dpy, const_cast<XRectangle*>(rects.data()), static_cast<int>(rects.size()));
  if (region == 0) return;
  XFixesSetWindowShapeRegion(c.dpy, w, ShapeBounding, 0, 0, region);
  XFixesDestroyRegion(c.dpy, region);
}

class X11Window final : public Window {
 public:
  X11Window(std::shared_ptr<Connection> c, ::Window xid, Visual* visual, Colormap colormap, uint32_t width,
            uint32_t height)
      : c_(std::move(c)), xid_(xid), visual_(visual), colormap_(colormap), width_(width), height_(height) {}
  ~X11Window() override {
    // Without this the loop could ask for a redraw of a window that is gone.
    c_->redraws.erase(xid_);
    XDestroyWindow(c_->dpy, xid_);
    XFreeColormap(c_->dpy, colormap_);
    // Sends the requests now, since the loop that would flush them may already have ended.
    XFlush(c_->dpy);
  }
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  uint64_t id() const override { return xid_; }
  std::pair<uint32_t, uint32_t> inner_size() const override { return {width_, height_}; }
  // Only notes the id; painting happens when run reaches its redraw step.
  void request_redraw() override { c_->redraws.insert(xid_); }
  ClickThrough set_click_through() override {
    XserverRegion region = XFixesCreateRegion(c_->dpy, nullptr, 0);
    if (region == 0) return ClickThrough::NullRegion;
    XFixesSetWindowShapeRegion(c_->dpy, xid_, ShapeInput, 0, 0, region);
    XFixesDestroyRegion(c_->dpy, region);
    return ClickThrough::Done;
  }
  // Called by run on ConfigureNotify. The new size takes effect in the next redraw, which reads
  // inner_size and resizes the surface to it.
  void resized(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
  }
  ::Window xid() const { return xid_; }
  Visual* visual() const { return visual_; }

 private:
  std::shared_ptr<Connection> c_;
  ::Window xid_;
  Visual* visual_;
  Colormap colormap_;
  uint32_t width_, height_;
};

// Holds one client-side image that is drawn into and then copied to the window. The image lives in
// shared memory when the server offers the extension, else in plain heap memory.
class X11Surface final : public Surface {
 public:
  // The graphics context is made through the member c_, as the parameter has been moved from by
  // then. This relies on c_ being declared before gc_.
  X11Surface(std::shared_ptr<Connection> c, ::Window xid, Visual* visual)
      : c_(std::move(c)), xid_(xid), visual_(visual), gc_(XCreateGC(c_->dpy, xid, 0, nullptr)) {}
  ~X11Surface() override {
    release();
    XFreeGC(c_->dpy, gc_);
  }
  X11Surface(const X11Surface&) = delete;
  X11Surface& operator=(const X11Surface&) = delete;

  Blending blending() const override { return c_->compositor ? Blending::Alpha : Blending::Opaque; }

  // An unchanged size keeps the image and its pixels; redraw depends on that when it clears only
  // the boxes of the last frame. A new size starts with a new image.
  wyq_common::Result<void> resize(uint32_t width, uint32_t height) override {
    if (width == 0 || height == 0) return wyq_common::make_error("zero size");
    if (image_ != nullptr && width == width_ && height == height_) return {};
    release();
    auto made = c_->shm ? make_shared_image(width, height) : make_plain_image(width, height);
    if (!made) {
      // A failed attempt can leave a half-made image behind, for example one without a segment;
      // release clears it so that image_ is null again.
      release();
      return made;
    }
    // buffer promises rows without gaps, so a padded layout is refused. A width of 1920 has to
    // give exactly 7680 bytes per line.
    if (image_->bytes_per_line != static_cast<int>(width * 4) || image_->bits_per_pixel != 32) {
      release();
      return wyq_common::make_error("the server's 32-bit image rows are padded");
    }
    width_ = width;
    height_ = height;
    return {};
  }

  wyq_common::Result<std::span<uint32_t>> buffer() override {
    if (image_ == nullptr) return wyq_common::make_error("no buffer before the first resize");
    return std::span<uint32_t>(reinterpret_cast<uint32_t*>(image_->data), static_cast<size_t>(width_) * height_);
  }

  wyq_common::Result<void> present(const DrawnBoxes& drawn) override {
    if (image_ == nullptr) return wyq_common::make_error("no buffer before the first resize");
    // The shape first: pixels put outside the old shape are lost, and what the new
    // shape uncovers shows the window's black background until the next frame.
    if (!c_->compositor) {
      shape_to_pixels(drawn);
    } else if (shaped_) {
      // Region 0 removes the shape left from the time without a compositor. The flag limits this
      // to one request instead of one per frame.
      XFixesSetWindowShapeRegion(c_->dpy, xid_, ShapeBounding, 0, 0, 0);
      shaped_ = false;
    }
    if (c_->shm) {
      XShmPutImage(c_->dpy, xid_, gc_, image_, 0, 0, 0, 0, width_, height_, False);
    } else {
      XPutImage(c_->dpy, xid_, gc_, image_, 0, 0, 0, 0, width_, height_);
    }
    // The server has copied the frame once this returns: the next one may be drawn.
    return c_->sync();
  }

 private:
  // The image is created without data first, because its bytes_per_line sets the size of the
  // segment. The segment is then attached to this process and after that to the server.
  wyq_common::Result<void> make_shared_image(uint32_t width, uint32_t height) {
    image_ = XShmCreateImage(c_->dpy, visual_, 32, ZPixmap, nullptr, &shm_, width, height);
    if (image_ == nullptr) return wyq_common::make_error("XShmCreateImage failed");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return wyq_common::make_error(fmt::format("shmget: {}", std::strerror(errno)));
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmid = -1;
      return wyq_common::make_error(fmt::format("shmat: {}", std::strerror(errno)));
    }
    shm_.shmaddr = image_->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    XShmAttach(c_->dpy, &shm_);
    // XShmAttach is only queued. Waiting here makes sure the server has dealt with it before the
    // segment is marked for removal, and brings back a refusal as an error.
    auto synced = c_->sync();
    // Removed at once: the segment goes away with the last attachment, also on a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!synced) return synced;
    attached_ = true;
    return {};
  }

  wyq_common::Result<void> make_plain_image(uint32_t width, uint32_t height) {
    // Zeroed memory makes a new image fully transparent. Once XCreateImage succeeds the image owns
    // the block and XDestroyImage frees it; until then it is freed here.
    auto* data = static_cast<char*>(std::calloc(static_cast<size_t>(width) * height, 4));
    if (data == nullptr) return wyq_common::make_error("out of memory");
    image_ = XCreateImage(c_->dpy, visual_, 32, ZPixmap, 0, data, width, height, 32, 0);
    if (image_ == nullptr) {
      std::free(data);
      return wyq_common::make_error("XCreateImage failed");
    }
    return {};
  }

  // Can be called at any stage, since a null image_ means there is nothing to free. For a shared
  // image the server detaches first and XSync waits for that; then the local mapping goes and the
  // image drops its address. The final resets let the next resize start afresh.
  void release() {
    if (image_ == nullptr) return;
    if (shm_.shmaddr != nullptr) {
      if (attached_) XShmDetach(c_->dpy, &shm_);
      XSync(c_->dpy, False);
      shmdt(shm_.shmaddr);
      image_->data = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
    shm_ = {};
    attached_ = false;
  }

  // Runs of pixels with alpha above 0, looked for only inside the drawn boxes; a run
  // that repeats the one above it extends that rectangle downwards.
  void shape_to_pixels(const DrawnBoxes& drawn) {
    rects_.clear();
    // With no boxes the row loop does not run and the empty list hides the window.
    int32_t top = INT32_MAX, bottom = 0;
    for (const auto& b : drawn) {
      top = std::min(top, b.y0);
      bottom = std::max(bottom, b.y1);
    }
    const auto* px = reinterpret_cast<const uint32_t*>(image_->data);
    std::vector<std::pair<int32_t, int32_t>> spans;
    std::vector<size_t> above, here;  // indexes into rects_ of the runs of the row above and this one
    for (int32_t y = top; y < bottom; ++y) {
      spans.clear();
      for (const auto& b : drawn) {
        if (y >= b.y0 && y < b.y1) spans.emplace_back(b.x0, b.x1);
      }
      // Sorted by left edge, so that x only moves to the right across boxes that overlap.
      std::sort(spans.begin(), spans.end());
      here.clear();
      const uint32_t* row = px + static_cast<size_t>(y) * width_;
      int32_t x = 0;
      for (const auto& [from, to] : spans) {
        // Skips columns an earlier box has covered. With boxes 10 to 30 and 20 to 40 the second
        // scan starts at 30; if all those pixels are drawn, add_run joins the two runs into 10 to
        // 40.
        x = std::max(x, from);
        while (x < to) {
          while (x < to && (row[x] >> 24) == 0) ++x;
          const int32_t start = x;
          while (x < to && (row[x] >> 24) != 0) ++x;
          // A box that ends in clear pixels leaves x equal to start, which is no run.
          if (x > start) add_run(start, x, y, above, here);
        }
      }
      // This row's runs become the row above for the next one. A row without runs leaves that list
      // empty, so rectangles do not grow across a gap.
      std::swap(above, here);
    }
    set_bounding_shape(*c_, xid_, rects_);
    shaped_ = true;
  }

  // A run of 10 to 20 in row 5 starts a rectangle of height 1. The same run in row 6 matches its
  // edges, and 5 + 1 = 6, so the height becomes 2. A run of 10 to 21 in row 7 fits no rectangle
  // and starts a new one.
  void add_run(int32_t start, int32_t end, int32_t y, const std::vector<size_t>& above, std::vector<size_t>& here) {
    for (size_t i : above) {
      XRectangle& r = rects_[i];
      if (r.x == start && r.x + r.width == end && r.y + r.height == y) {
        ++r.height;
        here.push_back(i);
        return;
      }
    }
    // A run that touches the previous one in this row (boxes side by side) joins it.
    if (!here.empty()) {
      XRectangle& last = rects_[here.back()];
      // Only a rectangle begun in this row may widen. One that reaches up into earlier rows would
      // otherwise take in pixels there that were not drawn.
      if (last.y == y && last.height == 1 && last.x + last.width == start) {
        last.width = static_cast<unsigned short>(end - last.x);
        return;
      }
    }
    here.push_back(rects_.size());
    rects_.push_back({static_cast<short>(start), static_cast<short>(y), static_cast<unsigned short>(end - start), 1});
  }

  std::shared_ptr<Connection> c_;
  ::Window xid_;
  Visual* visual_;
  GC gc_;
  XImage* image_ = nullptr;
  // A non-null shmaddr marks the image as shared; release zeroes the whole record.
  XShmSegmentInfo shm_{};
  // Set once the server has confirmed the segment, so release sends a detach only for a segment
  // the server holds.
  bool attached_ = false;
  bool shaped_ = false;
  uint32_t width_ = 0, height_ = 0;
  // Kept between frames so that its memory is reused.
  std::vector<XRectangle> rects_;
};

class X11Context final : public Context {
 public:
  explicit X11Context(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  wyq_common::Result<std::unique_ptr<Surface>> make_surface(const std::shared_ptr<Window>& window) override {
    // Refuses a null window and one of another implementation, as both give a null pointer here.
    auto* w = dynamic_cast<X11Window*>(window.get());
    if (w == nullptr) return wyq_common::make_error("not a window of this display");
    // The surface stores just the window's id, so the window must outlive it. OverlayWindow
    // declares the window before the surface and therefore destroys the surface first.
    return std::make_unique<X11Surface>(c_, w->xid(), w->visual());
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

// Shared by the loop and its proxies. The eventfd is closed with the last holder, so a proxy that
// outlives the loop does not write to a closed descriptor. The mutex guards queue and ended.
struct X11LoopProxy::Mailbox {
  std::mutex mu;
  std::deque<EventPair> queue;
  bool ended = false;
  int wake_fd = -1;
  ~Mailbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// Called from other threads. The event is queued before the wake-up is written, so a woken loop
// finds it. The write comes after unlocking, so the loop need not wait for the mutex. False means
// that the loop has ended and the event was dropped.
bool X11LoopProxy::post(EventPair pair) {
  {
    std::lock_guard lock(mailbox_->mu);
    if (mailbox_->ended) return false;
    mailbox_->queue.push_back(std::move(pair));
  }
  const uint64_t one = 1;
  // A full counter still wakes the loop; nothing is lost.
  (void)!::write(mailbox_->wake_fd, &one, sizeof one);
  return true;
}

struct X11Loop::State {
  std::shared_ptr<Connection> c;
  std::shared_ptr<X11LoopProxy::Mailbox> mailbox;
  // Weak, because the application owns the windows; entries whose window is gone are passed over.
  std::vector<std::weak_ptr<X11Window>> windows;
  std::optional<int> exit_code;
  std::optional<MonoTime> wake;
};

X11Loop::X11Loop(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Covers a loop that ended without an exit code, where run has not set the flag itself.
X11Loop::~X11Loop() {
  std::lock_guard lock(state_->mailbox->mu);
  state_->mailbox->ended = true;
}

wyq_common::Result<std::unique_ptr<X11Loop>> X11Loop::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return wyq_common::make_error("DISPLAY is not set");
  auto c = std::make_shared<Connection>();
  c->dpy = XOpenDisplay(name);
  if (c->dpy == nullptr) return wyq_common::make_error(fmt::format("cannot open display {}", name));
  // Both handlers apply to the whole process, not just to this connection.
  XSetErrorHandler(note_x_error);
  XSetIOErrorHandler(x_connection_lost);
  c->screen = DefaultScreen(c->dpy);
  c->root = RootWindow(c->dpy, c->screen);
  int fixes_error = 0;
  if (!XFixesQueryExtension(c->dpy, &c->xfixes_event_base, &fixes_error)) {
    return wyq_common::make_error("the X server has no XFIXES extension");
  }
  c->shm = XShmQueryExtension(c->dpy) == True;
  c->cm_owner_atom = c->atom(fmt::format("_NET_WM_CM_S{}", c->screen).c_str());
  // Selected before the owner is asked for: a compositor that starts between the two calls then
  // still shows up as an event.
  XFixesSelectSelectionInput(c->dpy, c->root, c->cm_owner_atom,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  c->compositor = XGetSelectionOwner(c->dpy, c->cm_owner_atom) != 0;
  auto state = std::make_unique<State>();
  state->c = std::move(c);
  state->mailbox = std::make_shared<X11LoopProxy::Mailbox>();
  // Non-blocking, so neither a write to a full counter nor a read of an empty one can stall its
  // thread.
  state->mailbox->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->mailbox->wake_fd < 0) return wyq_common::make_error(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<X11Loop>(new X11Loop(std::move(state)));
}

std::shared_ptr<LoopProxy> X11Loop::proxy() const { return std::make_shared<X11LoopProxy>(state_->mailbox); }

wyq_common::Result<std::unique_ptr<Context>> X11Loop::make_context() { return std::make_unique<X11Context>(state_->c); }

wyq_common::Result<std::shared_ptr<Window>> X11Loop::create_window(const WindowAttributes& a) {
  Connection& c = *state_->c;
  // X carries window sizes in 16 bits and refuses a zero size.
  if (a.width == 0 || a.height == 0 || a.width > 65535 || a.height > 65535) {
    return wyq_common::make_error(fmt::format("a window of {}x{} pixels cannot be made", a.width, a.height));
  }
  XVisualInfo vi{};
  if (!XMatchVisualInfo(c.dpy, c.screen, a.transparent ? 32 : 24, TrueColor, &vi)) {
    return wyq_common::make_error("no 32-bit visual with alpha");
  }
  // A window whose visual differs from its parent's needs a colormap for that visual and a border
  // pixel of its own, else the server answers with BadMatch.
  Colormap colormap = XCreateColormap(c.dpy, c.root, vi.visual, AllocNone);
  XSetWindowAttributes swa{};
  swa.colormap = colormap;
  swa.border_pixel = 0;
  swa.background_pixel = 0;
  swa.override_redirect = a.override_redirect ? True : False;
  // Expose events ask for a repaint; structure events tell run about a new size or the window's
  // end.
  swa.event_mask = ExposureMask | StructureNotifyMask;
  ::Window xid = XCreateWindow(c.dpy, c.root, a.x, a.y, a.width, a.height, 0, vi.depth, InputOutput, vi.visual,
                               CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask, &swa);
  // XCreateWindow returns an id even when the server refuses the window; only the round trip shows
  // it.
  if (auto made = c.sync(); !made) {
    XFreeColormap(c.dpy, colormap);
    return std::unexpected(made.error());
  }
  // From here the object owns the window and the colormap, so a later error return needs no
  // cleanup of its own.
  auto window = std::make_shared<X11Window>(state_->c, xid, vi.visual, colormap, a.width, a.height);
  XStoreName(c.dpy, xid, a.title.c_str());
  XChangeProperty(c.dpy, xid, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(a.title.data()), static_cast<int>(a.title.size()));
  if (!a.x11_window_type.empty()) set_atom_list(c, xid, "_NET_WM_WINDOW_TYPE", {a.x11_window_type.c_str()});
  if (a.always_on_top) set_atom_list(c, xid, "_NET_WM_STATE", {"_NET_WM_STATE_ABOVE"});
  if (a.blur) {
    // An empty region asks a compositor that blurs for the whole window.
    XChangeProperty(c.dpy, xid, c.atom("_KDE_NET_WM_BLUR_BEHIND_REGION"), XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
  }
  // Without a compositor the window shows only what it draws, from its first map on.
  if (!c.compositor) set_bounding_shape(c, xid, {});
  // Mapped after the properties and the shape are set, so they hold from the moment the window
  // appears.
  if (a.visible) XMapRaised(c.dpy, xid);
  if (auto shown = c.sync(); !shown) return std::unexpected(shown.error());
  state_->windows.push_back(window);
  return window;
}

void X11Loop::exit(int code) { state_->exit_code = code; }

void X11Loop::wake_at(MonoTime at) {
  if (!state_->wake || at < *state_->wake) state_->wake = at;
}

// Returns the code given to exit, or an error when waiting fails or the connection drops. The
// handler runs on this thread and may call back into the loop.
wyq_common::Result<int> X11Loop::run(const std::function<void(Notification&&, RunningLoop&)>& handler) {
  State& s = *state_;
  Connection& c = *s.c;
  auto each_window = [&](auto&& f) {
    for (auto& weak : s.windows) {
      if (auto w = weak.lock()) f(*w);
    }
  };
  handler(notice::Resumed{}, *this);
  for (;;) {
    while (XPending(c.dpy) > 0) {
      XEvent ev;
      XNextEvent(c.dpy, &ev);
      if (ev.type == c.xfixes_event_base + XFixesSelectionNotify) {
        // A compositor came or went: the next frames shape the windows, or stop to.
        c.compositor = XGetSelectionOwner(c.dpy, c.cm_owner_atom) != 0;
        each_window([](X11Window& w) { w.request_redraw(); });
      } else if (ev.type == Expose && ev.xexpose.count == 0) {
        // A count of 0 marks the last event of an Expose series, so a series asks for one frame.
        c.redraws.insert(ev.xexpose.window);
      } else if (ev.type == ConfigureNotify) {
        each_window([&](X11Window& w) {
          if (w.xid() == ev.xconfigure.window) w.resized(ev.xconfigure.width, ev.xconfigure.height);
        });
      } else if (ev.type == DestroyNotify) {
        handler(notice::CloseRequested{ev.xdestroywindow.window}, *this);
      }
    }
    std::deque<EventPair> posted;
    {
      std::lock_guard lock(s.mailbox->mu);
      // Takes the whole queue in one step, so the handlers run without the mutex and new events
      // can be posted meanwhile.
      posted.swap(s.mailbox->queue);
    }
    for (auto& pair : posted) handler(notice::User{std::move(pair)}, *this);
    // The set is emptied before painting: requests made by a handler in the meantime land in the
    // fresh set and belong to the next round.
    const std::set<uint64_t> redraws = std::exchange(c.redraws, {});
    for (uint64_t id : redraws) handler(notice::RedrawRequested{id}, *this);
    // Cleared just before AboutToWait, so the wait below follows the times asked for in that call.
    s.wake.reset();
    handler(notice::AboutToWait{}, *this);
    if (s.exit_code) {
      {
        std::lock_guard lock(s.mailbox->mu);
        // Posts are refused before the handler starts to take the application apart.
        s.mailbox->ended = true;
      }
      handler(notice::LoopExiting{}, *this);
      return *s.exit_code;
    }
    XFlush(c.dpy);
    // A sync during the handlers may already have moved events from the socket into Xlib's queue.
    // ppoll would not see those and could sleep on them, so the loop goes round again.
    if (!c.redraws.empty() || XEventsQueued(c.dpy, QueuedAlready) > 0) continue;
    timespec timeout{};
    // A null pointer means waiting without a time limit.
    timespec* wait = nullptr;
    if (s.wake) {
      // A time already past becomes a zero wait, as ppoll rejects negative values. A full frame
      // interval of 16,666,667 ns splits into 0 s and 16,666,667 ns.
      const auto left = std::max(std::chrono::nanoseconds(0), *s.wake - std::chrono::steady_clock::now());
      timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      wait = &timeout;
    }
    pollfd fds[2] = {{ConnectionNumber(c.dpy), POLLIN, 0}, {s.mailbox->wake_fd, POLLIN, 0}};
    // A signal merely starts another round; revents are still 0 from the initialiser in that case.
    if (::ppoll(fds, 2, wait, nullptr) < 0 && errno != EINTR) {
      return wyq_common::make_error(fmt::format("poll: {}", std::strerror(errno)));
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return wyq_common::make_error("the X connection was lost");
    // The read sets the counter back to 0; otherwise the descriptor would stay readable and ppoll
    // would return at once each time. Several posts share one wake-up, and a post made after the
    // queue was emptied leaves the counter above 0, so the wait ends immediately.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(s.mailbox->wake_fd, &count, sizeof count);
    }
  }
}

}  // namespace whiteboard::linux

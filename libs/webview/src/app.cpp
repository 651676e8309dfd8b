// The GTK and WebKit application.
//
// Threads: GTK state (windows, views, listener counts) belongs to the main loop
// thread. Other threads reach it only through MainQueue::post. The worker pool
// runs spawned bodies; its queue lock is a leaf. MainQueue's lock is a leaf.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "batch.h"
#include "gtk_internal.h"
#include "internal.h"

namespace webview::gtk {

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

void MainQueue::drain() {
  std::deque<std::function<void()>> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    scheduled_ = false;
  }
  for (auto& fn : items) fn();
}

namespace {

std::string js_value(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

void log_error(const std::string& text) { std::fprintf(stderr, "webview: %s\n", text.c_str()); }

// Whether the machine has a GPU render node. Without one WebKit composites in
// software: each put then waits a compositor frame (about 16 ms for one tile
// against under 1 ms drawn directly) and the UI process reads the frame back.
bool has_render_node() {
  static const bool found = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool any = false;
    while (const char* name = g_dir_read_name(dir))
      if (g_str_has_prefix(name, "renderD")) any = true;
    g_dir_close(dir);
    return any;
  }();
  return found;
}

class GtkApp;

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// A window's channel messages not yet handed to its page, in the order sent,
// copied straight into shared memory the page extension maps. Two arenas take
// turns: one is with the page while the other fills. They are sealed against
// shrinking only (the extension must never see its mapping cut short) and kept
// for the next batches, so a frame costs one copy and no fresh pages.
// Its lock is a leaf.
class Outbox {
 public:
  struct Block {
    int fd = -1;  // the arena's; the outbox keeps it
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<std::string> docs;
  };
  ~Outbox() {
    for (auto& a : arenas_) a.release();
  }
  struct Appended {
    bool taken = false;
    bool flush = false;  // the caller must post a flush
  };
  // Any thread. With `more`, the message waits for the sender's next one, which
  // comes at once: the page is not handed half of a batch.
  Appended append(uint64_t channel, const std::string& doc, batch::Kind kind, std::span<const uint8_t> payload,
                  bool more) {
    std::lock_guard lock(mutex_);
    Arena& a = arenas_[filling_];
    // Only the batch's own channel ends it; another's message sent meanwhile goes
    // with the batch.
    if (more) {
      batch_open_ = true;
      batch_channel_ = channel;
    } else if (channel == batch_channel_) {
      batch_open_ = false;
    }
    // A dropped message still ends its batch: what came before it goes out.
    const auto dropped = [&] { return Appended{false, !more && schedule(a)}; };
    const size_t total = batch::kHeader + payload.size() + batch::padding(a.size + batch::kHeader + payload.size());
    // Senders never wait for the page, so a stalled page must not take all memory:
    // beyond the cap bytes are dropped, and their sender resends a whole picture.
    if (kind == batch::Kind::Bytes && a.size + total > kBehind) {
      log_once("channel bytes were dropped: the page is more than 256 MiB behind");
      return dropped();
    }
    if (!a.reserve(a.size + total)) {
      log_once("a channel message was lost: no memory for it (" + std::string(std::strerror(errno)) + ")");
      return dropped();
    }
    uint32_t index = 0;
    while (index < docs_.size() && docs_[index] != doc) ++index;
    if (index == docs_.size()) docs_.push_back(doc);
    const auto head = batch::header(channel, index, kind, payload.size());
    uint8_t* to = a.map + a.size;
    std::memcpy(to, head.data(), head.size());
    if (!payload.empty()) std::memcpy(to + head.size(), payload.data(), payload.size());
    std::memset(to + head.size() + payload.size(), 0, total - head.size() - payload.size());
    a.size += total;
    return Appended{true, !more && schedule(a)};
  }
  // Main thread: the messages so far, unless a block is still with the page or a
  // batch is being written (its last message posts the flush: another message sent
  // meanwhile, or just before the batch began, goes with it).
  // The block stays valid until landed(), or the next take() when not sent.
  std::optional<Block> take(bool send) {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    Arena& a = arenas_[filling_];
    if (in_flight_ || a.size == 0 || batch_open_) return std::nullopt;
    in_flight_ = send;
    Block block{a.fd, a.map, a.size, std::exchange(docs_, {})};
    a.size = 0;
    filling_ ^= 1;
    return block;
  }
  // Main thread: the page has the block; true when the caller must post a flush.
  bool landed() {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    // A burst's outsized arena goes back.
    Arena& spare = arenas_[filling_ ^ 1];
    if (spare.capacity > kKeep) spare.release();
    // A batch still being written goes out with its last message.
    if (batch_open_) return false;
    return schedule(arenas_[filling_]);
  }

 private:
  static constexpr size_t kKeep = size_t(64) << 20;
  static constexpr size_t kBehind = size_t(256) << 20;
  struct Arena {
    int fd = -1;
    uint8_t* map = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    bool reserve(size_t need) {
      if (need <= capacity) return true;
      if (fd < 0) {
        fd = memfd_create("webview-batch", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return false;
        if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
          release();
          return false;
        }
      }
      size_t grown = std::max({need, capacity * 2, size_t(1) << 20});
      grown = (grown + 0xffff) & ~size_t(0xffff);
      if (ftruncate(fd, off_t(grown)) != 0) return false;
      void* p = map ? mremap(map, capacity, grown, MREMAP_MAYMOVE)
                    : mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) return false;
      map = static_cast<uint8_t*>(p);
      capacity = grown;
      return true;
    }
    void release() {
      if (map) munmap(map, capacity);
      if (fd >= 0) ::close(fd);
      *this = {};
    }
  };
  void log_once(const std::string& text) {
    if (logged_) return;
    logged_ = true;
    log_error(text);
  }
  std::mutex mutex_;
  Arena arenas_[2];
  int filling_ = 0;
  std::vector<std::string> docs_;
  bool scheduled_ = false;
  bool in_flight_ = false;
  bool batch_open_ = false;
  uint64_t batch_channel_ = 0;
  // Under the lock: true when `a` has messages and no flush is due or out yet.
  bool schedule(const Arena& a) {
    if (a.size == 0 || scheduled_ || in_flight_) return false;
    scheduled_ = true;
    return true;
  }
  bool logged_ = false;
};

class WindowImpl : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(GtkApp* app, std::shared_ptr<MainQueue> queue, std::string label)
      : app_(app), queue_(std::move(queue)), label_(std::move(label)) {}
  ~WindowImpl() override {
    if (doorbell_watch_) g_source_remove(doorbell_watch_);
    if (doorbell_ >= 0) ::close(doorbell_);
  }

  std::string label() const override { return label_; }
  std::optional<Monitor> current_monitor() override;
  void set_size(double width, double height) override {
    on_main([width, height](WindowImpl& w) {
      w.requested_ = {int(width), int(height)};
      gtk_window_resize(w.gtk_window(), int(width), int(height));
    });
  }
  void center() override {
    on_main([](WindowImpl& w) { w.center_now(); });
  }
  void set_icon(const Image& icon) override;
  void set_title(const std::string& title) override {
    on_main([title](WindowImpl& w) { gtk_window_set_title(w.gtk_window(), title.c_str()); });
  }
  void set_always_on_top(bool on) override {
    on_main([on](WindowImpl& w) { gtk_window_set_keep_above(w.gtk_window(), on); });
  }
  void show() override {
    on_main([](WindowImpl& w) {
      gtk_widget_show_all(w.window_);
      gtk_window_present(w.gtk_window());
    });
  }
  void hide() override {
    on_main([](WindowImpl& w) { gtk_widget_hide(w.window_); });
  }
  void unminimize() override {
    on_main([](WindowImpl& w) { gtk_window_deiconify(w.gtk_window()); });
  }
  void minimize() override {
    on_main([](WindowImpl& w) { gtk_window_iconify(w.gtk_window()); });
  }
  void set_focus() override {
    on_main([](WindowImpl& w) { gtk_window_present(w.gtk_window()); });
  }
  void request_attention() override {
    on_main([](WindowImpl& w) { gtk_window_set_urgency_hint(w.gtk_window(), TRUE); });
  }
  void close() override {
    on_main([](WindowImpl& w) { gtk_widget_destroy(w.window_); });
  }
  bool is_visible() const override { return visible_.load(); }
  void show_cover(const Image& picture, uint32_t top) override;
  void drop_cover() override {
    on_main([](WindowImpl& w) { w.drop_cover_now(); });
  }

  // Main thread from here on.
  GtkWindow* gtk_window() { return GTK_WINDOW(window_); }
  void center_now();
  // The application's picture over the page (show_cover), and the band above it.
  GtkWidget* cover_ = nullptr;
  std::shared_ptr<cairo_surface_t> cover_picture_;
  uint32_t cover_top_ = 0;
  void drop_cover_now() {
    cover_picture_.reset();
    if (GtkWidget* cover = std::exchange(cover_, nullptr)) gtk_widget_destroy(cover);
  }
  void draw_cover(cairo_t* cr) const;
  // The last size asked for: a resize lands only with the next configure, and a
  // centring right after it must place the new size.
  std::optional<std::pair<int, int>> requested_;
  void run_script(const std::string& script) {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    // Answers and events are for the application's own pages only.
    if (!uri || !detail::is_app_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  void on_main(std::function<void(WindowImpl&)> fn) {
    queue_->post([weak = weak_from_this(), fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && self->window_) fn(*self);
    });
  }

  GtkApp* app_;
  std::shared_ptr<MainQueue> queue_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false};
  // The token of the document that last spoke: events go to it, and its
  // listeners are the only ones (a new document starts with none). Answers carry
  // their caller's token, and the page drops what is not its own.
  std::string document_;
  std::map<std::string, int, std::less<>> listened_;
  uint64_t next_listener_ = 1;
  Outbox outbox_;
  // The page extension's own socket for batches (batch.h), once it took it; the
  // first batches go as WebKit user messages meanwhile, and all of them when the
  // socket goes. Main thread.
  int doorbell_ = -1;
  guint doorbell_watch_ = 0;
  bool doorbell_offered_ = false;
  bool doorbell_in_flight_ = false;
  void offer_doorbell();
  bool ring_doorbell(const Outbox::Block& block);
  void drop_doorbell();
  void doorbell_answered();
  // Files dragged in from outside: the paths of the drag's data, kept until its drop,
  // and the drop that still waits for its data.
  GdkDragContext* drag_context_ = nullptr;
  Json drag_paths_ = Json::array();
  GdkDragContext* drop_waiting_ = nullptr;
  void drag_data(GdkDragContext* context, GtkSelectionData* data);
  void drag_dropped(GdkDragContext* context);
  // The primary button's press on the web view while it is held: a press in a drag
  // region of the page moves the window from it. A page cannot move its window
  // without a person's press.
  struct HeldPress {
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
  };
  std::optional<HeldPress> held_press_;
  void begin_move_from_press();
  void pressed(const GdkEventButton* e) {
    if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY)
      held_press_ = HeldPress{e->button, int(e->x_root), int(e->y_root), e->time};
    else
      held_press_.reset();
  }

  // Any thread: one channel message to the page, in order with the others.
  // False when the message was dropped.
  bool queue(uint64_t channel, const std::string& doc, batch::Kind kind, std::span<const uint8_t> payload,
             bool more = false) {
    const auto appended = outbox_.append(channel, doc, kind, payload, more);
    if (appended.flush) {
      queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
      });
    }
    return appended.taken;
  }
  void flush();
  void deliver_as_scripts(const Outbox::Block& block);
};

// JSON and byte messages share the window's outbox, so they keep their order.
class ChannelImpl : public Channel {
 public:
  ChannelImpl(std::weak_ptr<WindowImpl> window, uint64_t id, std::string document)
      : window_(std::move(window)), id_(id), document_(std::move(document)) {}
  void send(const Json& message) override {
    const std::string text = js_value(message);
    deliver(batch::Kind::Json, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  bool send_bytes(std::span<const uint8_t> bytes, bool more) override {
    return deliver(batch::Kind::Bytes, bytes, more);
  }

 private:
  bool deliver(batch::Kind kind, std::span<const uint8_t> payload, bool more = false) {
    auto w = window_.lock();
    return w && w->queue(id_, document_, kind, payload, more);
  }
  std::weak_ptr<WindowImpl> window_;
  uint64_t id_;
  std::string document_;
};

class CallImpl : public Call, public detail::ChannelSource {
 public:
  CallImpl(std::shared_ptr<WindowImpl> window, std::string document, uint64_t id, std::string name, Json args)
      : window_(window),
        queue_(window->queue_),
        label_(window->label_),
        document_(std::move(document)),
        id_(id),
        name_(std::move(name)),
        args_(std::move(args)) {}
  ~CallImpl() override {
    if (!answered_.exchange(true)) answer(false, Json("command dropped"));
  }
  const std::string& name() const override { return name_; }
  const Json& args() const override { return args_; }
  const std::string& window() const override { return label_; }
  void resolve(Json value) override {
    if (!answered_.exchange(true)) answer(true, value);
  }
  void reject(std::string error) override {
    if (!answered_.exchange(true)) answer(false, Json(std::move(error)));
  }
  std::shared_ptr<Channel> channel(uint64_t id) override {
    return std::make_shared<ChannelImpl>(window_, id, document_);
  }

 private:
  void answer(bool ok, const Json& value) {
    std::string script = "window.__webview.__answer(" + js_value(Json(document_)) + "," + std::to_string(id_) + "," +
                         (ok ? "true" : "false") + "," + js_value(value) + ")";
    queue_->post([window = window_, script = std::move(script)] {
      if (auto w = window.lock()) w->run_script(script);
    });
  }
  std::weak_ptr<WindowImpl> window_;
  std::shared_ptr<MainQueue> queue_;
  std::string label_;
  std::string document_;
  uint64_t id_;
  std::string name_;
  Json args_;
  std::atomic<bool> answered_{false};
};

// A fixed pool: command bodies never run on the main loop.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        log_error(std::string("a spawned job failed: ") + e.what());
      } catch (...) {
        log_error("a spawned job failed");
      }
    }
  }
  std::mutex mutex_;
  // Not a Mailbox: a Mailbox has one receiver, the pool several.
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::optional<Monitor> WindowImpl::current_monitor() {
  if (!window_) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor =
      gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{uint32_t(geometry.width * scale), uint32_t(geometry.height * scale), double(scale)};
}

void WindowImpl::center_now() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor =
      gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  if (requested_) std::tie(w, h) = *requested_;
  gtk_window_move(gtk_window(), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void WindowImpl::set_icon(const Image& icon) {
  Image copy = icon;
  on_main([copy = std::move(copy)](WindowImpl& w) {
    if (GdkPixbuf* pixbuf = pixbuf_of(copy)) {
      gtk_window_set_icon(w.gtk_window(), pixbuf);
      g_object_unref(pixbuf);
    }
  });
}

// Converted on the caller's thread: the main loop only swaps the picture in.
void WindowImpl::show_cover(const Image& picture, uint32_t top) {
  constexpr uint32_t kCairoMax = 32767;
  if (picture.width == 0 || picture.height == 0 || picture.width > kCairoMax || picture.height > kCairoMax ||
      picture.rgba.size() != size_t(picture.width) * picture.height * 4)
    return;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(picture.width), int(picture.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  uint8_t* data = cairo_image_surface_get_data(surface);
  const size_t stride = size_t(cairo_image_surface_get_stride(surface));
  const uint8_t* src = picture.rgba.data();
  for (uint32_t y = 0; y < picture.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (uint32_t x = 0; x < picture.width; ++x, src += 4)
      row[x] = uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | uint32_t(src[2]);
  }
  cairo_surface_mark_dirty(surface);
  std::shared_ptr<cairo_surface_t> shared(surface, cairo_surface_destroy);
  on_main([shared = std::move(shared), top](WindowImpl& w) {
    if (!w.cover_) return;
    w.cover_picture_ = shared;
    w.cover_top_ = top;
    gtk_widget_show(w.cover_);
    gtk_widget_queue_draw(w.cover_);
  });
}

void WindowImpl::draw_cover(cairo_t* cr) const {
  cairo_surface_t* picture = cover_picture_.get();
  if (!cover_ || !picture) return;
  const double width = gtk_widget_get_allocated_width(cover_);
  const double height = gtk_widget_get_allocated_height(cover_);
  const double top = std::min(double(cover_top_), height);
  const double area = height - top;
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 0, top, width, area);
  cairo_fill(cr);
  const double pw = cairo_image_surface_get_width(picture);
  const double ph = cairo_image_surface_get_height(picture);
  const double scale = std::min({1.0, width / pw, area / ph});
  if (scale <= 0) return;
  // On whole pixels, as the page's centred canvas lands.
  const double x = std::round((width - pw * scale) / 2), y = std::round(top + (area - ph * scale) / 2);
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, picture, 0, 0);
  if (scale < 1) cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
}

// The page extension's library as a file WebKit's web process can load: in a
// fresh 0700 folder of our own, so that no other user can put a library there,
// and removed at exit.
class ExtensionDir {
 public:
  ~ExtensionDir() { remove(); }
  bool write() {
    dir_ = private_temp_dir();
    if (dir_.empty()) return false;
    live().insert(dir_);
    static const bool registered = std::atexit([] {
                                     for (const auto& d : live()) remove_dir(d);
                                   }) == 0;
    (void)registered;
    const int fd = ::open(file(dir_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
    if (fd < 0) return false;
    const bool ok = write_all(fd, kPageExtension, kPageExtensionSize);
    return ::close(fd) == 0 && ok;
  }
  const std::string& path() const { return dir_; }
  void remove() {
    if (dir_.empty()) return;
    remove_dir(dir_);
    live().erase(dir_);
    dir_.clear();
  }

 private:
  static std::string file(const std::string& dir) { return dir + "/libwebview-page.so"; }
  static void remove_dir(const std::string& dir) {
    ::unlink(file(dir).c_str());
    ::rmdir(dir.c_str());
  }
  // Folders still there when the process ends without destroying its application.
  static std::set<std::string>& live() {
    static auto* dirs = new std::set<std::string>;
    return *dirs;
  }
  std::string dir_;
};

class GtkApp : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)), queue_(std::make_shared<MainQueue>()) {}
  ~GtkApp() override;

  void init();

  wyq_common::Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  wyq_common::Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) override {
    return make_tray(std::move(options));
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void emit(const std::string& event, const Json& payload) override { emit_where(std::nullopt, event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    emit_where(label, event, payload);
  }
  void post(std::function<void()> fn) override { queue_->post(std::move(fn)); }
  void spawn(std::function<void()> fn) override { pool_.push(std::move(fn)); }
  void exit(int status) override {
    queue_->post([self = shared_from_this(), status] { self->finish(status); });
  }
  bool minimised_windows_listed() override { return gtk::minimised_windows_listed(); }
  int run() override {
    if (!finished_) g_main_loop_run(loop_);
    extension_dir_.remove();
    return status_;
  }

  // Main thread.
  void on_message(const std::shared_ptr<WindowImpl>& window, WebKitJavascriptResult* result);
  void on_destroyed(const std::shared_ptr<WindowImpl>& window);
  WebKitWebView* automation_view();
  const std::string& identifier() const { return options_.identifier; }
  const AppOptions& options() const { return options_; }
  // Main thread: whether channel messages go through the page extension.
  bool extension() const { return extension_; }
  void extension_failed() {
    if (!extension_) return;
    extension_ = false;
    log_error("the page extension did not load: channel messages go as Base64 scripts");
  }
  bool key_event(WindowImpl& window, const KeyEvent& event) {
    return options_.on_key && options_.on_key(window, event);
  }
  void window_event(WindowImpl& window, WindowEvent& event) {
    if (options_.on_window_event) options_.on_window_event(window, event);
  }

 private:
  void emit_where(std::optional<std::string> label, const std::string& event, const Json& payload);
  void framework_call(const std::shared_ptr<WindowImpl>& window, const CallPtr& call);
  void open_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call, bool save);
  void message_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call);
  void native_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call, bool confirm);
  void finish(int status) {
    if (finished_) return;
    finished_ = true;
    status_ = status;
    std::vector<std::shared_ptr<WindowImpl>> all;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, w] : windows_) all.push_back(w);
    }
    for (auto& w : all)
      if (w->window_) gtk_widget_destroy(w->window_);
    g_main_loop_quit(loop_);
  }

  AppOptions options_;
  std::shared_ptr<MainQueue> queue_;
  WorkerPool pool_{4};
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  ExtensionDir extension_dir_;
  bool extension_ = false;
  bool finished_ = false;
  int status_ = 0;
  // Written on the main thread; read by window() from any thread.
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
  std::vector<std::string> order_;
};

GtkApp::~GtkApp() {
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_object_unref(context_);
}

void WindowImpl::flush() {
  const bool send = app_->extension();
  auto block = outbox_.take(send);
  if (!block) return;
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // Channel messages are for the application's own pages only.
  if (!uri || !detail::is_app_uri(uri)) {
    if (send && outbox_.landed()) flush();
    return;
  }
  if (!send) {
    deliver_as_scripts(*block);
    return;
  }
  if (doorbell_ >= 0 && ring_doorbell(*block)) return;
  if (!doorbell_offered_) offer_doorbell();
  GVariantBuilder docs;
  g_variant_builder_init(&docs, G_VARIANT_TYPE("as"));
  for (const auto& d : block->docs) g_variant_builder_add(&docs, "s", d.c_str());
  GUnixFDList* fds = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(fds, block->fd, nullptr);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      batch::kMessage, g_variant_new("(asht)", &docs, gint32(index), guint64(block->size)), fds);
  g_object_unref(fds);
  struct Pending {
    std::weak_ptr<WindowImpl> window;
    Outbox::Block block;
  };
  auto* pending = new Pending{weak_from_this(), std::move(*block)};
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        auto self = pending->window.lock();
        if (self && reply) {
          GVariant* params = webkit_user_message_get_parameters(reply);
          if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(x)")) &&
              self->app_->options().on_batch_delivered) {
            gint64 at = 0;
            g_variant_get(params, "(x)", &at);
            self->app_->options().on_batch_delivered(at);
          }
        } else if (self && error &&
                   g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
          // No extension in this web process: the block still reaches the page, as scripts.
          self->app_->extension_failed();
          if (self->view_) self->deliver_as_scripts(pending->block);
        }
        // Other failures: the page went away with its messages.
        if (reply) g_object_unref(reply);
        if (error) g_error_free(error);
        if (self && self->outbox_.landed()) self->flush();
      },
      pending);
}

void WindowImpl::offer_doorbell() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
  doorbell_offered_ = true;
  GUnixFDList* fds = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(fds, pair[1], nullptr);
  ::close(pair[1]);
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(batch::kDoorbell, g_variant_new("(h)", gint32(index)), fds);
  g_object_unref(fds);
  struct Offer {
    std::weak_ptr<WindowImpl> window;
    int fd;
  };
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        auto self = offer->window.lock();
        if (reply && self && self->view_ && self->doorbell_ < 0) {
          self->doorbell_ = std::exchange(offer->fd, -1);
          self->doorbell_watch_ = g_unix_fd_add_full(
              G_PRIORITY_DEFAULT, self->doorbell_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
              +[](int, GIOCondition, gpointer data) -> gboolean {
                auto self = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock();
                if (!self) return G_SOURCE_REMOVE;
                self->doorbell_answered();
                return self->doorbell_watch_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
              },
              new std::weak_ptr<WindowImpl>(self),
              [](gpointer data) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); });
        }
        // An offer not taken (another web process by now, or none) is not made again.
        if (offer->fd >= 0) ::close(offer->fd);
        if (reply) g_object_unref(reply);
        if (error) g_error_free(error);
      },
      new Offer{weak_from_this(), pair[0]});
}

bool WindowImpl::ring_doorbell(const Outbox::Block& block) {
  const std::vector<uint8_t> head = batch::ring(block.size, block.docs);
  if (head.size() > batch::kRingMax) return false;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{const_cast<uint8_t*>(head.data()), head.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &block.fd, sizeof(int));
  if (sendmsg(doorbell_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(head.size())) {
    // The page's process went, or its socket is stuck: the user messages carry on.
    drop_doorbell();
    return false;
  }
  doorbell_in_flight_ = true;
  return true;
}

void WindowImpl::doorbell_answered() {
  int64_t at = 0;
  const ssize_t n = recv(doorbell_, &at, sizeof at, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n != ssize_t(sizeof at)) {
    drop_doorbell();
    return;
  }
  doorbell_in_flight_ = false;
  if (app_->options().on_batch_delivered) app_->options().on_batch_delivered(at);
  if (outbox_.landed()) flush();
}

void WindowImpl::drop_doorbell() {
  if (doorbell_watch_) g_source_remove(doorbell_watch_);
  doorbell_watch_ = 0;
  if (doorbell_ >= 0) ::close(doorbell_);
  doorbell_ = -1;
  // A web process that comes after this one is offered a socket of its own.
  doorbell_offered_ = false;
  // Its batch in flight went with the page; the next ones take the user messages.
  if (std::exchange(doorbell_in_flight_, false) && outbox_.landed()) flush();
}

// The Base64 road: one script per message, for a web process without the extension.
void WindowImpl::deliver_as_scripts(const Outbox::Block& block) {
  const uint8_t* bytes = block.data;
  if (auto records = batch::parse({bytes, block.size}, uint32_t(block.docs.size()))) {
    for (const auto& r : *records) {
      const std::string head = js_value(Json(block.docs[r.doc])) + "," + std::to_string(r.channel) + ",";
      if (r.kind == batch::Kind::Json) {
        run_script("window.__webview.__channel(" + head +
                   std::string(reinterpret_cast<const char*>(bytes + r.offset), r.length) + ")");
      } else {
        gchar* b64 = g_base64_encode(bytes + r.offset, r.length);
        run_script("window.__webview.__channel_bytes(" + head + "\"" + b64 + "\")");
        g_free(b64);
      }
    }
  }
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const Assets*>(data);
  detail::Answer answer = detail::answer_request(*assets, webkit_uri_scheme_request_get_path(request));
  auto* body = new std::string(std::move(answer.body));
  const auto size = gint64(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::init() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // WebKit decides on its renderer when the context is made; the variable is set
  // only around that, so that it does not reach the programs this one starts. A
  // value the user gave is left as it is.
  constexpr const char* kNoDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  const bool set_no_dmabuf = !options_.dmabuf_renderer && std::getenv(kNoDmabuf) == nullptr;
  if (set_no_dmabuf) ::setenv(kNoDmabuf, "1", 0);
  context_ = webkit_web_context_new();
  if (set_no_dmabuf) ::unsetenv(kNoDmabuf);
  if (!options_.page_extension) {
    // Channel messages go as Base64 scripts.
  } else if (extension_dir_.write()) {
    webkit_web_context_set_web_extensions_directory(context_, extension_dir_.path().c_str());
    extension_ = true;
  } else {
    extension_dir_.remove();
    log_error("cannot write the page extension: channel messages go as Base64 scripts");
  }
  webkit_web_context_register_uri_scheme(context_, "app", serve_scheme, &options_.assets, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       // WebKitWebDriver matches the session's browserName against this name.
                       webkit_application_info_set_name(info, static_cast<GtkApp*>(data)->identifier().c_str());
                       webkit_application_info_set_version(info, 1, 0, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(app)->automation_view();
                                        }),
                                        data);
                     }),
                     this);
  }
}

WebKitWebView* GtkApp::automation_view() {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string_view("main"));
  if (it == windows_.end()) {
    for (const auto& label : order_) {
      auto found = windows_.find(label);
      if (found != windows_.end()) {
        it = found;
        break;
      }
    }
  }
  return it == windows_.end() ? nullptr : it->second->view_;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !detail::is_app_uri(uri)) {
      log_error(std::string("navigation refused: ") + (uri ? uri : "?"));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// alert, confirm and prompt as the desktop's own message dialogs; the page's text is shown as plain text.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkButtonsType buttons = type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL;
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          buttons, "%s", webkit_script_dialog_get_message(dialog));
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  webkit_script_dialog_ref(dialog);
  g_object_set_data(G_OBJECT(box), "entry", entry);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     bool ok = response == GTK_RESPONSE_OK;
                     auto type = webkit_script_dialog_get_dialog_type(dialog);
                     if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
                       auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "entry"));
                       webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
                     } else if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                     }
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   dialog);
  gtk_widget_show_all(box);
  return TRUE;
}

struct WindowRef {
  std::shared_ptr<WindowImpl> window;
};

void add_page_script(WebKitUserContentManager* content, const char* source) {
  const char* const allow[] = {"app://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::string desktop_font_style(const char* gtk_font_name) {
  if (gtk_font_name == nullptr || *gtk_font_name == '\0') return {};
  PangoFontDescription* font = pango_font_description_from_string(gtk_font_name);
  const char* families = pango_font_description_get_family(font);
  std::string list;
  for (std::string_view rest = families != nullptr ? families : ""; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view family = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!family.empty() && family.front() == ' ') family.remove_prefix(1);
    while (!family.empty() && family.back() == ' ') family.remove_suffix(1);
    if (family.empty()) continue;
    // A CSS string whatever the name holds.
    std::string quoted = "\"";
    for (const char c : family) {
      if (c == '"' || c == '\\') quoted += '\\';
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) quoted += c;
    }
    quoted += '"';
    list += (list.empty() ? "" : ",") + quoted;
  }
  pango_font_description_free(font);
  return list.empty() ? std::string() : ":root{--desktop-font:" + list + "}";
}

namespace {

// The bridge with the window's label, the dialog script when asked for, and the
// application's own scripts, on the app origin's top frames. fontconfig's
// system-ui names a fixed list of families; each one the machine lacks costs the
// first frame a lookup for every font the page uses (about 20 ms of the main
// window's), so the page gets the desktop's own font by name.
WebKitUserContentManager* make_content_manager(const std::string& label, const AppOptions& app) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  gchar* font_name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &font_name, nullptr);
  const std::string font_style = desktop_font_style(font_name);
  g_free(font_name);
  if (!font_style.empty()) {
    const char* const allow[] = {"app://*/*", nullptr};
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(font_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  std::string script = kBridgeScript;
  std::string label_js = js_value(Json(label));
  script.replace(script.find("__LABEL__"), 9, label_js);
  add_page_script(content, script.c_str());
  if (app.native_dialogs) add_page_script(content, kDialogScript);
  for (const std::string& extra : app.extra_scripts) add_page_script(content, extra.c_str());
  webkit_user_content_manager_register_script_message_handler(content, "__webview");
  return content;
}

WebKitWebView* make_web_view(WebKitWebContext* context, WebKitUserContentManager* content, bool automation) {
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

GtkWidget* make_toplevel(const WindowOptions& options, const AppOptions& app) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(options.width), int(options.height));
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = int(options.min_width);
    hints.min_height = int(options.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (app.default_icon) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*app.default_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }
  }
  return window;
}

// Signal closures hold the window record until GTK drops them with the widget.
template <class Handler>
void connect_held(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowImpl>& impl) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), new WindowRef{impl},
      +[](gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }, GConnectFlags(0));
}

void connect_view_signals(WebKitWebView* view, WebKitUserContentManager* content,
                          const std::shared_ptr<WindowImpl>& impl) {
  connect_held(content, "script-message-received::__webview",
               +[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                 auto& w = static_cast<WindowRef*>(data)->window;
                 w->app_->on_message(w, result);
               },
               impl);
  // Before WebKit's own handlers: a key the application takes never reaches the page.
  using KeyFn = gboolean (*)(GtkWidget*, GdkEventKey*, gpointer);
  KeyFn key = [](GtkWidget*, GdkEventKey* e, gpointer data) -> gboolean {
    auto& w = static_cast<WindowRef*>(data)->window;
    return w->app_->key_event(*w, KeyEvent{e->hardware_keycode, e->type == GDK_KEY_PRESS});
  };
  connect_held(view, "key-press-event", key, impl);
  connect_held(view, "key-release-event", key, impl);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  // WebKit hands the page no paths for files dragged in from the desktop; the window
  // reads them from the drag's URI list and tells its own page at the drop. Connected
  // before WebKit's own handlers, which still run.
  connect_held(view, "drag-data-received",
               +[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                   gpointer user) { static_cast<WindowRef*>(user)->window->drag_data(context, data); },
               impl);
  connect_held(view, "drag-drop",
               +[](GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) -> gboolean {
                 static_cast<WindowRef*>(user)->window->drag_dropped(context);
                 return FALSE;
               },
               impl);
  // Presses are seen before WebKit's own handler, which still gets them.
  connect_held(view, "button-press-event",
               +[](GtkWidget*, GdkEventButton* e, gpointer user) -> gboolean {
                 static_cast<WindowRef*>(user)->window->pressed(e);
                 return FALSE;
               },
               impl);
  connect_held(view, "button-release-event",
               +[](GtkWidget*, GdkEventButton*, gpointer user) -> gboolean {
                 static_cast<WindowRef*>(user)->window->held_press_.reset();
                 return FALSE;
               },
               impl);
  // window.close() of the page and an automation session's close end the window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                     GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
                     if (GTK_IS_WINDOW(toplevel)) gtk_widget_destroy(toplevel);
                   }),
                   nullptr);
}

// Hidden until it has a picture; presses and keys go through it to the page.
GtkWidget* make_cover(GtkOverlay* overlay, const std::shared_ptr<WindowImpl>& impl) {
  GtkWidget* cover = gtk_drawing_area_new();
  gtk_widget_set_no_show_all(cover, TRUE);
  gtk_overlay_add_overlay(overlay, cover);
  gtk_overlay_set_overlay_pass_through(overlay, cover, TRUE);
  // The drawing area's own window takes no input either.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(cover, none);
  cairo_region_destroy(none);
  using DrawFn = gboolean (*)(GtkWidget*, cairo_t*, gpointer);
  DrawFn draw = [](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
    static_cast<WindowRef*>(data)->window->draw_cover(cr);
    return FALSE;
  };
  connect_held(cover, "draw", draw, impl);
  return cover;
}

void connect_window_signals(GtkWidget* window, const std::shared_ptr<WindowImpl>& impl) {
  connect_held(window, "delete-event",
               +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                 auto& w = static_cast<WindowRef*>(data)->window;
                 WindowEvent event;
                 w->app_->window_event(*w, event);
                 return event.prevent_close;
               },
               impl);
  connect_held(window, "destroy",
               +[](GtkWidget*, gpointer data) {
                 auto w = static_cast<WindowRef*>(data)->window;
                 w->app_->on_destroyed(w);
               },
               impl);
  connect_held(window, "show",
               +[](GtkWidget*, gpointer data) { static_cast<WindowRef*>(data)->window->visible_ = true; }, impl);
  connect_held(window, "hide",
               +[](GtkWidget*, gpointer data) { static_cast<WindowRef*>(data)->window->visible_ = false; }, impl);
  using FocusFn = gboolean (*)(GtkWidget*, GdkEventFocus*, gpointer);
  FocusFn focus = [](GtkWidget*, GdkEventFocus* e, gpointer data) -> gboolean {
    auto& w = static_cast<WindowRef*>(data)->window;
    WindowEvent event{e->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused, false};
    w->app_->window_event(*w, event);
    return FALSE;
  };
  connect_held(window, "focus-in-event", focus, impl);
  connect_held(window, "focus-out-event", focus, impl);
}

wyq_common::Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowOptions& options) {
  if (options.label.empty()) return wyq_common::make_error("a window needs a label");
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(options.label))
      return wyq_common::make_error("a window labelled \"" + options.label + "\" exists already");
  }
  if (finished_) return wyq_common::make_error("the application is exiting");
  auto impl = std::make_shared<WindowImpl>(this, queue_, options.label);

  WebKitUserContentManager* content = make_content_manager(options.label, options_);
  WebKitWebView* view = make_web_view(context_, content, options_.automation);
  g_object_unref(content);
  impl->view_ = view;
  GtkWidget* window = make_toplevel(options, options_);
  impl->window_ = window;
  if (options.cover) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    impl->cover_ = make_cover(GTK_OVERLAY(overlay), impl);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }
  connect_view_signals(view, content, impl);
  connect_window_signals(window, impl);

  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(options.label, impl);
    order_.push_back(options.label);
  }
  std::string url = options.url;
  while (url.starts_with("/")) url.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(detail::kOrigin) + "/" + url).c_str());
  if (options.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_realize(window);
  }
  return std::shared_ptr<Window>(impl);
}

void GtkApp::on_destroyed(const std::shared_ptr<WindowImpl>& window) {
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->cover_ = nullptr;
  window->cover_picture_.reset();
  window->drop_doorbell();
  window->visible_ = false;
  // The window leaves the screen now rather than when the process has gone: what
  // the program does on its way out (threads joined, the sanitizers' leak check)
  // can take seconds, and the requests that take the window down wait in the
  // connection's buffer until something sends them.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  WindowEvent event{WindowEvent::Kind::Destroyed, false};
  window_event(*window, event);
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(window->label_);
    std::erase(order_, window->label_);
    last = windows_.empty();
  }
  if (last && !finished_) finish(0);
}

// Local paths of the file addresses in a drag's URI list; other addresses are left out.
Json dropped_file_paths(GtkSelectionData* data) {
  Json paths = Json::array();
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      // Names that are not UTF-8 cannot travel in the page's JSON.
      if (g_utf8_validate(path, -1, nullptr)) paths.push_back(std::string(path));
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

void WindowImpl::drag_data(GdkDragContext* context, GtkSelectionData* data) {
  // WebKit asks for every offered kind in turn; only the URI list holds paths.
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  drag_context_ = context;
  drag_paths_ = dropped_file_paths(data);
  if (drop_waiting_ == context) drag_dropped(context);
}

void WindowImpl::drag_dropped(GdkDragContext* context) {
  if (drag_context_ != context) {
    // The data comes after the drop: WebKit asks for it now.
    drop_waiting_ = context;
    return;
  }
  drop_waiting_ = nullptr;
  drag_context_ = nullptr;
  Json paths = std::exchange(drag_paths_, Json::array());
  if (!paths.empty()) app_->emit_to(label_, std::string(kFileDropEvent), Json{{"paths", std::move(paths)}});
}

void WindowImpl::begin_move_from_press() {
  auto press = std::exchange(held_press_, std::nullopt);
  if (!press || !window_) return;
  gtk_window_begin_move_drag(gtk_window(), int(press->button), press->x_root, press->y_root, press->time);
}

void GtkApp::emit_where(std::optional<std::string> label, const std::string& event, const Json& payload) {
  std::string tail = js_value(Json(event)) + "," + js_value(payload) + ")";
  queue_->post([self = shared_from_this(), label = std::move(label), event, tail = std::move(tail)] {
    std::vector<std::shared_ptr<WindowImpl>> targets;
    {
      std::lock_guard lock(self->windows_mutex_);
      for (auto& [l, w] : self->windows_)
        if (!label || *label == l) targets.push_back(w);
    }
    for (auto& w : targets) {
      auto it = w->listened_.find(event);
      if (it != w->listened_.end() && it->second > 0 && !w->document_.empty())
        w->run_script("window.__webview.__event(" + js_value(Json(w->document_)) + "," + tail);
    }
  });
}

void GtkApp::on_message(const std::shared_ptr<WindowImpl>& window, WebKitJavascriptResult* result) {
  const char* uri = window->view_ ? webkit_web_view_get_uri(window->view_) : nullptr;
  // Only the application's own pages speak to it.
  if (!uri || !detail::is_app_uri(uri)) {
    log_error(std::string("script message from a foreign page dropped: ") + (uri ? uri : "?"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  Json msg = Json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("cmd") ||
      !msg["cmd"].is_string()) {
    log_error("malformed script message dropped");
    return;
  }
  if (!msg.contains("doc") || !msg["doc"].is_string() || msg["doc"].get_ref<const std::string&>().empty() ||
      msg["doc"].get_ref<const std::string&>().size() > 64) {
    log_error("script message without its document dropped");
    return;
  }
  const std::string& doc = msg["doc"].get_ref<const std::string&>();
  // A message of a document that loaded after the one the window knew: that
  // document is the window's now, and the old one's listeners are gone with it.
  if (doc != window->document_) {
    if (!window->document_.empty()) window->listened_.clear();
    window->document_ = doc;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  bool fw = msg.contains("fw") && msg["fw"].is_boolean() && msg["fw"].get<bool>();
  auto call = std::make_shared<CallImpl>(window, doc, msg["id"].get<uint64_t>(), msg["cmd"].get<std::string>(),
                                         std::move(args));
  if (fw) return framework_call(window, call);
  if (!options_.on_command || !options_.on_command(call)) call->reject("Command " + call->name() + " not found");
}

// An optional argument: absent or null gives the fallback, a wrong type rejects.
template <typename T, typename Get>
bool optional_arg(const CallPtr& call, const char* key, T& out, Get get) {
  const Json& args = call->args();
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
  auto v = get(call, key);
  if (!v) return false;
  out = *v;
  return true;
}

void GtkApp::framework_call(const std::shared_ptr<WindowImpl>& window, const CallPtr& call) {
  const std::string& name = call->name();
  // The page's own alert and confirm, replaced when the application asked for it.
  if (options_.native_dialogs && (name == "dialog.alert" || name == "dialog.confirm")) {
    native_dialog(window, call, name == "dialog.confirm");
    return;
  }
  // The page's drag regions: the framework's own, no service a page is granted, and
  // it moves the window only from a press the person still holds.
  if (name == "window.drag_region") {
    window->begin_move_from_press();
    call->resolve(nullptr);
    return;
  }
  if (!options_.grants.allows(name, window->label_)) {
    call->reject(name + " not allowed on window " + window->label_);
    return;
  }
  if (name == "event.listen" || name == "event.unlisten") {
    auto event = string_arg(call, "event");
    if (!event) return;
    int& count = window->listened_[*event];
    if (name == "event.listen") {
      ++count;
      call->resolve(window->next_listener_++);
    } else {
      if (count > 0) --count;
      call->resolve(nullptr);
    }
  } else if (name == "window.close") {
    call->resolve(nullptr);
    window->close();
  } else if (name == "window.set_title") {
    auto title = string_arg(call, "title");
    if (!title) return;
    gtk_window_set_title(window->gtk_window(), title->c_str());
    call->resolve(nullptr);
  } else if (name == "dialog.open" || name == "dialog.save") {
    open_dialog(window, call, name == "dialog.save");
  } else if (name == "dialog.message") {
    message_dialog(window, call);
  } else {
    call->reject("Command " + name + " not found");
  }
}

void GtkApp::open_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call, bool save) {
  bool multiple = false, directory = false;
  std::string title = save ? "Save" : "Open";
  std::string folder;
  if (!optional_arg(call, "multiple", multiple, bool_arg) || !optional_arg(call, "directory", directory, bool_arg) ||
      !optional_arg(call, "title", title, string_arg) || !optional_arg(call, "defaultPath", folder, string_arg))
    return;
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* chooser =
      gtk_file_chooser_dialog_new(title.c_str(), window->gtk_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  // The folder the dialog opens at, else the home folder: GTK's own choice is the
  // recent files, where a folder name typed in leads nowhere.
  if (folder.empty() || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) folder = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple && !save);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  struct Pending {
    CallPtr call;
    bool save;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        Json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          Json paths = Json::array();
          for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<char*>(f->data));
          g_slist_free_full(files, g_free);
          if (pending->save)
            result = paths.empty() ? Json(nullptr) : paths[0];
          else
            result = std::move(paths);
        }
        pending->call->resolve(std::move(result));
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new Pending{call, save}, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(chooser);
}

void GtkApp::message_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call) {
  std::string title, message;
  if (!optional_arg(call, "title", title, string_arg)) return;
  auto text = string_arg(call, "message");
  if (!text) return;
  GtkWidget* box =
      gtk_message_dialog_new(window->gtk_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text->c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* box, int, gpointer data) {
        static_cast<CallPtr*>(data)->get()->resolve(nullptr);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      new CallPtr(call), +[](gpointer data, GClosure*) { delete static_cast<CallPtr*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(box);
}

// The text is shown as text, never as markup; confirm answers true only for OK.
void GtkApp::native_dialog(const std::shared_ptr<WindowImpl>& window, const CallPtr& call, bool confirm) {
  auto text = string_arg(call, "text");
  if (!text) return;
  GtkWidget* box =
      gtk_message_dialog_new(window->gtk_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text->c_str());
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(window->gtk_window()));
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
        static_cast<CallPtr*>(data)->get()->resolve(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      new CallPtr(call), +[](gpointer data, GClosure*) { delete static_cast<CallPtr*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(box);
}

}  // namespace

wyq_common::Result<std::shared_ptr<App>> create_app(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr))
    return wyq_common::make_error("cannot open the display: is DISPLAY (or WAYLAND_DISPLAY) set to a running server?");
  auto app = std::make_shared<GtkApp>(std::move(options));
  app->init();
  return std::shared_ptr<App>(app);
}

}  // namespace webview::gtk

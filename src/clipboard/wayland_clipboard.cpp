#include "clipboard/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <initializer_list>
#include <list>
#include <map>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "channel/mailbox.h"
#include "clipboard/formats.h"
#include "ext-data-control-v1-client.h"
#include "text/utf8.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wyq_common/log.h"

namespace clipboard::wayland {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::clipboard";
// How long a source may stay silent while one item is read, and how long a whole item may take.
constexpr auto kIdleWait = std::chrono::milliseconds(2000);
constexpr auto kItemWait = std::chrono::seconds(30);
// How long the event thread may take to answer a request of the caller.
constexpr auto kCommandWait = std::chrono::milliseconds(2000);
// A client that stops reading what we serve is dropped after this.
constexpr auto kSendWait = std::chrono::seconds(10);
// Bounds on what other clients can make us keep.
constexpr size_t kMaxSends = 64;
constexpr size_t kMaxOfferTypes = 256;
// Longest type name sent in a request; the wire caps a whole message at 4 KiB.
constexpr size_t kMaxTypeName = 1024;

using Clock = std::chrono::steady_clock;

AccessError closed() { return other_error("the Wayland connection of the clipboard is closed"); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The two data-control protocols have the same shape and the same names but for
// their prefix; each gets a table of its calls.
#define PT_DATA_CONTROL_CALLS(p)                                                                                      \
  using Manager = p##_data_control_manager_v1;                                                                        \
  using Device = p##_data_control_device_v1;                                                                          \
  using Offer = p##_data_control_offer_v1;                                                                            \
  using Source = p##_data_control_source_v1;                                                                          \
  using DeviceListener = p##_data_control_device_v1_listener;                                                         \
  using OfferListener = p##_data_control_offer_v1_listener;                                                           \
  using SourceListener = p##_data_control_source_v1_listener;                                                         \
  static Device* get_device(Manager* m, wl_seat* s) { return p##_data_control_manager_v1_get_data_device(m, s); }     \
  static Source* create_source(Manager* m) { return p##_data_control_manager_v1_create_data_source(m); }              \
  static void set_selection(Device* d, Source* s) { p##_data_control_device_v1_set_selection(d, s); }                 \
  static void set_primary_selection(Device* d, Source* s) { p##_data_control_device_v1_set_primary_selection(d, s); } \
  static void offer(Source* s, const char* type) { p##_data_control_source_v1_offer(s, type); }                       \
  static void receive(Offer* o, const char* type, int fd) { p##_data_control_offer_v1_receive(o, type, fd); }         \
  static void destroy(Manager* m) { p##_data_control_manager_v1_destroy(m); }                                         \
  static void destroy(Device* d) { p##_data_control_device_v1_destroy(d); }                                           \
  static void destroy(Offer* o) { p##_data_control_offer_v1_destroy(o); }                                             \
  static void destroy(Source* s) { p##_data_control_source_v1_destroy(s); }                                           \
  static void listen(Device* d, const DeviceListener* l, void* data) {                                                \
    p##_data_control_device_v1_add_listener(d, l, data);                                                              \
  }                                                                                                                   \
  static void listen(Offer* o, const OfferListener* l, void* data) {                                                  \
    p##_data_control_offer_v1_add_listener(o, l, data);                                                               \
  }                                                                                                                   \
  static void listen(Source* s, const SourceListener* l, void* data) {                                                \
    p##_data_control_source_v1_add_listener(s, l, data);                                                              \
  }

struct ExtProtocol {
  PT_DATA_CONTROL_CALLS(ext)
  static bool has_primary(Device*) { return true; }
};

struct WlrProtocol {
  PT_DATA_CONTROL_CALLS(zwlr)
  // The primary selection came with version 2 of the protocol.
  static bool has_primary(Device* d) {
    return wl_proxy_get_version(reinterpret_cast<wl_proxy*>(d)) >=
           ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION;
  }
};

#undef PT_DATA_CONTROL_CALLS

// What the registry gave; released in reverse order by the context or on a failed open.
struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_data_control_manager_v1* ext = nullptr;
  zwlr_data_control_manager_v1* wlr = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept
      : display(std::exchange(o.display, nullptr)),
        registry(std::exchange(o.registry, nullptr)),
        seat(std::exchange(o.seat, nullptr)),
        ext(std::exchange(o.ext, nullptr)),
        wlr(std::exchange(o.wlr, nullptr)) {}
  ~Connection() {
    if (ext) ext_data_control_manager_v1_destroy(ext);
    if (wlr) zwlr_data_control_manager_v1_destroy(wlr);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    if (!c->ext) {
      c->ext = static_cast<ext_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
    }
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    if (!c->wlr) {
      c->wlr = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_data_control_manager_v1_interface, std::min<uint32_t>(version, 2)));
    }
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    // The first seat, as the watcher takes it.
    if (!c->seat) c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

bool valid_type_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTypeName && name.find('\0') == std::string_view::npos;
}

template <typename P>
class Context final : public ClipboardContext {
  using Offer = typename P::Offer;
  using Source = typename P::Source;

  struct OfferState {
    Offer* offer = nullptr;
    std::vector<std::string> types;
  };
  struct SourceState {
    Context* owner = nullptr;
    Source* source = nullptr;
    std::vector<std::pair<std::string, SharedBytes>> served;
  };
  // One answer to another client's request, written as its pipe takes it.
  struct Send {
    Fd fd;
    SharedBytes data;
    size_t offset = 0;
    Clock::time_point deadline;
  };
  struct Snapshot {
    bool present = false;
    uint64_t serial = 0;
    std::vector<std::string> types;
  };

 public:
  explicit Context(Connection conn) : conn_(std::move(conn)) {
    if constexpr (std::is_same_v<P, ExtProtocol>) manager_ = conn_.ext;
    else manager_ = conn_.wlr;
  }

  ~Context() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
    // The thread is gone: what it owned is released here.
    sends_.clear();
    for (auto& entry : offers_) P::destroy(entry.first);
    offers_.clear();
    for (auto& s : sources_) P::destroy(s->source);
    sources_.clear();
    if (device_) P::destroy(device_);
    if (conn_.display) wl_display_flush(conn_.display);
  }

  Result<void> start() {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return wyq_common::make_error(fmt::format("eventfd failed: {}", std::strerror(errno)));
    device_ = P::get_device(manager_, conn_.seat);
    P::listen(device_, &kDeviceListener, this);
    // The compositor answers a new device with the current selection: have it before the first read.
    if (wl_display_roundtrip(conn_.display) < 0) {
      return wyq_common::make_error("Cannot roundtrip with the Wayland compositor");
    }
    if (finished_) return wyq_common::make_error("The Wayland data-control device was finished at once");
    thread_ = std::thread([this] { run(); });
    return {};
  }

  bool alive() override { return !ended_.load(); }

  AccessResult<std::vector<ClipboardData>> get(std::span<const ReadFormat> formats) override {
    auto snap = call([this] {
      Snapshot s;
      if (auto it = offers_.find(selection_); selection_ && it != offers_.end()) {
        s.present = true;
        s.types = it->second->types;
      }
      s.serial = serial_;
      return s;
    });
    if (!snap) return std::unexpected(snap.error());
    if (!snap->present) return std::vector<ClipboardData>(formats.size(), Empty{});
    const auto& types = snap->types;
    FetchOnce<std::string> fetch(
        [&](const std::string& t) { return std::find(types.begin(), types.end(), t) != types.end(); },
        [&](const std::string& t) { return read_type(snap->serial, t); });
    // The first of the types on offer that gave bytes, as text.
    auto text_of = [&](std::initializer_list<std::string_view> candidates) -> AccessResult<std::optional<std::string>> {
      for (std::string_view t : candidates) {
        auto got = fetch(std::string(t));
        if (!got) return std::unexpected(got.error());
        if (**got)
          return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>((**got)->data()), (**got)->size()));
      }
      return std::nullopt;
    };
    using K = ReadFormat::Kind;
    FormatSources from;
    from.text = [&](K kind) {
      if (kind == K::Text) return text_of({"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"});
      if (kind == K::Html) return text_of({"text/html"});
      if (kind == K::Rtf) return text_of({"text/rtf", "application/rtf"});
      return text_of({"image/svg+xml"});
    };
    from.png = [&] { return fetch("image/png"); };
    from.special = [&](std::string_view name) -> FetchedBytes {
      static const FetchOnce<std::string>::Bytes none;
      if (!valid_type_name(name)) return &none;
      return fetch(std::string(name));
    };
    return read_formats(formats, from);
  }

  AccessResult<void> set(std::vector<ClipboardData> items) override { return write(false, std::move(items)); }
  AccessResult<void> set_primary(std::vector<ClipboardData> items) override {
    if (!P::has_primary(device_))
      return std::unexpected(other_error("the Wayland compositor offers no primary selection"));
    return write(true, std::move(items));
  }

 private:
  AccessResult<void> write(bool primary, std::vector<ClipboardData> items) {
    auto served = std::make_shared<std::vector<std::pair<std::string, SharedBytes>>>(build_offer(std::move(items)));
    auto ticket = call([this, served, primary] {
      auto state = std::make_unique<SourceState>();
      state->owner = this;
      state->source = P::create_source(manager_);
      state->served = std::move(*served);
      P::listen(state->source, &kSourceListener, state.get());
      for (const auto& [type, data] : state->served) P::offer(state->source, type.c_str());
      if (primary)
        P::set_primary_selection(device_, state->source);
      else
        P::set_selection(device_, state->source);
      sources_.push_back(std::move(state));
      // The compositor's answer to this sync follows its selection event for the new source.
      wl_callback* cb = wl_display_sync(conn_.display);
      wl_callback_add_listener(cb, &kSyncListener, this);
      return ++syncs_sent_;
    });
    if (!ticket) return std::unexpected(ticket.error());
    std::unique_lock lock(mutex_);
    if (!synced_cv_.wait_for(lock, kCommandWait, [&] { return synced_ >= *ticket || ended_.load(); })) {
      return std::unexpected(other_error("the Wayland compositor did not confirm the clipboard selection"));
    }
    if (synced_ < *ticket) return std::unexpected(closed());
    return {};
  }

  // The standard kinds come first so that a named format cannot shadow them; the
  // first item of a type wins.
  static std::vector<std::pair<std::string, SharedBytes>> build_offer(std::vector<ClipboardData> items) {
    std::vector<std::pair<std::string, SharedBytes>> offer;
    auto add = [&](std::string_view type, SharedBytes data) {
      for (const auto& s : offer)
        if (s.first == type) return;
      offer.emplace_back(std::string(type), std::move(data));
    };
    OfferSinks to;
    to.text = [&](const std::string& text) {
      auto utf8 = share(text);
      for (std::string_view type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"}) add(type, utf8);
    };
    to.html = [&](const std::string& html) { add("text/html", share(html)); };
    to.rtf = [&](const std::string& rtf) { add("text/rtf", share(rtf)); };
    to.svg = [&](const std::string& svg) { add("image/svg+xml", share(svg)); };
    to.png = [&](std::vector<uint8_t> png) { add("image/png", share(std::move(png))); };
    to.special = [&](Special& sp) {
      if (!valid_type_name(sp.name)) {
        WLOG_DEBUG("Clipboard format of {} bytes left out: not a usable type name", sp.name.size());
        return;
      }
      add(sp.name, share(std::move(sp.bytes)));
    };
    offer_items(items, to);
    return offer;
  }

  // Runs `f` on the event thread and waits for its result.
  template <typename F>
  auto call(F f) -> AccessResult<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stop_ || ended_.load()) return std::unexpected(closed());
      // Pushed under the lock, so that end() sees every command and answers it.
      (void)commands_tx_.push([promise, f = std::move(f)](bool run) mutable {
        if (run) promise->set_value(f());
        else promise->set_value(std::nullopt);
      });
    }
    wake();
    if (future.wait_for(kCommandWait) != std::future_status::ready) {
      return std::unexpected(other_error("the clipboard event thread did not answer"));
    }
    auto v = future.get();
    if (!v) return std::unexpected(closed());
    return std::move(*v);
  }

  // The bytes of one type of the selection seen as `serial`; nothing when it gave none.
  AccessResult<std::optional<std::vector<uint8_t>>> read_type(uint64_t serial, std::string type) {
    auto fd = call([this, serial, type]() -> std::optional<Fd> {
      if (serial != serial_ || !selection_) return std::nullopt;
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Fd();
      Fd read_end(p[0]), write_end(p[1]);
      // Only our end: the source may write to its own end as it likes.
      ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
      // The request holds a copy of the descriptor until it is sent.
      P::receive(selection_, type.c_str(), write_end.get());
      wl_display_flush(conn_.display);
      return read_end;
    });
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return std::unexpected(other_error("the clipboard changed while it was read"));
    if (!(*fd)->valid()) return std::unexpected(other_error("no pipe for the clipboard read"));

    std::vector<uint8_t> out;
    const auto item_deadline = Clock::now() + kItemWait;
    auto idle_deadline = Clock::now() + kIdleWait;
    uint8_t buf[65536];
    for (;;) {
      const auto deadline = std::min(item_deadline, idle_deadline);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(other_error("the clipboard owner did not answer"));
      pollfd p{(*fd)->get(), POLLIN, 0};
      const int n = ::poll(&p, 1, int(left));
      if (n < 0 && errno != EINTR)
        return std::unexpected(other_error(fmt::format("poll failed: {}", std::strerror(errno))));
      if (n <= 0) continue;
      const ssize_t got = ::read((*fd)->get(), buf, sizeof buf);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::unexpected(other_error(fmt::format("reading the clipboard failed: {}", std::strerror(errno))));
      }
      if (out.size() + size_t(got) > kMaxReadItem)
        return std::unexpected(other_error("clipboard item larger than 256 MiB refused"));
      out.insert(out.end(), buf, buf + got);
      idle_deadline = Clock::now() + kIdleWait;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  void wake() {
    const uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The event thread.
  void run() {
    // Writing to a reader that went away must give EPIPE here, not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    wl_display* d = conn_.display;
    for (;;) {
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return end("dispatching Wayland events failed");
      }
      bool want_out = false;
      if (wl_display_flush(d) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(d);
          return end("flushing the Wayland connection failed");
        }
        want_out = true;
      }
      std::vector<pollfd> fds;
      fds.push_back({wl_display_get_fd(d), short(POLLIN | (want_out ? POLLOUT : 0)), 0});
      fds.push_back({wake_.get(), POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (const auto& s : sends_) {
        fds.push_back({s.fd.get(), POLLOUT, 0});
        next = std::min(next, s.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int n = ::poll(fds.data(), fds.size(), int(std::max<int64_t>(wait, 0)));
      if (n < 0 && errno != EINTR) {
        wl_display_cancel_read(d);
        return end("poll failed");
      }
      if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(d) < 0) return end("reading Wayland events failed");
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) return end("dispatching Wayland events failed");
      if (finished_) return end("the data-control device was finished");
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      while (auto c = commands_.try_pop()) (*c)(true);
      progress_sends();
    }
    end(std::string());
  }

  void progress_sends() {
    const auto now = Clock::now();
    for (auto it = sends_.begin(); it != sends_.end();) {
      Send& s = *it;
      bool done = false;
      // A bounded share per turn, so that one reader cannot hold the others up.
      for (int turn = 0; turn < 16 && !done; ++turn) {
        if (s.offset >= s.data->size()) {
          done = true;
          break;
        }
        const size_t n = std::min<size_t>(65536, s.data->size() - s.offset);
        const ssize_t w = ::write(s.fd.get(), s.data->data() + s.offset, n);
        if (w > 0) {
          s.offset += size_t(w);
          s.deadline = now + kSendWait;
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && errno == EAGAIN) {
          break;
        } else {
          if (errno == EPIPE) {
            // The blocked signal raised by the write is taken off this thread.
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{};
            sigtimedwait(&pipe_set, nullptr, &zero);
          }
          done = true;
        }
      }
      if (!done && now >= s.deadline) done = true;
      it = done ? sends_.erase(it) : std::next(it);
    }
  }

  void end(const std::string& reason) {
    if (!reason.empty()) WLOG_DEBUG("Wayland clipboard context stopped: {}", reason);
    {
      std::lock_guard lock(mutex_);
      ended_.store(true);
    }
    synced_cv_.notify_all();
    // Nothing is pushed once `ended_` is set.
    while (auto c = commands_.try_pop()) (*c)(false);
  }

  void drop_offers_except(Offer* keep) {
    for (auto it = offers_.begin(); it != offers_.end();) {
      if (it->first == keep) {
        ++it;
        continue;
      }
      P::destroy(it->first);
      it = offers_.erase(it);
    }
  }

  static void on_data_offer(void* data, typename P::Device*, Offer* offer) {
    auto* self = static_cast<Context*>(data);
    auto state = std::make_unique<OfferState>();
    state->offer = offer;
    P::listen(offer, &kOfferListener, state.get());
    self->offers_[offer] = std::move(state);
  }
  static void on_offer_type(void* data, Offer*, const char* type) {
    auto* state = static_cast<OfferState*>(data);
    if (state->types.size() < kMaxOfferTypes) state->types.emplace_back(type);
  }
  static void on_selection(void* data, typename P::Device*, Offer* offer) {
    auto* self = static_cast<Context*>(data);
    self->drop_offers_except(offer);
    self->selection_ = offer;
    ++self->serial_;
  }
  static void on_primary_selection(void* data, typename P::Device*, Offer*) {
    auto* self = static_cast<Context*>(data);
    self->drop_offers_except(self->selection_);
  }
  static void on_finished(void* data, typename P::Device*) { static_cast<Context*>(data)->finished_ = true; }

  static void on_send(void* data, Source*, const char* type, int32_t fd) {
    auto* state = static_cast<SourceState*>(data);
    Context* self = state->owner;
    Fd owned(fd);
    if (self->sends_.size() >= kMaxSends) return;
    auto it = std::find_if(state->served.begin(), state->served.end(),
                           [&](const auto& s) { return s.first == type; });
    if (it == state->served.end()) return;
    if (::fcntl(owned.get(), F_SETFL, ::fcntl(owned.get(), F_GETFL) | O_NONBLOCK) != 0) return;
    self->sends_.push_back(Send{std::move(owned), it->second, 0, Clock::now() + kSendWait});
  }
  static void on_cancelled(void* data, Source* source) {
    auto* state = static_cast<SourceState*>(data);
    Context* self = state->owner;
    // Answers in progress keep their bytes; the source itself is released.
    P::destroy(source);
    std::erase_if(self->sources_, [&](const auto& s) { return s.get() == state; });
  }
  static void on_sync_done(void* data, wl_callback* cb, uint32_t) {
    auto* self = static_cast<Context*>(data);
    wl_callback_destroy(cb);
    {
      std::lock_guard lock(self->mutex_);
      ++self->synced_;
    }
    self->synced_cv_.notify_all();
  }

  static constexpr typename P::DeviceListener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                  on_primary_selection};
  static constexpr typename P::OfferListener kOfferListener = {on_offer_type};
  static constexpr typename P::SourceListener kSourceListener = {on_send, on_cancelled};
  static constexpr wl_callback_listener kSyncListener = {on_sync_done};

  Connection conn_;
  typename P::Manager* manager_ = nullptr;
  typename P::Device* device_ = nullptr;
  Fd wake_;
  std::thread thread_;

  // The event thread's own (and start()'s, before the thread runs).
  std::map<Offer*, std::unique_ptr<OfferState>> offers_;
  Offer* selection_ = nullptr;
  uint64_t serial_ = 0;
  std::vector<std::unique_ptr<SourceState>> sources_;
  std::list<Send> sends_;
  bool finished_ = false;
  uint64_t syncs_sent_ = 0;

  // Guards stop_ and synced_ and orders the command pushes; the queue's own lock nests inside it.
  std::mutex mutex_;
  // Not a channel::Signal: a waiter waits for the sync count to pass its ticket.
  std::condition_variable synced_cv_;
  channel::MailboxReceiver<std::function<void(bool)>> commands_;
  channel::MailboxSender<std::function<void(bool)>> commands_tx_ = commands_.sender();
  bool stop_ = false;
  uint64_t synced_ = 0;
  std::atomic<bool> ended_{false};
};

template <typename P>
Result<std::unique_ptr<ClipboardContext>> start_context(Connection conn) {
  auto ctx = std::make_unique<Context<P>>(std::move(conn));
  if (auto r = ctx->start(); !r) return std::unexpected(r.error());
  return ctx;
}

}  // namespace

Result<std::unique_ptr<ClipboardContext>> open_context() {
  Connection conn;
  conn.display = wl_display_connect(nullptr);
  if (!conn.display) return wyq_common::make_error("Cannot connect to the Wayland compositor");
  conn.registry = wl_display_get_registry(conn.display);
  wl_registry_add_listener(conn.registry, &kRegistryListener, &conn);
  if (wl_display_roundtrip(conn.display) < 0) return wyq_common::make_error("Cannot roundtrip with the Wayland compositor");
  if (!conn.seat) return wyq_common::make_error("The Wayland compositor has no seat");
  if (conn.ext) {
    // The newer protocol is used when both are there.
    if (conn.wlr) {
      zwlr_data_control_manager_v1_destroy(conn.wlr);
      conn.wlr = nullptr;
    }
    return start_context<ExtProtocol>(std::move(conn));
  }
  if (conn.wlr) return start_context<WlrProtocol>(std::move(conn));
  return wyq_common::make_error(
      "The Wayland compositor offers no data control (neither ext_data_control_v1 nor zwlr_data_control_v1)");
}

}  // namespace clipboard::wayland

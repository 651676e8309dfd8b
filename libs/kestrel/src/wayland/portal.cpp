// The screen-cast set-up over the desktop portal. Everything runs on the caller's
// thread: the step handlers are dispatched from a main context of the set-up's own
// while the wait loop iterates it.

#include "kestrel/wayland/portal.h"

#include <gio/gunixfdlist.h>
#include <gst/gst.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/processes.h"
#include "portal_request.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::pipewire {

struct PortalConnection::State {
  GDBusConnection* conn = nullptr;
  GMainContext* context = nullptr;

  ~State() {
    if (conn) {
      release_watches(conn);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
    }
    // Removed watches free their handlers from idle callbacks on this context.
    if (context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    if (conn) g_object_unref(conn);
    if (context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }
};

PortalConnection::PortalConnection() = default;
PortalConnection::~PortalConnection() = default;
PortalConnection::PortalConnection(PortalConnection&&) noexcept = default;
PortalConnection& PortalConnection::operator=(PortalConnection&&) noexcept = default;
PortalConnection::PortalConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
_GDBusConnection* PortalConnection::get() const { return state_ ? state_->conn : nullptr; }
void PortalConnection::close() { state_.reset(); }

PortalCaptureSession::~PortalCaptureSession() {
  if (pipewire_fd >= 0) ::close(pipewire_fd);
}
PortalCaptureSession::PortalCaptureSession(PortalCaptureSession&& o) noexcept
    : streams(std::move(o.streams)),
      session_handle(std::move(o.session_handle)),
      connection(std::move(o.connection)),
      pipewire_fd(std::exchange(o.pipewire_fd, -1)),
      persist_supported(o.persist_supported) {}
PortalCaptureSession& PortalCaptureSession::operator=(PortalCaptureSession&& o) noexcept {
  if (this != &o) {
    if (pipewire_fd >= 0) ::close(pipewire_fd);
    streams = std::move(o.streams);
    session_handle = std::move(o.session_handle);
    connection = std::move(o.connection);
    pipewire_fd = std::exchange(o.pipewire_fd, -1);
    persist_supported = o.persist_supported;
  }
  return *this;
}
int PortalCaptureSession::release_pipewire_fd() { return std::exchange(pipewire_fd, -1); }

std::atomic<bool>& PORTAL_POSITIONS_REPORTED() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

using Unexpected = std::unexpected<std::string>;

// No autolaunch: a missing session bus is an answer, never a reason to start one.
std::expected<std::string, DBusError> session_bus_address() {
  if (const char* a = g_getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* dir = g_getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    const std::string path = std::string(dir) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::unexpected(DBusError{"", "DBUS_SESSION_BUS_ADDRESS is not set"});
}

// A new private connection: a shared one would outlive the session's end.
std::expected<GDBusConnection*, DBusError> connect_session_bus() {
  auto address = session_bus_address();
  if (!address) return std::unexpected(address.error());
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
  if (!conn) return std::unexpected(dbus_error_from(error));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

// The type of a reply's first argument; empty when there is none.
std::string first_type(GVariant* reply) {
  if (!reply || g_variant_n_children(reply) < 1) return {};
  GVariant* first = g_variant_get_child_value(reply, 0);
  std::string type = g_variant_get_type_string(first);
  g_variant_unref(first);
  return type;
}

// `args` is consumed. The reply's first argument must have type `first`.
std::expected<GVariant*, DBusError> call(GDBusConnection* conn, const char* interface, const char* method,
                                         GVariant* args, std::string_view first, GUnixFDList** fds = nullptr) {
  GError* error = nullptr;
  GVariant* reply = fds ? g_dbus_connection_call_with_unix_fd_list_sync(
                              conn, kPortalDestination, kPortalPath, interface, method, args, nullptr,
                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, fds, nullptr, &error)
                        : g_dbus_connection_call_sync(conn, kPortalDestination, kPortalPath, interface, method, args,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return std::unexpected(dbus_error_from(error));
  if (const std::string found = first_type(reply); found != first) {
    g_variant_unref(reply);
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed",
                                     fmt::format("Reply argument 0: expected type {}, found {}", first,
                                                 found.empty() ? "nothing" : found)});
  }
  return reply;
}

std::expected<uint32_t, DBusError> get_u32_property(GDBusConnection* conn, const char* interface, const char* name) {
  auto reply = call(conn, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "v");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(*reply, "(v)", &inner);
  g_variant_unref(*reply);
  const bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32);
  const uint32_t value = ok ? g_variant_get_uint32(inner) : 0;
  const std::string found = g_variant_get_type_string(inner);
  g_variant_unref(inner);
  if (!ok) {
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed",
                                     fmt::format("Property {}: expected type u, found {}", name, found)});
  }
  return value;
}

// What every step handler carries by value.
struct StepContext {
  GDBusConnection* conn = nullptr;  // outlived by its watches' handlers
  std::shared_ptr<PortalSetupState> state;
  bool server_running = false;
  bool persist_supported = false;
  bool capture_cursor = false;
  std::string session_handle;
};

StepWork select_devices_work(StepContext ctx);
StepWork select_sources_work(StepContext ctx);
StepWork start_work(StepContext ctx);

class Options {
 public:
  Options() { g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT); }
  ~Options() {
    if (!taken_) g_variant_builder_clear(&builder_);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  void add(const char* key, const std::string& value) {
    g_variant_builder_add(&builder_, "{sv}", key, g_variant_new_string(value.c_str()));
  }
  void add(const char* key, uint32_t value) { g_variant_builder_add(&builder_, "{sv}", key, g_variant_new_uint32(value)); }
  void add(const char* key, bool value) { g_variant_builder_add(&builder_, "{sv}", key, g_variant_new_boolean(value)); }
  GVariant* take() {
    taken_ = true;
    return g_variant_builder_end(&builder_);
  }

 private:
  GVariantBuilder builder_;
  bool taken_ = false;
};

// Raises the stage, watches the request of `token` and only then makes the call
// that creates it. `args` builds the arguments once the watch is in place.
std::expected<void, std::string> issue(const StepContext& ctx, PortalStage stage, const char* token, StepWork next,
                                       const char* interface, const char* method,
                                       const std::function<GVariant*()>& args) {
  ctx.state->set_stage(stage);
  auto path = portal_request_path(ctx.conn, token);
  if (!path) return Unexpected(path.error().message);
  auto watched = watch_request(ctx.conn, *path, StepHandler{static_cast<uint8_t>(stage), ctx.state, std::move(next)});
  if (!watched) return Unexpected(watched.error().message);
  auto reply = call(ctx.conn, interface, method, args(), "o");
  if (!reply) return Unexpected(dbus_stage_error_text(stage_word(static_cast<uint8_t>(stage)), reply.error()));
  g_variant_unref(*reply);
  return {};
}

GVariant* with_handle(const std::string& handle, Options& options) {
  return g_variant_new("(o@a{sv})", handle.c_str(), options.take());
}

StepWork create_session_work(StepContext ctx) {
  return [ctx](const OrgFreedesktopPortalRequestResponse& r) mutable -> std::expected<void, std::string> {
    GVariant* value = g_variant_lookup_value(r.results, "session_handle", nullptr);
    if (!value) return Unexpected("Failed to obtain session_handle from response: " + r.debug_text());
    const bool is_text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH);
    std::string handle = is_text ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    if (!is_text) return Unexpected("Failed to convert session_handle to string.");
    // It goes back to the portal as an object path; anything else would abort GLib.
    if (!g_variant_is_object_path(handle.c_str())) return Unexpected("The session_handle is not an object path.");
    {
      std::unique_lock lock(ctx.state->handle_mutex, std::try_to_lock);
      if (!lock) return Unexpected("Failed to lock session.");
      ctx.state->session_handle = handle;
    }
    ctx.session_handle = handle;
    if (ctx.server_running) {
      Options options;
      if (ctx.persist_supported) {
        const std::string token = wyq_common::config::LocalConfig::get_option(kRestoreTokenOption);
        if (!token.empty()) options.add("restore_token", token);
        options.add("persist_mode", uint32_t{2});
      }
      options.add("handle_token", std::string("u3"));
      options.add("multiple", true);
      options.add("types", uint32_t{1});
      if (ctx.capture_cursor) {
        if (auto modes = available_cursor_modes(); modes && (*modes & 2u)) options.add("cursor_mode", uint32_t{2});
      }
      return issue(ctx, PortalStage::SelectSources, "u3", select_sources_work(ctx), kScreenCast, "SelectSources",
                   [&] { return with_handle(ctx.session_handle, options); });
    }
    Options options;
    options.add("handle_token", std::string("u2"));
    options.add("types", uint32_t{7});
    return issue(ctx, PortalStage::SelectDevices, "u2", select_devices_work(ctx), kRemoteDesktop, "SelectDevices",
                 [&] { return with_handle(ctx.session_handle, options); });
  };
}

StepWork select_devices_work(StepContext ctx) {
  return [ctx](const OrgFreedesktopPortalRequestResponse&) -> std::expected<void, std::string> {
    Options options;
    options.add("handle_token", std::string("u3"));
    if (ctx.server_running) options.add("multiple", true);
    options.add("types", uint32_t{1});
    return issue(ctx, PortalStage::SelectSources, "u3", select_sources_work(ctx), kScreenCast, "SelectSources",
                 [&] { return with_handle(ctx.session_handle, options); });
  };
}

StepWork select_sources_work(StepContext ctx) {
  return [ctx](const OrgFreedesktopPortalRequestResponse&) -> std::expected<void, std::string> {
    Options options;
    options.add("handle_token", std::string("u4"));
    return issue(ctx, PortalStage::Start, "u4", start_work(ctx), ctx.server_running ? kScreenCast : kRemoteDesktop,
                 "Start", [&] { return g_variant_new("(os@a{sv})", ctx.session_handle.c_str(), "", options.take()); });
  };
}

StepWork start_work(StepContext ctx) {
  return [ctx](const OrgFreedesktopPortalRequestResponse& r) -> std::expected<void, std::string> {
    const bool has_results = g_variant_n_children(r.results) > 0;
    if (ctx.server_running && ctx.persist_supported && has_results) {
      const char* token = nullptr;
      if (g_variant_lookup(r.results, "restore_token", "&s", &token)) {
        wyq_common::config::LocalConfig::set_option(std::string(kRestoreTokenOption), token);
        WLOG_INFO("Stored a new screen-cast restore token (***)");
      }
    }
    {
      std::lock_guard lock(ctx.state->streams_mutex);
      GVariant* streams = has_results ? g_variant_lookup_value(r.results, "streams", nullptr) : nullptr;
      if (streams && g_variant_is_container(streams)) {
        const size_t n = g_variant_n_children(streams);
        for (size_t i = 0; i < n; ++i) {
          GVariant* element = g_variant_get_child_value(streams, i);
          if (auto s = parse_stream(element)) ctx.state->streams.push_back(*s);
          g_variant_unref(element);
        }
      }
      if (streams) g_variant_unref(streams);
    }
    ctx.state->set_stage(PortalStage::OpenPipeWireRemote);
    std::lock_guard lock(ctx.state->fd_mutex);
    Options options;
    GUnixFDList* fds = nullptr;
    auto reply = call(ctx.conn, kScreenCast, "OpenPipeWireRemote", with_handle(ctx.session_handle, options), "h", &fds);
    if (!reply) {
      if (fds) g_object_unref(fds);
      return Unexpected(dbus_stage_error_text("open-pipewire-remote", reply.error()));
    }
    gint32 index = -1;
    g_variant_get(*reply, "(h)", &index);
    g_variant_unref(*reply);
    GError* error = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      DBusError e = error ? dbus_error_from(error) : DBusError{"", "The reply carried no descriptor"};
      e.name = "org.freedesktop.DBus.Error.Failed";
      return Unexpected(dbus_stage_error_text("open-pipewire-remote", e));
    }
    ctx.state->pipewire_fd.reset(fd);
    return {};
  };
}

std::atomic<uint8_t>& server_running_cache() {
  static std::atomic<uint8_t> cache{0};
  return cache;
}

bool init_gstreamer(std::string& error_text) {
  static std::atomic<bool> ready{false};
  if (ready.load()) return true;
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    error_text = error ? error->message : "GStreamer initialisation failed";
    if (error) g_error_free(error);
    return false;
  }
  ready.store(true);
  return true;
}

// Keeps the set-up's context as this thread's default while the watches are added.
struct ThreadDefault {
  GMainContext* context;
  explicit ThreadDefault(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
  ~ThreadDefault() { g_main_context_pop_thread_default(context); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;
};

// Dispatches traffic for up to `span`, or until the set-up reached an end.
void process_for(GMainContext* context, std::chrono::milliseconds span, PortalSetupState& state) {
  bool elapsed = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(span.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &elapsed, nullptr);
  g_source_attach(timer, context);
  auto ended = [&] {
    if (state.failed.load()) return true;
    std::lock_guard lock(state.fd_mutex);
    return static_cast<bool>(state.pipewire_fd);
  };
  while (!elapsed && !ended()) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace

bool is_server_running() {
  auto& cache = server_running_cache();
  if (const uint8_t known = cache.load()) return known == 1;
  std::error_code ec;
  std::string self = std::filesystem::canonical(platform::proc_root() + "/self/exe", ec).string();
  if (ec) {
    auto link = platform::current_exe();
    if (!link) return false;  // asked again next time
    self = *link;
  }
  const auto processes = platform::process_snapshot();
  if (processes.empty()) return false;
  const uid_t me = ::geteuid();
  bool found = false;
  for (const auto& p : processes) {
    if (p.exe == self && p.args.size() >= 2 && p.args[1] == "--server" && p.uid == me) {
      found = true;
      break;
    }
  }
  cache.store(found ? 1 : 2);
  return found;
}

void forget_server_running() { server_running_cache().store(0); }

wyq_common::Result<uint32_t> available_cursor_modes() {
  auto conn = connect_session_bus();
  if (!conn) return wyq_common::make_error(conn.error().message);
  auto modes = get_u32_property(*conn, kScreenCast, "AvailableCursorModes");
  g_dbus_connection_close_sync(*conn, nullptr, nullptr);
  g_object_unref(*conn);
  if (!modes) return wyq_common::make_error(modes.error().message);
  return *modes;
}

wyq_common::Result<PortalCaptureSession> request_screen_cast(bool capture_cursor, PortalWait wait) {
  std::string gst_error;
  if (!init_gstreamer(gst_error)) return wyq_common::make_error(gst_error);

  auto owned = std::make_unique<PortalConnection::State>();
  owned->context = g_main_context_new();
  GMainContext* context = owned->context;
  PortalConnection connection;
  std::shared_ptr<PortalSetupState> state;
  bool persist_supported = false;
  {
    ThreadDefault scope(context);
    auto conn = connect_session_bus();
    if (!conn) return wyq_common::make_error(dbus_stage_error_text("session-bus", conn.error()));
    owned->conn = *conn;
    connection = PortalConnection(std::move(owned));

    state = std::make_shared<PortalSetupState>();
    StepContext ctx;
    ctx.conn = connection.get();
    ctx.state = state;
    ctx.capture_cursor = capture_cursor;
    ctx.server_running = is_server_running();
    if (auto version = get_u32_property(ctx.conn, kScreenCast, "version")) ctx.persist_supported = *version >= 4;
    persist_supported = ctx.persist_supported;

    auto path = portal_request_path(ctx.conn, "u1");
    if (!path) return wyq_common::make_error(dbus_stage_error_text("create-session", path.error()));
    auto watched = watch_request(ctx.conn, *path, StepHandler{1, state, create_session_work(ctx)});
    if (!watched) return wyq_common::make_error(dbus_stage_error_text("create-session", watched.error()));
    Options options;
    options.add("session_handle_token", std::string("u1"));
    options.add("handle_token", std::string("u1"));
    auto reply = call(ctx.conn, ctx.server_running ? kScreenCast : kRemoteDesktop, "CreateSession",
                      g_variant_new("(@a{sv})", options.take()), "o");
    if (!reply) return wyq_common::make_error(dbus_stage_error_text("create-session", reply.error()));
    g_variant_unref(*reply);

    for (uint32_t round = 0; round < wait.rounds; ++round) {
      process_for(context, wait.round, *state);
      if (g_dbus_connection_is_closed(ctx.conn)) {
        return wyq_common::make_error(
            dbus_stage_error_text(stage_word(state->stage.load()),
                                  DBusError{"org.freedesktop.DBus.Error.Disconnected", "The bus connection closed"}));
      }
      {
        std::lock_guard lock(state->fd_mutex);
        if (state->pipewire_fd) break;
      }
      if (state->failed.load()) break;
    }
  }

  std::scoped_lock lock(state->fd_mutex, state->handle_mutex, state->streams_mutex);
  bool had_fd = false;
  if (state->pipewire_fd) {
    had_fd = true;
    platform::UniqueFd copy(::fcntl(state->pipewire_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
      return wyq_common::make_error(
          stage_error_text("open-pipewire-remote", "internal", "Failed to duplicate the PipeWire descriptor"));
    }
    if (state->session_handle && !state->streams.empty()) {
      PortalCaptureSession session;
      session.streams = state->streams;
      session.session_handle = *state->session_handle;
      session.pipewire_fd = copy.release();
      session.persist_supported = persist_supported;
      session.connection = std::move(connection);
      return session;
    }
  }
  {
    std::lock_guard error_lock(state->error_mutex);
    if (state->first_error) return wyq_common::make_error(*state->first_error);
  }
  if (had_fd) return wyq_common::make_error(stage_error_text("streams", "empty", ""));
  return wyq_common::make_error(stage_error_text(stage_word(state->stage.load()), "no-response", ""));
}

}  // namespace kestrel::wayland::pipewire

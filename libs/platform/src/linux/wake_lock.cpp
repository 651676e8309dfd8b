// The wake lock over D-Bus (GDBus). Each lock opens its own bus connections, so
// closing them drops whatever the bus still holds for it.

#include "platform/wake_lock.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "plog.h"
#include "wyq_common/error.h"

namespace platform::linux {
namespace {

constexpr int kCallTimeoutMs = 3000;
constexpr std::string_view kReason = "incoming session";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string take_message(GError* error) {
  ErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

// A private connection, never the process's shared one: its close is the release.
struct Bus {
  GDBusConnection* conn = nullptr;
  Bus() = default;
  explicit Bus(GDBusConnection* c) : conn(c) {}
  Bus(Bus&& o) noexcept : conn(std::exchange(o.conn, nullptr)) {}
  Bus& operator=(Bus&&) = delete;
  ~Bus() {
    if (!conn) return;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// No autolaunch: a missing session bus is an answer, never a reason to start one.
wyq_common::Result<std::string> session_bus_address() {
  if (auto a = env("DBUS_SESSION_BUS_ADDRESS"); !a.empty()) return a;
  if (auto dir = env("XDG_RUNTIME_DIR"); !dir.empty()) {
    const std::string path = dir + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return wyq_common::make_error("DBUS_SESSION_BUS_ADDRESS is not set");
}

std::string system_bus_address() {
  if (auto a = env("DBUS_SYSTEM_BUS_ADDRESS"); !a.empty()) return a;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

wyq_common::Result<Bus> connect(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!conn) return wyq_common::make_error(take_message(error));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return Bus(conn);
}

// logind's inhibitor: a descriptor that keeps `what` blocked while it stays open.
wyq_common::Result<UniqueFd> logind_inhibit(const std::string& what, std::string_view app_name) {
  auto bus = connect(system_bus_address());
  if (!bus) return std::unexpected(bus.error());
  const std::string who(app_name);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus->conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what.c_str(), who.c_str(), std::string(kReason).c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!reply) return wyq_common::make_error(take_message(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (!fds) return wyq_common::make_error("logind answered without a descriptor");
  const int fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate we own
  g_object_unref(fds);
  if (fd < 0) return wyq_common::make_error(take_message(error));
  return UniqueFd(fd);
}

GVariant* inhibit_arguments(const IdleInhibitor& row, const std::string& app) {
  if (row.gnome_arguments) {
    return g_variant_new("(susu)", app.c_str(), 0u, std::string(kReason).c_str(), 8u);
  }
  return g_variant_new("(ss)", app.c_str(), std::string(kReason).c_str());
}

}  // namespace

struct WakeLock::IdleInhibit {
  Bus bus;
  const IdleInhibitor* row = nullptr;
  uint32_t cookie = 0;
};

WakeLock::WakeLock(WakeLock&& other) noexcept = default;

WakeLock& WakeLock::operator=(WakeLock&& other) noexcept {
  if (this != &other) {
    release();
    power_ = std::move(other.power_);
    idle_ = std::move(other.idle_);
  }
  return *this;
}

WakeLock::~WakeLock() { release(); }

void WakeLock::release() {
  power_.reset();
  if (!idle_) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      idle_->bus.conn, std::string(idle_->row->bus_name).c_str(), std::string(idle_->row->object_path).c_str(),
      std::string(idle_->row->interface).c_str(), std::string(idle_->row->release_method).c_str(),
      g_variant_new("(u)", idle_->cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    PLOG_DEBUG("wakelock: releasing the idle inhibit by closing the bus instead ({})", take_message(error));
  }
  idle_.reset();  // closes the connection either way
}

WakeLock WakeLock::take(bool display, std::string_view app_name) {
  WakeLock lock;
  // "idle" keeps the screen from blanking; "sleep" keeps the machine from suspending.
  auto first = logind_inhibit(display ? "sleep:idle" : "sleep", app_name);
  if (first) {
    lock.power_ = std::move(*first);
    return lock;
  }
  PLOG_INFO("wakelock: logind refused the display and idle inhibit ({})", first.error().message);
  if (auto second = logind_inhibit("sleep", app_name)) {
    lock.power_ = std::move(*second);
  } else {
    PLOG_INFO("wakelock: the logind idle/sleep inhibit did not come back either ({})", second.error().message);
  }
  if (!display) return lock;

  auto address = session_bus_address();
  auto bus = address ? connect(*address) : std::unexpected(address.error());
  if (!bus) {
    PLOG_INFO("wakelock: no session bus for the idle inhibit fallback ({})", bus.error().message);
    return lock;
  }
  const std::string app(app_name);
  std::vector<std::string> failures;
  for (const auto& row : kIdleInhibitors) {
    const std::string name(row.bus_name);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus->conn, name.c_str(), std::string(row.object_path).c_str(), std::string(row.interface).c_str(), "Inhibit",
        inhibit_arguments(row, app), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      failures.push_back(name + ": " + take_message(error));
      continue;
    }
    std::optional<uint32_t> cookie;
    if (g_variant_n_children(reply) > 0) {
      GVariant* first_value = g_variant_get_child_value(reply, 0);
      if (g_variant_is_of_type(first_value, G_VARIANT_TYPE_UINT32)) cookie = g_variant_get_uint32(first_value);
      g_variant_unref(first_value);
    }
    const std::string shape = g_variant_get_type_string(reply);
    g_variant_unref(reply);
    if (!cookie) {
      failures.push_back(name + ": unexpected reply of type " + shape);
      continue;
    }
    PLOG_INFO("wakelock: holding a {} idle inhibit (cookie {})", name, *cookie);
    lock.idle_ = std::make_unique<IdleInhibit>(IdleInhibit{std::move(*bus), &row, *cookie});
    return lock;
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  PLOG_INFO("wakelock: no session idle inhibitor answered, so the compositor may still blank this screen ({})", joined);
  return lock;
}

}  // namespace platform::linux

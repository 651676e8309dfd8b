#pragma once

// The request pattern every portal step shares: predicted request paths, the
// Response watch, the stage error texts and the state one set-up shares.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/wayland/portal.h"
#include "platform/fd.h"

namespace kestrel::wayland::pipewire {

inline constexpr std::string_view kLogTarget = "kestrel::wayland::pipewire";
inline constexpr const char* kPortalDestination = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr int kCallTimeoutMs = 1000;
inline constexpr std::string_view kRestoreTokenOption = "wayland-restore-token";

enum class PortalStage : uint8_t {
  CreateSession = 1,
  SelectDevices = 2,
  SelectSources = 3,
  Start = 4,
  OpenPipeWireRemote = 5,
};

std::string_view stage_word(uint8_t stage);

// A failure before it becomes a stage error text: the set-up's own (no name) or
// one of the bus (name and message). Displaying it gives the message.
struct DBusError {
  std::string name;
  std::string message;
  const std::string& what() const { return message; }
  std::string debug_text() const;
};

// Takes ownership of `error` (may be null).
DBusError dbus_error_from(GError* error);

std::string stage_error_text(std::string_view stage, std::string_view kind, std::string_view detail);
std::string dbus_stage_error_text(std::string_view stage, DBusError error);

// "/org/freedesktop/portal/desktop/request/<sender>/<token>".
std::expected<std::string, DBusError> portal_request_path(std::string_view unique_name, std::string_view token);
std::expected<std::string, DBusError> portal_request_path(GDBusConnection* connection, std::string_view token);

struct PortalSetupState {
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::string> first_error;
  std::atomic<uint8_t> stage{static_cast<uint8_t>(PortalStage::CreateSession)};
  std::mutex handle_mutex;
  std::optional<std::string> session_handle;
  std::mutex fd_mutex;
  platform::UniqueFd pipewire_fd;
  std::mutex streams_mutex;
  std::vector<PortalStream> streams;

  void set_stage(PortalStage s) { stage.store(static_cast<uint8_t>(s)); }
};

void keep_first_error(PortalSetupState& state, std::string text);

// The arguments of the Response signal.
struct OrgFreedesktopPortalRequestResponse {
  uint32_t response = 0;
  GVariant* results = nullptr;  // a{sv}, borrowed from the signal
  // The restore token is masked: it grants screen access without asking.
  std::string debug_text() const;
};

// The work one step does on a successful response: a "wl-stage:" text or a plain
// text (reported as internal) on failure.
using StepWork = std::function<std::expected<void, std::string>(const OrgFreedesktopPortalRequestResponse&)>;

struct StepHandler {
  uint8_t step = 1;
  std::shared_ptr<PortalSetupState> state;
  StepWork work;
};

// Registers the watch; the handler stays until the connection is released.
std::expected<void, DBusError> watch_request(GDBusConnection* connection, const std::string& request_path,
                                             StepHandler handler);
// Registered watches of a connection, removed when it is released.
void release_watches(GDBusConnection* connection);

// One stream element of the Start results; none when it is skipped or refused.
std::optional<PortalStream> parse_stream(GVariant* element);

// Masks the restore token in a variant's printed form.
std::string masked_variant_text(GVariant* value);

}  // namespace kestrel::wayland::pipewire

// The signed custom client configuration ("custom.txt" beside the executable)
// and the routing of its settings objects into the option maps.

#include "common/identity/custom_client.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/identity/build_settings.h"
#include "platform/file_read.h"
#include "platform/processes.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace common {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

namespace cfg = wyq_common::config;

// Per-session viewing options.
constexpr std::array<std::string_view, 29> kDisplaySettingKeys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor",
    "follow_remote_cursor", "follow_remote_window", "zoom-cursor", "show_quality_monitor",
    "disable_audio", "enable-file-copy-paste", "disable_clipboard", "lock_after_session_end",
    "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel", "swap-left-right-mouse",
    "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session", "view_style",
    "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};

// Per-user interface options.
constexpr std::array<std::string_view, 49> kLocalSettingKeys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions", "enable-check-update",
    "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory", "enable-tcp-punch",
    "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux", "enable-webrtc",
    "relay-fallback-delay", "touch-mode", "show-virtual-mouse", "show-virtual-joystick",
    "allow-ask-for-note", "use-system-http-client",
};

// Options of the stored device configuration.
constexpr std::array<std::string_view, 60> kServerSettingKeys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open",
    "allow-auto-record-incoming", "windows-service-video-save-directory", "enable-abr",
    "allow-remove-wallpaper", "allow-always-software-render", "enable-hwcodec", "approve-mode",
    "verification-method", "temporary-password-length", "proxy-url", "proxy-username", "proxy-password",
    "custom-rendezvous-server", "api-server", "key", "allow-websocket", "preset-address-book-name",
    "preset-address-book-tag", "preset-address-book-alias", "preset-address-book-password",
    "preset-address-book-note", "preset-device-username", "preset-device-name", "preset-note",
    "enable-directx-capture", "enable-android-software-encoding-half-scale", "enable-trusted-devices",
    "relay-server", "ice-servers", "disable-udp", "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions", "allow-auto-update", "allow-kcp-congestion-control",
    "allow-webrtc-congestion-control",
};

// Built-in switches of a branded build.
constexpr std::array<std::string_view, 36> kBuiltinSettingKeys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-general-settings", "hide-security-settings",
    "hide-network-settings", "hide-server-settings", "hide-proxy-settings",
    "hide-remote-printer-settings", "hide-websocket-settings", "hide-stop-service",
    "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-https-21114",
    "allow-hostname-as-id", "register-device", "hide-powered-by-me", "main-window-always-on-top",
    "file-transfer-max-files", "disable-change-permanent-password", "disable-change-id",
    "disable-unlock-pin", "use-raw-tcp-for-api", "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window", "allow-command-line-settings-when-settings-disabled",
};

std::string replaced(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

template <size_t N>
RoutingMap routing_map(const std::array<std::string_view, N>& keys) {
  RoutingMap map;
  for (auto key : keys) map.emplace(replaced(key, '_', '-'), std::string(key));
  return map;
}


// A signed file of a few kilobytes; anything larger is not one.
constexpr size_t kCustomClientCap = platform::kMiB;

}  // namespace

const CustomClientRouting& custom_client_routing() {
  static const CustomClientRouting routing{
      routing_map(kDisplaySettingKeys),
      routing_map(kLocalSettingKeys),
      routing_map(kServerSettingKeys),
      routing_map(kBuiltinSettingKeys),
  };
  return routing;
}

void load_custom_client_settings(const nlohmann::json& settings, const RoutingMap& display,
                                 const RoutingMap& local, const RoutingMap& server,
                                 const RoutingMap& builtin, bool override_settings) {
  if (!settings.is_object()) return;
  auto& display_map = override_settings ? cfg::OVERRIDE_DISPLAY_SETTINGS() : cfg::DEFAULT_DISPLAY_SETTINGS();
  auto& local_map = override_settings ? cfg::OVERRIDE_LOCAL_SETTINGS() : cfg::DEFAULT_LOCAL_SETTINGS();
  auto& server_map = override_settings ? cfg::OVERRIDE_SETTINGS() : cfg::DEFAULT_SETTINGS();
  auto& builtin_map = cfg::BUILTIN_SETTINGS();
  // Always this order, so that no reader or writer of two maps can deadlock with us.
  std::unique_lock display_lock(display_map.mu);
  std::unique_lock local_lock(local_map.mu);
  std::unique_lock server_lock(server_map.mu);
  std::unique_lock builtin_lock(builtin_map.mu);

  const std::pair<const RoutingMap*, cfg::SettingsMap*> routes[] = {
      {&display, &display_map}, {&local, &local_map}, {&server, &server_map}, {&builtin, &builtin_map}};
  // Object members are kept sorted by name, so this visits them in byte order.
  for (const auto& [name, value] : settings.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    bool routed = false;
    for (const auto& [lookup, target] : routes) {
      if (auto it = lookup->find(name); it != lookup->end()) {
        target->map[it->second] = text;
        routed = true;
        break;
      }
    }
    if (routed) continue;
    std::string dash = replaced(name, '_', '-');
    std::string underscore = replaced(dash, '-', '_');
    for (const auto& route : routes) {
      route.second->map[underscore] = text;
      route.second->map[dash] = text;
    }
  }
}

void read_custom_client_config_from(const std::string& path, std::string_view public_key_b64) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;

  // Read without blocking and at most up to the cap, should the entry change meanwhile.
  auto text = platform::read_regular_file(path, kCustomClientCap);
  if (!text || !text::is_valid_utf8(*text)) {
    WLOG_ERROR("Failed to read custom client config");
    return;
  }
  auto signed_message = wyq_common::base64_decode(text::trim_unicode_space(*text));
  if (!signed_message) {
    WLOG_ERROR("Failed to decode custom client config");
    return;
  }
  auto key = wyq_common::base64_decode(public_key_b64);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    WLOG_ERROR("Failed to parse public key of custom client");
    return;
  }
  if (sodium_init() < 0 || signed_message->size() < crypto_sign_BYTES) {
    WLOG_ERROR("Failed to dec custom client config");
    return;
  }
  std::vector<unsigned char> message(signed_message->size() - crypto_sign_BYTES + 1);
  unsigned long long message_len = 0;
  if (crypto_sign_open(message.data(), &message_len, signed_message->data(), signed_message->size(),
                       key->data()) != 0) {
    WLOG_ERROR("Failed to dec custom client config");
    return;
  }
  auto config = nlohmann::json::parse(message.begin(), message.begin() + static_cast<ptrdiff_t>(message_len),
                                      nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) {
    WLOG_ERROR("Failed to parse custom client config");
    return;
  }

  if (auto it = config.find("app-name"); it != config.end()) {
    if (it->is_string()) cfg::set_app_name(it->get<std::string>());
    config.erase(it);
  }
  const auto& routing = custom_client_routing();
  constexpr std::pair<std::string_view, bool> kLayers[] = {{"default-settings", false}, {"override-settings", true}};
  for (auto [member, override_settings] : kLayers) {
    if (auto it = config.find(std::string(member)); it != config.end()) {
      load_custom_client_settings(*it, routing.display, routing.local, routing.server, routing.builtin,
                                  override_settings);
      config.erase(it);
    }
  }
  for (const auto& [name, value] : config.items()) {
    if (value.is_string()) cfg::FIXED_SETTINGS().set(name, value.get<std::string>());
  }
}

void read_custom_client_config() {
  auto exe = platform::current_exe();
  if (!exe) return;
  auto dir = std::filesystem::path(*exe).parent_path();
  if (dir.empty()) return;
  read_custom_client_config_from((dir / "custom.txt").string(), build_settings::custom_client_public_key());
}

}  // namespace common

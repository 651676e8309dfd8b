// Per-peer records: the file path of a peer id, the file's TOML form, storing
// with sealed secrets, and the default record.

#include "wyq_common/config/peer_config.h"

#include <sodium.h>

#include <mutex>
#include <shared_mutex>

#include "config/peer_config_internal.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/config/toml_writer.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
namespace ps = password_security;

std::vector<std::string> integers(const auto& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(std::to_string(v));
  return out;
}

std::vector<std::string> strings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(TomlWriter::value(v));
  return out;
}

void wipe(auto& plain) {
  if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
}

// A secret that cannot be sealed (too long, or the sealing failed) is left out
// rather than written in clear.
void seal_bytes(std::vector<uint8_t>& secret) {
  auto sealed = ps::encrypt_vec_or_original(secret, ps::kSecretMaxLen);
  wipe(secret);
  if (sealed) {
    secret = std::move(*sealed);
  } else {
    WLOG_WARN("A peer password cannot be stored: {}", sealed.error().message);
    secret.clear();
  }
}

void seal_text(std::string& secret, std::string_view key) {
  auto sealed = ps::encrypt_str_or_original(secret, ps::kSecretMaxLen);
  wipe(secret);
  if (sealed) {
    secret = std::move(*sealed);
  } else {
    WLOG_WARN("The peer option {} cannot be stored: {}", key, sealed.error().message);
    secret.clear();
  }
}

}  // namespace

std::filesystem::path PeerConfig::path(std::string_view id) {
  // The system call would cut the name at the NUL and reach another file.
  if (id.find('\0') != std::string_view::npos) return {};
  std::string stem;
  if (id.find_first_of("<>:/\\|?*") != std::string_view::npos) {
    stem = "base64_" + wyq_common::base64_encode({reinterpret_cast<const uint8_t*>(id.data()), id.size()});
    // A "/" of the Base64 text separates directories; a trailing one names no file.
    while (stem.ends_with('/')) stem.pop_back();
  } else {
    stem = std::string(id);
  }
  fs::path dir = Config::path("peers");
  if (dir.empty()) return {};
  return Config::with_toml_extension(dir / fs::path(stem));
}

std::string PeerConfig::to_toml() const {
  TomlWriter w;
  w.array("password", integers(password));
  w.array("size", integers(size));
  w.array("size_ft", integers(size_ft));
  w.array("size_pf", integers(size_pf));
  if (!view_style.empty()) w.string("view_style", view_style);
  if (!scroll_style.empty()) w.string("scroll_style", scroll_style);
  w.integer("edge_scroll_edge_thickness", edge_scroll_edge_thickness);
  if (!image_quality.empty()) w.string("image_quality", image_quality);
  if (!custom_image_quality.empty()) w.array("custom_image_quality", integers(custom_image_quality));
  w.boolean("show_remote_cursor", show_remote_cursor);
  w.boolean("lock_after_session_end", lock_after_session_end);
  w.boolean("terminal-persistent", terminal_persistent);
  w.boolean("privacy_mode", privacy_mode);
  w.boolean("allow_swap_key", allow_swap_key);
  std::vector<std::string> forwards;
  for (const auto& [local, host, remote] : port_forwards) {
    forwards.push_back(
        TomlWriter::inline_array({std::to_string(local), TomlWriter::value(host), std::to_string(remote)}));
  }
  w.array("port_forwards", forwards);
  w.integer("direct_failures", direct_failures);
  w.boolean("disable_audio", disable_audio);
  w.boolean("disable_clipboard", disable_clipboard);
  w.boolean("enable-file-copy-paste", enable_file_copy_paste);
  w.boolean("show_quality_monitor", show_quality_monitor);
  w.boolean("follow_remote_cursor", follow_remote_cursor);
  w.boolean("follow_remote_window", follow_remote_window);
  if (!keyboard_mode.empty()) w.string("keyboard_mode", keyboard_mode);
  w.boolean("view_only", view_only);
  w.boolean("show_my_cursor", show_my_cursor);
  w.boolean("sync-init-clipboard", sync_init_clipboard);
  if (!reverse_mouse_wheel.empty()) w.string("reverse_mouse_wheel", reverse_mouse_wheel);
  if (!displays_as_individual_windows.empty()) {
    w.string("displays_as_individual_windows", displays_as_individual_windows);
  }
  if (!use_all_my_displays_for_the_remote_session.empty()) {
    w.string("use_all_my_displays_for_the_remote_session", use_all_my_displays_for_the_remote_session);
  }
  w.integer("trackpad-speed", trackpad_speed);
  for (const auto& [name, r] : custom_resolutions) {
    w.table({"custom_resolutions", name});
    w.integer("w", r.w);
    w.integer("h", r.h);
  }
  if (!options.empty()) {
    w.table("options");
    for (const auto& [k, v] : options) w.string(k, v);
  }
  w.table("ui_extra");
  for (const auto& [k, v] : ui_extra) w.string(k, v);
  w.table("info");
  w.string("username", info.username);
  w.string("hostname", info.hostname);
  w.string("platform", info.platform);
  w.table("transfer");
  w.array("write_jobs", strings(transfer.write_jobs));
  w.array("read_jobs", strings(transfer.read_jobs));
  return w.str();
}

void PeerConfig::store(std::string_view id) const {
  PeerConfig copy = *this;
  seal_bytes(copy.password);
  for (auto key : peer_detail::kSecretOptions) {
    if (auto it = copy.options.find(std::string(key)); it != copy.options.end()) seal_text(it->second, key);
  }
  auto r = write_config_file(path(id), copy.to_toml());
  if (!r) WLOG_ERROR("Failed to store config: {}", r.error().message);
}

void PeerConfig::store_locked(std::string_view id) const {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  store(id);
}

PeerConfig PeerConfig::defaults() { return defaults(peer_detail::global_user_defaults()); }

PeerConfig PeerConfig::defaults(const UserDefaultLookup& ud) {
  using namespace peer_detail;
  PeerConfig c;
  c.view_style = ud("view_style");
  c.scroll_style = ud("scroll_style");
  c.edge_scroll_edge_thickness = ud_int(ud, "edge-scroll-edge-thickness");
  c.image_quality = ud("image_quality");
  c.custom_image_quality = {ud_quality(ud)};
  c.show_remote_cursor = ud_flag(ud, "show_remote_cursor");
  c.lock_after_session_end = ud_flag(ud, "lock_after_session_end");
  c.terminal_persistent = ud_flag(ud, "terminal-persistent");
  c.privacy_mode = ud_flag(ud, "privacy_mode");
  c.allow_swap_key = ud_flag(ud, "allow_swap_key");
  c.disable_audio = ud_flag(ud, "disable_audio");
  c.disable_clipboard = ud_flag(ud, "disable_clipboard");
  c.enable_file_copy_paste = ud_flag(ud, "enable-file-copy-paste");
  c.show_quality_monitor = ud_flag(ud, "show_quality_monitor");
  c.follow_remote_cursor = ud_flag(ud, "follow_remote_cursor");
  c.follow_remote_window = ud_flag(ud, "follow_remote_window");
  c.view_only = ud_flag(ud, "view_only");
  c.show_my_cursor = ud_flag(ud, "show_my_cursor");
  c.sync_init_clipboard = ud_flag(ud, "sync-init-clipboard");
  c.reverse_mouse_wheel = ud("reverse_mouse_wheel");
  c.displays_as_individual_windows = ud("displays_as_individual_windows");
  c.use_all_my_displays_for_the_remote_session = ud("use_all_my_displays_for_the_remote_session");
  c.trackpad_speed = ud_int(ud, "trackpad-speed");
  for (auto key : {"codec-preference", "custom-fps", "zoom-cursor", "i444", "swap-left-right-mouse",
                   "collapse_toolbar"}) {
    c.options[key] = ud(key);
  }
  return c;
}

int32_t PeerConfig::default_edge_scroll_edge_thickness() {
  return peer_detail::ud_int(peer_detail::global_user_defaults(), "edge-scroll-edge-thickness");
}

int32_t PeerConfig::default_trackpad_speed() {
  return peer_detail::ud_int(peer_detail::global_user_defaults(), "trackpad-speed");
}

}  // namespace wyq_common::config

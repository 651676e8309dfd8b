#pragma once

// What the controlling side remembers about one remote peer: one TOML file per
// peer id in the peers directory of the configuration directory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::config {

struct Resolution {
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Resolution&) const = default;
};

struct PeerInfoSerde {
  std::string username;
  std::string hostname;
  std::string platform;
  bool operator==(const PeerInfoSerde&) const = default;
};

struct TransferSerde {
  std::vector<std::string> write_jobs;
  std::vector<std::string> read_jobs;
  bool operator==(const TransferSerde&) const = default;
};

// Gives the user default of a key; PeerConfig::from_toml and defaults use
// UserDefaultConfig::get unless given another.
using UserDefaultLookup = std::function<std::string(std::string_view key)>;

// Fields in the order of the file's keys; comments give keys that differ from the name.
struct PeerConfig {
  std::vector<uint8_t> password;  // plain in memory, sealed in the file
  std::array<int32_t, 4> size{};
  std::array<int32_t, 4> size_ft{};
  std::array<int32_t, 4> size_pf{};
  std::string view_style;
  std::string scroll_style;
  int32_t edge_scroll_edge_thickness = 0;
  std::string image_quality;
  std::vector<int32_t> custom_image_quality;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool terminal_persistent = false;  // "terminal-persistent"
  bool privacy_mode = false;
  bool allow_swap_key = false;
  std::vector<std::tuple<int32_t, std::string, int32_t>> port_forwards;
  int32_t direct_failures = 0;
  bool disable_audio = false;
  bool disable_clipboard = false;
  bool enable_file_copy_paste = false;  // "enable-file-copy-paste"
  bool show_quality_monitor = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
  std::string keyboard_mode;
  bool view_only = false;
  bool show_my_cursor = false;
  bool sync_init_clipboard = false;  // "sync-init-clipboard"
  std::string reverse_mouse_wheel;
  std::string displays_as_individual_windows;
  std::string use_all_my_displays_for_the_remote_session;
  int32_t trackpad_speed = 0;  // "trackpad-speed"
  std::map<std::string, Resolution> custom_resolutions;
  // Per-peer session options; "rdp_password", "os-username" and "os-password" are sealed in the file.
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_extra;
  PeerInfoSerde info;
  TransferSerde transfer;

  bool operator==(const PeerConfig&) const = default;

  // -- file form --
  // The pretty TOML text of the record as it is (no sealing).
  std::string to_toml() const;
  // Reads the TOML text of a peer file, secrets as written. Unusable values take
  // their fall-backs; a wrong kind of value where the form is strict fails the
  // whole read with an error naming the key. With `user_default` given, no file
  // is touched.
  static Result<PeerConfig> from_toml(std::string_view text);
  static Result<PeerConfig> from_toml(std::string_view text, const UserDefaultLookup& user_default);

  // -- the peer's file --
  // "peers/<id>.toml" in the configuration directory; ids holding one of
  // < > : / \ | ? * are named "base64_" + Base64 of the id. Empty for an id
  // that no file can be named after.
  static std::filesystem::path path(std::string_view id);
  // The peer's record, secrets opened; the default record when there is no usable file.
  static PeerConfig load(std::string_view id);
  // Applies `change` to the record the peer's file holds now and stores it, both
  // under the file's cross-process lock, so that two processes changing one peer's
  // settings keep each other's change. The record as stored.
  static PeerConfig update(std::string_view id, const std::function<void(PeerConfig&)>& change);
  // Writes the record with its secrets sealed, under the read lock of the device record.
  void store_locked(std::string_view id) const;
  // The same for a caller that holds that lock already. Failures are logged.
  void store(std::string_view id) const;

  // -- defaults --
  // The default record, built from the user defaults at the time of the call.
  static PeerConfig defaults();
  static PeerConfig defaults(const UserDefaultLookup& user_default);
  static int32_t default_edge_scroll_edge_thickness();
  static int32_t default_trackpad_speed();
};

}  // namespace wyq_common::config

#pragma once

// The login and display configuration of one controlling session, shared by the
// session thread, its helper threads and the viewer behind one reader-writer lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"
#include "wyq_common/config/peer_config.h"

namespace client {

using wyq_common::Result;
using wyq_common::make_error;

// 0 remote control, 1 file transfer, 2 port forward, 3 RDP forward, 4 camera, 5 terminal.
enum class ConnType : uint8_t {
  DefaultConn = 0,
  FileTransfer = 1,
  PortForward = 2,
  Rdp = 3,
  ViewCamera = 4,
  Terminal = 5,
};

// Where `SessionConfig::password` came from. `PersonalAb` carries the digest
// itself, `SharedAb` the plain shared password.
struct PasswordSource {
  struct PersonalAb {
    std::string value;
    bool operator==(const PersonalAb&) const = default;
  };
  struct SharedAb {
    std::string value;
    bool operator==(const SharedAb&) const = default;
  };
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  std::variant<Undefined, PersonalAb, SharedAb> value;
  bool operator==(const PasswordSource&) const = default;
};

// The connection token: {"password", "password_source", "session_id"}, or the
// same three as an array. Anything else is invalid as a whole.
struct ConnToken {
  std::string password;
  PasswordSource password_source;
  uint64_t session_id = 0;
  static Result<ConnToken> parse(std::string_view json);
};

struct OtherServer {
  std::string real_id;
  std::string server;
  std::string key;
  bool operator==(const OtherServer&) const = default;
};

// The built-in rendezvous server key (Base64 of 32 bytes), a build setting.
std::string builtin_rendezvous_key();

// Whether the session's road to the peer is direct; the numbers are the old values.
enum class RoadKind : uint8_t { Relayed = 0, Direct = 1, NotKnown = 2 };
inline RoadKind road_kind(bool direct) { return direct ? RoadKind::Direct : RoadKind::Relayed; }

struct SessionConfig {
  std::string id;
  ConnType conn_type = ConnType::DefaultConn;
  wyq_common::config::PeerConfig config = wyq_common::config::PeerConfig::defaults();
  bool remember = false;
  std::vector<uint8_t> password;
  PasswordSource password_source;
  message::Hash hash;
  uint64_t session_id = 0;
  std::optional<OtherServer> other_server;
  bool force_relay = false;
  bool request_relay = false;
  bool immediate_relay = false;
  RoadKind direct = RoadKind::NotKnown;
  std::optional<std::string> switch_uuid;
  std::optional<std::string> preset_password;
  bool switch_confirmed = false;
  bool enable_trusted_devices = false;
  int64_t version = 0;
  std::optional<message::Features> features;
  message::SupportedEncoding supported_encoding;
  std::optional<message::PeerInfo> peer_info;
  bool restart_requested = false;
  std::optional<std::chrono::steady_clock::time_point> restart_time;
  bool terminal_admin = false;
  std::string tunnel_host;
  int32_t tunnel_port = 0;
  bool tunnel_multiplex = false;
  bool tunnel_mux_enabled = false;
  std::optional<uint32_t> requested_fps;
  std::shared_ptr<std::pair<std::mutex, std::optional<uint32_t>>> custom_fps =
      std::make_shared<std::pair<std::mutex, std::optional<uint32_t>>>();
  bool recording_requested = false;
  bool recording_allowed = true;
  std::vector<uint8_t> mark_unsupported;
  // This round's peer stream: sealed, and the peer's key vouched for (gates the auto-login).
  bool stream_secured = false;
  bool peer_verified = false;

  // Called with the write lock held; never fails.
  void initialize(std::string id, ConnType conn_type, std::optional<std::string> switch_uuid,
                  std::optional<std::string> preset_password, std::optional<std::string> conn_token);

  std::string get_option(std::string_view key) const;
  bool get_toggle_option(std::string_view name) const;
  std::string remote_dir_option() const;

  // Loads the peer file afresh; writes only when the value changes. Write lock held.
  void set_option(std::string key, std::string value);
  std::optional<std::pair<int32_t, int32_t>> get_custom_resolution(int32_t display) const;
  void set_custom_resolution(int32_t display, std::optional<std::pair<int32_t, int32_t>> resolution);
  // Changes the peer's record as its file holds it now (under the file's lock),
  // stores it and keeps it as the copy. Write lock held.
  void update_peer_config(const std::function<void(wyq_common::config::PeerConfig&)>& change);

  // Read lock held by the caller.
  message::LoginRequest create_login_request(std::string_view os_username, std::string_view os_password,
                                             std::span<const uint8_t> password) const;
  // Write lock held by the caller.
  void handle_peer_info(const message::PeerInfo& pi);

  bool is_restarting_remote_device(std::chrono::steady_clock::time_point now) const;
};

// The record and its lock, shared by every handle of one session.
class SessionConfigCell {
 public:
  mutable std::shared_mutex mu;
  SessionConfig cfg;

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu);
    return f(cfg);
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu);
    return f(cfg);
  }

  void set_direct(RoadKind value);
  bool request_relay() const;
  bool immediate_relay() const;
  std::string get_string_field() const;  // the peer identity
};
using SharedSessionConfig = std::shared_ptr<SessionConfigCell>;

// Legacy always; Map except on Android; Map, Translate and Auto from 1.2.0.
bool is_keyboard_mode_supported(message::KeyboardMode mode, int64_t peer_version, std::string_view peer_platform);

// The id this device shows a peer for two-factor trust: HMAC-SHA-256 of a device
// secret and the peer's id, so that no two peers learn the same value.
std::vector<uint8_t> device_id_for_peer(std::string_view peer_id);

// `Auth2FA` with the code, and the device id when "trust-this-device" is "Y".
message::Auth2FA make_auth_2fa(const SessionConfig& cfg, std::string_view code);

}  // namespace client

#pragma once

// The configuration store: record files in the per-user configuration
// directory, the process-wide device and settings records, option layers,
// passwords and trusted devices.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/config/store.h"
#include "wyq_common/config/toml_writer.h"

namespace wyq_common::config {


// ---- records ----

struct KeyPair {
  std::vector<uint8_t> secret_key;
  std::vector<uint8_t> public_key;
  bool operator==(const KeyPair&) const = default;
};

struct TrustedDevice {
  std::vector<uint8_t> hwid;
  int64_t time = 0;  // ms since the Unix epoch when it was trusted
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;
  // Older than 90 days at `now_ms`.
  bool outdate(int64_t now_ms) const;
};

inline constexpr int64_t kTrustedDeviceLifetimeMs = 90LL * 86400000LL;

enum class ApproveMode { Both = 0, Password = 1, Click = 2 };

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  bool operator==(const Socks5Server&) const = default;

  // Writes the `socks` table, or nothing when absent.
  static void write_toml(const std::optional<Socks5Server>& socks, TomlWriter& writer);
};

// The device record: identity, permanent password, key pair, key confirmations.
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;

  // TOML form; `id` is written only when not empty.
  std::string to_toml() const;
  static Result<Config> from_toml(std::string_view text);
  static void serialize_keys_confirmed(const std::map<std::string, bool>& map, TomlWriter& writer);
  // Debug form for logs, without password, salt and key pair.
  std::string debug_string() const;

  // -- paths (the store's, store.h) --
  static fs::path path(std::string_view name) { return store_path(name); }
  static fs::path file_path(std::string_view suffix) { return store_file_path(suffix); }
  static fs::path with_toml_extension(fs::path p) { return ::wyq_common::config::with_toml_extension(std::move(p)); }
  static fs::path base_dir() { return store_base_dir(); }
  static fs::path log_path() { return store_log_path(); }


  // -- the device record --
  static Config load();
  // Seals secrets and writes PellamTarnovel.toml; failures are logged and returned.
  static Result<void> store(const Config& config);
  static Config get();
  // A whole record from another process: what it changed from this process's copy
  // is stored over what the file holds now. True when that changed the record; an
  // error when storing failed.
  static Result<bool> set(Config config);
  // Applies `change` (true when it changed something) to the record as the file
  // holds it now, under the file's cross-process lock, stores it, and makes it the
  // process-wide record. False when nothing changed.
  static Result<bool> update(const std::function<bool(Config&)>& change);
  static Config init_global();
  static std::optional<std::string> get_auto_id();
  static KeyPair get_key_pair();
  static void store_key_pair(KeyPair pair);

  // -- ID and key confirmations --
  static std::string get_id();
  static void set_id(std::string id);
  static bool get_key_confirmed();
  static void set_key_confirmed(bool value);
  static bool get_host_key_confirmed(std::string_view host);
  static void set_host_key_confirmed(std::string_view host, bool value);

  // -- settings record accessors --
  static int32_t get_serial();
  static int32_t get_nat_type();
  static void set_nat_type(int32_t nat_type);

  // -- options --
  static std::string get_option(std::string_view key);
  // An empty value removes the key. Returns the failure of the store.
  static Result<void> set_option(std::string key, std::string value);
  // Sets (an empty value removes) several options in one store.
  static Result<void> update_options(const std::map<std::string, std::string>& changes);
  static std::map<std::string, std::string> get_options();
  static void set_options(std::map<std::string, std::string> options);
  static bool get_bool_option(std::string_view key);

  // -- permanent password --
  static Result<void> validate_permanent_password_storage(Config& config);
  static bool set_permanent_password(std::string_view password);
  static std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
  static Result<bool> set_permanent_password_storage_and_salt(std::string_view storage,
                                                              std::string_view salt);
  static bool has_permanent_password();
  static bool has_preset_password();
  static bool is_permanent_password_preset();
  static std::string permanent_password_material();
  static std::string get_salt();
  static void set_salt(std::string salt);

  // -- server addresses (servers.h) --
  static std::string get_rendezvous_server();
  static std::vector<std::string> get_rendezvous_servers();
  static void update_latency(const std::string& server, int64_t latency);
  static void reset_server_latencies();

  // -- trusted devices --
  static std::vector<TrustedDevice> get_trusted_devices();
  static void set_trusted_devices(std::vector<TrustedDevice> devices);
  static void add_trusted_device(TrustedDevice device);
  static void remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids);
  static std::string get_trusted_devices_json();

  // -- proxy settings --
  static std::optional<Socks5Server> get_socks();
  static void set_socks(std::optional<Socks5Server> socks);
  static bool is_proxy_configured();
};

// The settings record: stored options, chosen server, NAT type, serial,
// unlock PIN, sealed trusted-device list and proxy.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  bool operator==(const Config2&) const = default;

  std::string to_toml() const;
  static Result<Config2> from_toml(std::string_view text);

  static Config2 load();
  static Config2 read_file();
  static Result<void> store(const Config2& config);
  // Applies `change` (true when it changed something) to the record as the file
  // holds it now, under the file's cross-process lock, stores it, and makes it
  // the process-wide record.
  static Result<void> update(const std::function<bool(Config2&)>& change);
  static Config2 get();
  // As Config::set: only what `config` changed from this process's copy is stored.
  static Result<bool> set(Config2 config);
  static std::string get_unlock_pin();
  // Refuses a PIN too long to be sealed.
  static Result<void> set_unlock_pin(std::string pin);
};

bool is_disable_unlock_pin();

// ---- option layers and switches ----

std::optional<std::string> lookup_option_layers(const SettingsMap& first,
                                                const std::map<std::string, std::string>& middle,
                                                const SettingsMap& last, std::string_view key);
bool should_store_option(const SettingsMap& overrides, std::string_view key,
                         const SettingsMap& defaults, std::string_view value);
bool option_value_to_bool(std::string_view key, std::string_view value);
ApproveMode approve_mode();
bool permanent_password_allowed();
bool hide_cm_allowed();
bool allow_websocket();
bool is_register_device_disabled();
bool is_disable_change_id();
bool is_disable_change_permanent_password();
bool is_outgoing_only();
bool is_incoming_only();
// A fixed setting of the build that is exactly "Y".
bool is_fixed_setting_on(std::string_view key);

// ---- device ID ----

std::optional<std::string> gen_id_from_interfaces();

// A change for Config::update: the record's ID becomes `id` when it is still `was`,
// and a changed ID is no longer confirmed by the rendezvous server. Whether it changed.
bool replace_id(Config& record, std::string_view was, std::string_view id);
// One link-layer address of the interface list; tests inject their own list.
using MacAddress = std::array<uint8_t, 6>;
std::optional<std::string> gen_id_from_macs(const std::vector<std::optional<MacAddress>>& macs);

// Keeps the stored text when it still opens to `plain`, else seals `plain` anew.
Result<std::string> encrypt_if_changed(std::string_view plain, std::string_view stored);

// ---- passwords ----

std::pair<std::string, std::string> preset_password_and_salt();

// ---- the file store ----

// Waits, at most 5 s, for background saves (a new key pair or id) to reach the file.
// Runs at normal exit; a process ending with _Exit calls it first.
void wait_for_pending_saves();
// Whether a newly generated device id is saved in the background too: for the
// roles that dial at once, whose first request the store's fsync held back. Off
// by default, so that no process removes its directory under a save.
void save_generated_id_in_background(bool on);

// Every process-wide record reads its file again at its next use, what was cached
// of the files goes and the temporary password is drawn again, as in a new process:
// for a process whose HOME changes (the test programs between tests). Waits for
// the background saves first.
void forget_loaded_records();

namespace detail {

struct ConfigGlobal {
  std::shared_mutex mu;
  Config value;
};
// CONFIG: built by Config::init_global on first use.
ConfigGlobal& CONFIG();

struct Config2Global {
  std::shared_mutex mu;
  Config2 value;
};
// The process-wide Config2, loaded on first use.
Config2Global& CONFIG2();
}  // namespace detail


}  // namespace wyq_common::config

namespace ipc {
// Directory of a channel's socket: the shared service directory for "_service"
// and "_uinput_*", else the per-user one.
std::string socket_dir(uint32_t uid, std::string_view postfix);
// Socket path of a channel for the effective user of the process.
std::string get_path(std::string_view postfix);
}  // namespace ipc

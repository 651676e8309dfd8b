// The settings record: its TOML form, loading and storing, the process-wide
// Config2, the NAT type, the serial and the unlock PIN.

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include <toml++/toml.h>

#include "config/internal.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/config_reload.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/log.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
constexpr std::string_view kSuffix = "2";

std::string string_of(const toml::node* node) {
  if (node && node->is_string()) return std::string(*node->value<std::string_view>());
  return {};
}

int32_t int32_of(const toml::node* node) {
  if (!node || !node->is_integer()) return 0;
  int64_t v = node->as_integer()->get();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

std::map<std::string, std::string> read_options(const toml::node* node) {
  if (!node || !node->is_table()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *node->as_table()) {
    if (!v.is_string()) return {};
    out[std::string(k.str())] = std::string(*v.value<std::string_view>());
  }
  return out;
}

// A bad `socks` value fails the whole file; every other key is read leniently.
Result<std::optional<Socks5Server>> read_socks(const toml::node* node) {
  if (!node) return std::nullopt;
  if (const auto* t = node->as_table()) {
    return Socks5Server{string_of(t->get("proxy")), string_of(t->get("username")), string_of(t->get("password"))};
  }
  if (const auto* a = node->as_array()) {
    if (a->size() > 3) return make_error("Bad TOML data");
    return Socks5Server{string_of(a->get(0)), string_of(a->get(1)), string_of(a->get(2))};
  }
  if (node->is_string() || node->is_integer() || node->is_floating_point() || node->is_boolean()) {
    return make_error("Bad TOML data");
  }
  return std::nullopt;
}

bool too_long(std::string_view secret) { return text::utf8_char_count(secret) > password_security::kSecretMaxLen; }

// A secret that cannot be sealed would make every later store of the record fail.
bool secrets_fit(const Config2& c) { return !too_long(c.unlock_pin) && !(c.socks && too_long(c.socks->password)); }

}  // namespace

// ---- TOML form ----

void Socks5Server::write_toml(const std::optional<Socks5Server>& socks, TomlWriter& writer) {
  if (!socks) return;
  writer.table("socks");
  writer.string("proxy", socks->proxy);
  writer.string("username", socks->username);
  writer.string("password", socks->password);
}

std::string Config2::to_toml() const {
  TomlWriter w;
  w.string("rendezvous_server", rendezvous_server);
  w.integer("nat_type", nat_type);
  w.integer("serial", serial);
  w.string("unlock_pin", unlock_pin);
  w.string("trusted_devices", trusted_devices);
  Socks5Server::write_toml(socks, w);
  w.table("options");
  for (const auto& [k, v] : options) w.string(k, v);
  return w.str();
}

Result<Config2> Config2::from_toml(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table t = std::move(*parsed);
  auto socks = read_socks(t.get("socks"));
  if (!socks) return std::unexpected(socks.error());
  Config2 c;
  c.rendezvous_server = string_of(t.get("rendezvous_server"));
  c.nat_type = int32_of(t.get("nat_type"));
  c.serial = int32_of(t.get("serial"));
  c.unlock_pin = string_of(t.get("unlock_pin"));
  c.trusted_devices = string_of(t.get("trusted_devices"));
  c.socks = std::move(*socks);
  c.options = read_options(t.get("options"));
  return c;
}

// ---- loading and storing ----

Config2 Config2::read_file() { return load_config_file<Config2>(Config::file_path(kSuffix)); }

namespace {

// Opens the record's sealed secrets; true when a secret was found in clear or had to
// be dropped, so that the record should be stored again.
bool open_secrets(Config2& c) {
  bool should_store = false;
  if (c.socks) {
    auto opened = password_security::decrypt_str_or_original(c.socks->password);
    c.socks->password = std::move(opened.value);
    should_store |= opened.should_store;
  }
  auto pin = password_security::decrypt_str_or_original(c.unlock_pin);
  c.unlock_pin = std::move(pin.value);
  should_store |= pin.should_store;
  // Only a hand-edited file holds such values; they cannot be kept sealed.
  if (too_long(c.unlock_pin)) {
    WLOG_ERROR("The unlock PIN of the settings file is too long to be sealed; it is dropped");
    c.unlock_pin.clear();
    should_store = true;
  }
  if (c.socks && too_long(c.socks->password)) {
    WLOG_ERROR("The proxy password of the settings file is too long to be sealed; it is dropped");
    c.socks->password.clear();
    should_store = true;
  }
  return should_store;
}

// The file's record with its secrets opened; `should_store` when a secret was
// found in clear or had to be dropped.
Config2 read_opened(bool& should_store) {
  Config2 c = Config2::read_file();
  should_store = open_secrets(c);
  return c;
}

// What the file holds now, its secrets opened; none without a readable file.
std::optional<Config2> read_opened_settings() {
  auto c = read_record_file<Config2>(Config::file_path(kSuffix));
  if (c) (void)open_secrets(*c);
  return c;
}

using detail::FileStamp;

// The file as this process last read or wrote it. Under the record's lock.
detail::KnownStamp& known_stamp() {
  static detail::KnownStamp stamp{};
  return stamp;
}

FileStamp file_stamp() { return detail::file_stamp_of(Config::file_path(kSuffix)); }

// Every field that `after` changed from `before` goes into `base`, option by option.
bool take_changes(const Config2& before, const Config2& after, Config2& base) {
  bool changed = false;
  changed |= detail::take_changed(before.rendezvous_server, after.rendezvous_server, base.rendezvous_server);
  changed |= detail::take_changed(before.nat_type, after.nat_type, base.nat_type);
  changed |= detail::take_changed(before.serial, after.serial, base.serial);
  changed |= detail::take_changed(before.unlock_pin, after.unlock_pin, base.unlock_pin);
  changed |= detail::take_changed(before.trusted_devices, after.trusted_devices, base.trusted_devices);
  changed |= detail::take_changed(before.socks, after.socks, base.socks);
  changed |= detail::take_changed_keys(before.options, after.options, base.options);
  return changed;
}

// One change of the record and its file; under the record's lock.
Result<bool> change_locked(detail::Config2Global& g, const std::function<bool(Config2&)>& change) {
  const detail::RecordFile<Config2> file{
      Config::file_path(kSuffix), read_opened_settings, Config2::store,
      [](const Error& e) { WLOG_ERROR("Failed to store {} config: {}", kSuffix, e.message); }};
  auto changed = detail::change_record_file(file, g.value, change);
  // Our own store is no news: only another process's is read again.
  if (changed && *changed) known_stamp().remember(file_stamp());
  return changed;
}

}  // namespace

Config2 Config2::load() {
  bool should_store = false;
  Config2 c = read_opened(should_store);
  if (!should_store) return c;
  // Secrets found in clear are sealed at once, from a fresh read under the file's
  // lock; a failure is logged by store.
  auto file_lock = detail::FileLock::acquire(Config::file_path(kSuffix));
  c = read_opened(should_store);
  if (should_store) (void)store(c);
  return c;
}

Result<void> Config2::update(const std::function<bool(Config2&)>& change) {
  auto& g = detail::CONFIG2();
  std::unique_lock lock(g.mu);
  auto changed = change_locked(g, change);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<void> Config2::store(const Config2& config) {
  // The sealed forms are taken over from the file: read and written under its lock.
  auto file_lock = detail::FileLock::acquire(Config::file_path(kSuffix));
  Config2 copy = config;
  Config2 file = read_file();
  auto fail = [](const Error& e) -> Result<void> {
    WLOG_ERROR("Failed to store {} config: {}", kSuffix, e.message);
    return std::unexpected(e);
  };
  if (copy.socks) {
    std::string stored = file.socks ? file.socks->password : std::string();
    auto sealed = encrypt_if_changed(copy.socks->password, stored);
    if (!sealed) return fail(sealed.error());
    copy.socks->password = std::move(*sealed);
  }
  auto pin = encrypt_if_changed(copy.unlock_pin, file.unlock_pin);
  if (!pin) return fail(pin.error());
  copy.unlock_pin = std::move(*pin);
  return store_config_file(kSuffix, copy);
}

namespace detail {
Config2Global& CONFIG2() {
  static Config2Global* g = new Config2Global();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    Config2 value = Config2::load();
    std::unique_lock lock(g->mu);
    g->value = std::move(value);
    known_stamp().remember(file_stamp());
  });
  return *g;
}
}  // namespace detail

bool reload_options_if_changed() {
  auto& g = detail::CONFIG2();
  const auto now = file_stamp();
  // A file that went away is no new set of options.
  if (now == decltype(now){}) return false;
  {
    std::shared_lock lock(g.mu);
    if (!known_stamp().may_have_changed(now)) return false;
  }
  std::unique_lock lock(g.mu);
  auto file_lock = detail::FileLock::acquire(Config::file_path(kSuffix));
  auto file = read_opened_settings();
  known_stamp().remember(file_stamp());
  // An unreadable file leaves this process's copy as it is.
  if (!file) return false;
  const bool options_changed = file->options != g.value.options;
  // The other fields too (a PIN, a proxy another process stored), so that this
  // process never answers from a copy older than the file.
  g.value = std::move(*file);
  if (!options_changed) return false;
  WLOG_INFO("Options reloaded: the settings file was changed by another process");
  return true;
}

Config2 Config2::get() {
  auto& g = detail::CONFIG2();
  std::shared_lock lock(g.mu);
  return g.value;
}

Result<bool> Config2::set(Config2 config) {
  auto& g = detail::CONFIG2();
  std::unique_lock lock(g.mu);
  if (config == g.value) return false;
  if (!secrets_fit(config)) {
    return make_error(
        fmt::format("A secret of the settings is too long: at most {} characters", password_security::kSecretMaxLen));
  }
  // A whole record from another process (the configuration sync): only what it
  // changed from this process's copy is stored, over what the file holds now.
  const Config2 before = g.value;
  return change_locked(g, [&](Config2& base) { return take_changes(before, config, base); });
}

// ---- single fields ----

int32_t Config::get_serial() {
  auto& g = detail::CONFIG2();
  std::shared_lock lock(g.mu);
  return std::max<int32_t>(3, g.value.serial);
}

int32_t Config::get_nat_type() {
  auto& g = detail::CONFIG2();
  std::shared_lock lock(g.mu);
  return g.value.nat_type;
}

void Config::set_nat_type(int32_t nat_type) {
  (void)Config2::update([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

bool is_disable_unlock_pin() { return BUILTIN_SETTINGS().get("disable-unlock-pin") == "Y"; }

std::string Config2::get_unlock_pin() {
  if (is_disable_unlock_pin()) return {};
  auto& g = detail::CONFIG2();
  std::shared_lock lock(g.mu);
  return g.value.unlock_pin;
}

Result<void> Config2::set_unlock_pin(std::string pin) {
  if (is_disable_unlock_pin()) return {};
  // Refused before the record changes: a PIN that cannot be sealed would fail every later store.
  if (too_long(pin)) {
    return make_error(fmt::format("Unlock PIN is too long: at most {} characters", password_security::kSecretMaxLen));
  }
  return update([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    c.unlock_pin = std::move(pin);
    return true;
  });
}

}  // namespace wyq_common::config

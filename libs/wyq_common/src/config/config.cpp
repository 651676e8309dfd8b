// The device record: its TOML form, loading and storing, the process-wide
// CONFIG, the device ID, the key pair and the UUID.

#include "wyq_common/config/config.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <toml++/toml.h>

#include "config/internal.h"
#include "platform/machine_id.h"
#include "platform/thread.h"
#include "text/utf8.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";

std::string string_or_empty(const toml::table& t, std::string_view key) {
  if (const auto* v = t.get(key); v && v->is_string()) return std::string(*v->value<std::string_view>());
  return {};
}

std::optional<std::vector<uint8_t>> byte_array(const toml::node& node) {
  const auto* arr = node.as_array();
  if (!arr) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* i = e.as_integer();
    if (!i || i->get() < 0 || i->get() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(i->get()));
  }
  return out;
}

// None when the key is there but cannot be read as a key pair.
std::optional<KeyPair> read_key_pair(const toml::table& t) {
  const auto* node = t.get("key_pair");
  if (!node) return KeyPair{};
  const auto* arr = node->as_array();
  if (!arr || arr->size() != 2) return std::nullopt;
  auto secret = byte_array(*arr->get(0));
  auto pub = byte_array(*arr->get(1));
  if (!secret || !pub) return std::nullopt;
  return KeyPair{std::move(*secret), std::move(*pub)};
}

// Why the record read from the table lacks the device's identity or key pair
// the file holds (a mistyped edit); none when nothing was dropped.
std::optional<std::string> dropped_identity(const toml::table& t) {
  for (std::string_view key : {"id", "enc_id"}) {
    if (const auto* v = t.get(key); v && !v->is_string()) return fmt::format("'{}' is not a text", key);
  }
  if (!read_key_pair(t)) return std::string("'key_pair' is not a pair of byte arrays");
  return std::nullopt;
}

std::map<std::string, bool> read_keys_confirmed(const toml::table& t);

Config from_table(const toml::table& t) {
  Config c;
  c.id = string_or_empty(t, "id");
  c.enc_id = string_or_empty(t, "enc_id");
  c.password = string_or_empty(t, "password");
  c.salt = string_or_empty(t, "salt");
  c.key_pair = read_key_pair(t).value_or(KeyPair{});
  if (const auto* v = t.get("key_confirmed"); v && v->is_boolean()) c.key_confirmed = v->as_boolean()->get();
  c.keys_confirmed = read_keys_confirmed(t);
  return c;
}

std::map<std::string, bool> read_keys_confirmed(const toml::table& t) {
  const auto* node = t.get("keys_confirmed");
  if (!node || !node->is_table()) return {};
  std::map<std::string, bool> out;
  for (const auto& [k, v] : *node->as_table()) {
    const auto* b = v.as_boolean();
    if (!b) return {};
    out[std::string(k.str())] = b->get();
  }
  return out;
}

std::string render_bytes(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> items;
  items.reserve(bytes.size());
  for (uint8_t b : bytes) items.push_back(std::to_string(b));
  return TomlWriter::inline_array(items);
}

}  // namespace

// ---- TOML form ----

Result<Config> Config::from_toml(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  return from_table(*parsed);
}

void Config::serialize_keys_confirmed(const std::map<std::string, bool>& map, TomlWriter& writer) {
  writer.table("keys_confirmed");
  for (const auto& [host, confirmed] : map) writer.boolean(host, confirmed);
}

std::string Config::to_toml() const {
  TomlWriter w;
  if (!id.empty()) w.string("id", id);
  w.string("enc_id", enc_id);
  w.string("password", password);
  w.string("salt", salt);
  w.array("key_pair", {render_bytes(key_pair.secret_key), render_bytes(key_pair.public_key)});
  w.boolean("key_confirmed", key_confirmed);
  serialize_keys_confirmed(keys_confirmed, w);
  return w.str();
}

std::string Config::debug_string() const {
  std::string confirmed;
  for (const auto& [host, ok] : keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += fmt::format("\"{}\": {}", host, ok);
  }
  return fmt::format("Config {{ id: \"{}\", enc_id: \"{}\", key_confirmed: {}, keys_confirmed: {{{}}} }}", id,
                     enc_id, key_confirmed, confirmed);
}

// ---- loading and storing ----

Config Config::load() {
  const fs::path p = file_path("");
  Config c;
  auto text = detail::read_config_text(p);
  if (text && !text->has_value()) {
    detail::note_load_failure(p, text->error());
  } else if (text) {
    auto parsed = detail::parse_toml(**text);
    if (!parsed) {
      detail::note_load_failure(p, parsed.error());
    } else {
      c = from_table(*parsed);
      // A new identity would replace what the file holds: the file is kept aside first.
      if (auto dropped = dropped_identity(*parsed)) detail::keep_aside_before_next_store(p, *dropped);
    }
  }
  WLOG_TRACE("{}", c.debug_string());
  return c;
}

Result<std::string> encrypt_if_changed(std::string_view plain, std::string_view stored) {
  auto opened = password_security::decrypt_str_or_original(stored);
  if (opened.decrypted && opened.value == plain) return std::string(stored);
  return password_security::encrypt_str_or_original(plain, password_security::kSecretMaxLen);
}

Result<void> Config::store(const Config& config) {
  // The sealed password is taken over from the file: read and written under its lock.
  auto file_lock = detail::FileLock::acquire(file_path(""));
  Config copy = config;
  auto fail = [](const Error& e) -> Result<void> {
    WLOG_ERROR("Failed to store {} config: {}", "", e.message);
    return std::unexpected(e);
  };
  if (auto valid = validate_permanent_password_storage(copy); !valid) {
    WLOG_ERROR("Clearing invalid permanent password storage before storing config: {}", valid.error().message);
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !permanent_password::decode_hash_storage(copy.password)) {
    Config file = load();
    auto sealed = encrypt_if_changed(copy.password, file.password);
    if (!sealed) return fail(sealed.error());
    copy.password = std::move(*sealed);
  }
  auto opened = password_security::decrypt_str_or_original(copy.enc_id);
  if (!(opened.decrypted && opened.value == copy.id)) {
    auto sealed = password_security::encrypt_str_or_original(copy.id, password_security::kSecretMaxLen);
    if (!sealed) return fail(sealed.error());
    copy.enc_id = std::move(*sealed);
  }
  copy.id.clear();
  return store_config_file("", copy);
}

namespace {

// The ID a record holds: opened from `enc_id`, or an older record's clear `id`;
// none when it holds no usable ID.
std::optional<std::string> opened_id(const Config& c) {
  auto enc = password_security::decrypt_str_or_original(c.enc_id);
  if (enc.decrypted) return enc.value;
  if (!c.id.empty() && c.enc_id.empty() && !password_security::decrypt_str_or_original(c.id).decrypted) return c.id;
  return std::nullopt;
}

// The file's record as this process holds its own: the ID opened, a sealed password
// opened; none without a readable file.
std::optional<Config> read_opened_device_record() {
  const fs::path p = Config::file_path("");
  auto text = detail::read_record_text(p);
  if (!text) return std::nullopt;
  auto parsed = detail::parse_toml(*text);
  if (!parsed) {
    detail::note_load_failure(p, parsed.error());
    return std::nullopt;
  }
  Config c = from_table(*parsed);
  if (auto dropped = dropped_identity(*parsed)) detail::keep_aside_before_next_store(p, *dropped);
  (void)Config::validate_permanent_password_storage(c);
  c.id = opened_id(c).value_or(std::string());
  return c;
}

}  // namespace

namespace detail {
Result<bool> change_device_record(Config& held, const std::function<bool(Config&)>& change) {
  bool in_file = false;
  const RecordFile<Config> file{
      Config::file_path(""),
      [&in_file] {
        auto record = read_opened_device_record();
        in_file = record.has_value();
        return record;
      },
      Config::store, [](const Error& e) { WLOG_ERROR("Failed to store {} config: {}", "", e.message); },
      /*refresh_unchanged=*/true};
  // A file without the device's identity (none yet, one this process could not
  // read, or one without an ID or key pair) gets this process's: no change may
  // leave the device's identity unstored.
  return change_record_file<Config>(file, held, [&](Config& base) {
    const bool fill_id = !held.id.empty() && (!in_file || base.id.empty());
    const bool fill_pair = !held.key_pair.secret_key.empty() && (!in_file || base.key_pair.secret_key.empty());
    if (fill_id) {
      base.id = held.id;
      base.enc_id = held.enc_id;
    }
    if (fill_pair) base.key_pair = held.key_pair;
    return change(base) || fill_id || fill_pair;
  });
}
}  // namespace detail

Result<bool> Config::update(const std::function<bool(Config&)>& change) {
  auto& g = detail::CONFIG();
  std::unique_lock lock(g.mu);
  return detail::change_device_record(g.value, change);
}

namespace {

// Saves of a new key pair or id still running. A short process (a one-shot command)
// waits for them at exit, so that the identity it announced is not lost.
struct PendingSaves {
  std::mutex mu;
  // Not a channel::Signal: it waits for a count to reach zero.
  std::condition_variable done;
  int running = 0;
};

PendingSaves& pending_saves() {
  static PendingSaves* p = new PendingSaves();
  return *p;
}

// Runs `save` on a thread of its own, counted among the pending saves.
Result<void> save_in_background(std::function<void()> save) {
  static const bool wait_registered = std::atexit(wait_for_pending_saves) == 0;
  (void)wait_registered;
  {
    std::lock_guard p(pending_saves().mu);
    ++pending_saves().running;
  }
  auto started = platform::try_spawn_detached_thread([save = std::move(save)] {
    save();
    auto& p = pending_saves();
    std::lock_guard l(p.mu);
    --p.running;
    p.done.notify_all();
  });
  if (!started) {
    std::lock_guard p(pending_saves().mu);
    --pending_saves().running;
  }
  return started;
}

std::atomic<bool> g_id_in_background{false};

// Saved beside the start rather than before it where asked: the store's fsync held
// the first connection back by its length (about 11 ms on a disk). Should the
// process end first, the next start makes the same id again.
// A file without an ID takes `c`'s; one that another process gave an ID meanwhile
// keeps it, and `c` takes it (the first stored ID is the device's).
void store_generated_id(Config& c) {
  if (!g_id_in_background.load()) {
    (void)detail::change_device_record(c, [](Config&) { return false; });
    return;
  }
  auto started = save_in_background([] {
    (void)Config::update([](Config&) { return false; });
  });
  if (!started) (void)detail::change_device_record(c, [](Config&) { return false; });
}

}  // namespace

namespace detail {
ConfigGlobal& CONFIG() {
  static ConfigGlobal* g = new ConfigGlobal();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    Config value = Config::init_global();
    std::unique_lock lock(g->mu);
    g->value = std::move(value);
  });
  return *g;
}

std::atomic<uint64_t>& Freshness::generation() {
  static std::atomic<uint64_t> g{1};
  return g;
}
}  // namespace detail

Config Config::get() {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  return g.value;
}

Result<bool> Config::set(Config config) {
  auto& g = detail::CONFIG();
  std::unique_lock lock(g.mu);
  if (config == g.value) return false;
  // A whole record from another process (the configuration sync): only what it
  // changed from this process's copy is stored, over what the file holds now.
  const Config before = g.value;
  return detail::change_device_record(g.value, [&](Config& base) {
    bool changed = false;
    // A record without the device's identity never removes it.
    if (!config.id.empty() && config.id != before.id && base.id != config.id) {
      base.id = config.id;
      base.enc_id = config.enc_id;
      changed = true;
    }
    // The password and its salt go together: a hash is only valid with its salt.
    if ((config.password != before.password || config.salt != before.salt) &&
        (base.password != config.password || base.salt != config.salt)) {
      base.password = config.password;
      base.salt = config.salt;
      changed = true;
    }
    if (!config.key_pair.secret_key.empty()) {
      changed |= detail::take_changed(before.key_pair, config.key_pair, base.key_pair);
    }
    changed |= detail::take_changed(before.key_confirmed, config.key_confirmed, base.key_confirmed);
    changed |= detail::take_changed_keys(before.keys_confirmed, config.keys_confirmed, base.keys_confirmed);
    return changed;
  });
}

Config Config::init_global() {
  Config c = load();
  if (auto valid = validate_permanent_password_storage(c); !valid) {
    WLOG_ERROR("Failed to validate or decrypt permanent password storage: {}", valid.error().message);
  }
  if (auto id = opened_id(c)) {
    const bool in_clear = c.enc_id.empty();
    c.id = std::move(*id);
    // An older record that kept the ID in clear: stored again, sealed.
    if (in_clear) (void)detail::change_device_record(c, [](Config&) { return true; });
    return c;
  }
  c.id.clear();
  WLOG_WARN("ID is invalid, generating new one");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto id = get_auto_id()) {
      c.id = *id;
      store_generated_id(c);
      break;
    }
    WLOG_ERROR("Failed to generate new id");
  }
  return c;
}

// ---- device ID ----

std::optional<std::string> gen_id_from_macs(const std::vector<std::optional<MacAddress>>& macs) {
  for (const auto& mac : macs) {
    if (!mac) continue;
    const auto& a = *mac;
    if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) continue;
    uint32_t number = (static_cast<uint32_t>(a[2] & 0x1F) << 24) | (static_cast<uint32_t>(a[3]) << 16) |
                      (static_cast<uint32_t>(a[4]) << 8) | a[5];
    WLOG_INFO("Generated id {}", number);
    return std::to_string(number);
  }
  return std::nullopt;
}

std::optional<std::string> gen_id_from_interfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::optional<MacAddress>> macs;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    MacAddress mac{};
    std::copy_n(ll->sll_addr, std::min<size_t>(ll->sll_halen, mac.size()), mac.begin());
    macs.push_back(mac);
  }
  freeifaddrs(list);
  return gen_id_from_macs(macs);
}

std::optional<std::string> Config::get_auto_id() {
  if (BUILTIN_SETTINGS().get("allow-hostname-as-id") != "Y") return gen_id_from_interfaces();
  char buf[256] = {};
  std::string failure;
  if (gethostname(buf, sizeof buf - 1) != 0) {
    failure = std::strerror(errno);
  } else if (!text::is_valid_utf8(buf)) {
    failure = "host name is not valid UTF-8";
  } else {
    std::string name = buf;
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
  }
  WLOG_WARN("Failed to get hostname, \"{}\", fallback to auto id", failure);
  return gen_id_from_interfaces();
}

std::string Config::get_id() {
  std::string id;
  {
    auto& g = detail::CONFIG();
    std::shared_lock lock(g.mu);
    id = g.value.id;
  }
  if (!id.empty()) return id;
  if (auto fresh = get_auto_id()) {
    set_id(*fresh);
    return *fresh;
  }
  return {};
}

bool replace_id(Config& record, std::string_view was, std::string_view id) {
  if (record.id != was || record.id == id) return false;
  record.id = std::string(id);
  if (record.key_confirmed) {
    record.key_confirmed = false;
    record.keys_confirmed.clear();
  }
  return true;
}

void Config::set_id(std::string id) {
  (void)update([&](Config& c) {
    if (c.id == id) return false;
    c.id = std::move(id);
    return true;
  });
}

// ---- key confirmations ----

bool Config::get_key_confirmed() {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  return g.value.key_confirmed;
}

void Config::set_key_confirmed(bool value) {
  (void)update([&](Config& c) {
    if (c.key_confirmed == value) return false;
    c.key_confirmed = value;
    if (!value) c.keys_confirmed.clear();
    return true;
  });
}

bool Config::get_host_key_confirmed(std::string_view host) {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  auto it = g.value.keys_confirmed.find(std::string(host));
  return it != g.value.keys_confirmed.end() && it->second;
}

void Config::set_host_key_confirmed(std::string_view host, bool value) {
  if (get_host_key_confirmed(host) == value) return;
  (void)update([&](Config& c) {
    auto [it, added] = c.keys_confirmed.try_emplace(std::string(host), value);
    if (!added && it->second == value) return false;
    it->second = value;
    return true;
  });
}

// ---- key pair ----

namespace detail {
KeyPairCache& KEY_PAIR() {
  static KeyPairCache* c = new KeyPairCache();
  return *c;
}
}  // namespace detail

void save_generated_id_in_background(bool on) { g_id_in_background.store(on); }

namespace detail {
void forget_key_pair() {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  if (cache.pair) sodium_memzero(cache.pair->secret_key.data(), cache.pair->secret_key.size());
  cache.pair.reset();
}
}  // namespace detail

void forget_loaded_records() {
  wait_for_pending_saves();
  detail::forget_key_pair();
  detail::forget_uuid();
  detail::forget_trusted_devices();
  detail::forget_bad_files();
  detail::Freshness::generation().fetch_add(1, std::memory_order_acq_rel);
}

void wait_for_pending_saves() {
  auto& p = pending_saves();
  std::unique_lock lock(p.mu);
  p.done.wait_for(lock, std::chrono::seconds(5), [&] { return p.running == 0; });
}

KeyPair Config::get_key_pair() {
  auto& cache = detail::KEY_PAIR();
  std::lock_guard lock(cache.mu);
  if (cache.pair) return *cache.pair;
  Config file = load();
  if (!file.key_pair.secret_key.empty()) {
    cache.pair = file.key_pair;
    return *cache.pair;
  }
  WLOG_INFO("Generated new keypair for id: {}", file.id);
  detail::ensure_sodium();
  KeyPair pair;
  pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  auto started = save_in_background([copy = pair]() mutable { store_key_pair(std::move(copy)); });
  if (!started) {
    // Neither saved nor cached: the next call tries again.
    WLOG_ERROR("Failed to start the thread that saves the new key pair: {}", started.error().message);
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    return pair;
  }
  cache.pair = pair;
  KeyPair out = pair;
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
  return out;
}

void Config::store_key_pair(KeyPair pair) {
  KeyPair stored;
  (void)update([&](Config& c) {
    // A pair another process stored first is the device's.
    const bool take = c.key_pair.secret_key.empty();
    if (take) c.key_pair = pair;
    stored = c.key_pair;
    return take;
  });
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
  if (stored.secret_key.empty()) return;
  auto& cache = detail::KEY_PAIR();
  std::lock_guard lock(cache.mu);
  if (cache.pair && *cache.pair != stored) {
    WLOG_WARN("Another process stored a key pair first: this process takes it");
    cache.pair = stored;
  }
  sodium_memzero(stored.secret_key.data(), stored.secret_key.size());
}

}  // namespace wyq_common::config

// ---- UUID ----

namespace wyq_common {
namespace {
constexpr std::string_view kLogTarget = "wyq_common";

struct UuidCache {
  std::mutex mu;
  std::optional<std::vector<uint8_t>> value;
  int failures_logged = 0;
};
UuidCache& cached_uuid() {
  static UuidCache* c = new UuidCache();
  return *c;
}

}  // namespace


std::vector<uint8_t> get_uuid() {
  auto& cache = cached_uuid();
  {
    std::lock_guard lock(cache.mu);
    if (cache.value) return *cache.value;
  }
  auto id = platform::read_machine_id();
  if (id) {
    std::vector<uint8_t> bytes(id->begin(), id->end());
    std::lock_guard lock(cache.mu);
    if (!cache.value) cache.value = bytes;
    return *cache.value;
  }
  bool log_it = false;
  {
    std::lock_guard lock(cache.mu);
    log_it = cache.failures_logged < 30;
    cache.failures_logged += log_it;
  }
  if (log_it) WLOG_ERROR("Failed to get machine uid: {}", id.error().message);
  return config::Config::get_key_pair().public_key;
}

void config::detail::forget_uuid() {
  auto& cache = cached_uuid();
  std::lock_guard lock(cache.mu);
  cache.value.reset();
  cache.failures_logged = 0;
}

}  // namespace wyq_common

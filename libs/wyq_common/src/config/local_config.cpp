// The local settings file: its TOML form, the process-wide record, local
// options over their own pair of settings maps, and the sealed access token.

#include <sodium.h>

#include <limits>
#include <mutex>

#include <toml++/toml.h>

#include "config/internal.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
constexpr std::string_view kSuffix = "_local";

std::string string_of(const toml::node* node) {
  if (node && node->is_string()) return std::string(*node->value<std::string_view>());
  return {};
}

std::array<int32_t, 4> size_of(const toml::node* node) {
  const auto* a = node ? node->as_array() : nullptr;
  if (!a || a->size() != 4) return {};
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const auto* v = a->get(i)->as_integer();
    if (!v || v->get() < std::numeric_limits<int32_t>::min() || v->get() > std::numeric_limits<int32_t>::max()) {
      return {};
    }
    out[i] = static_cast<int32_t>(v->get());
  }
  return out;
}

std::vector<std::string> strings_of(const toml::node* node) {
  const auto* a = node ? node->as_array() : nullptr;
  if (!a) return {};
  std::vector<std::string> out;
  for (const auto& v : *a) {
    if (!v.is_string()) return {};
    out.emplace_back(*v.value<std::string_view>());
  }
  return out;
}

std::map<std::string, std::string> map_of(const toml::node* node) {
  const auto* t = node ? node->as_table() : nullptr;
  if (!t) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) {
    if (!v.is_string()) return {};
    out[std::string(k.str())] = std::string(*v.value<std::string_view>());
  }
  return out;
}

LocalConfig read_file() { return load_config_file<LocalConfig>(Config::file_path(kSuffix)); }

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

// The stored-secret text of the token. Sealed directly rather than through the
// secret-length limit of device secrets: account tokens are longer than that.
Result<std::string> seal_token(std::string_view plain, std::string_view stored) {
  auto opened = password_security::decrypt_str_or_original(stored);
  bool kept = opened.decrypted ? same_secret(opened.value, plain)
                               : (password_security::looks_encrypted(stored) && same_secret(stored, plain));
  sodium_memzero(opened.value.data(), opened.value.size());
  // A token sealed under another device key cannot be opened; it is kept as found.
  if (kept) return std::string(stored);
  auto blob = symmetric_crypt(bytes_of(plain), true);
  if (!blob) return std::unexpected(blob.error());
  return "00" + wyq_common::base64_encode(*blob);
}

struct Loaded {
  LocalConfig record;
  std::string stored_token;
  bool token_in_clear = false;
};

Loaded opened(LocalConfig record) {
  Loaded out{std::move(record), {}, false};
  auto it = out.record.options.find(std::string(kAccessTokenKey));
  if (it == out.record.options.end()) return out;
  out.stored_token = it->second;
  auto opened = password_security::decrypt_str_or_original(it->second);
  out.token_in_clear = opened.should_store;
  it->second = std::move(opened.value);
  return out;
}

Loaded load_opened() { return opened(read_file()); }

Result<void> store_into(detail::LocalConfigGlobal& g) {
  LocalConfig copy = g.value;
  std::string sealed;
  auto it = copy.options.find(std::string(kAccessTokenKey));
  if (it != copy.options.end() && !it->second.empty()) {
    auto s = seal_token(it->second, g.stored_access_token);
    sodium_memzero(it->second.data(), it->second.size());
    // Never written in clear: without a sealed form the file is left as it is.
    if (!s) {
      WLOG_ERROR("Failed to store {} config: {}", kSuffix, s.error().message);
      return std::unexpected(s.error());
    }
    sealed = *s;
    it->second = std::move(*s);
  }
  auto stored = store_config_file(kSuffix, copy);
  if (stored && !sealed.empty()) g.stored_access_token = std::move(sealed);
  return stored;
}

}  // namespace

// ---- TOML form ----

std::string LocalConfig::to_toml() const {
  TomlWriter w;
  w.string("remote_id", remote_id);
  w.string("kb_layout_type", kb_layout_type);
  std::vector<std::string> sizes;
  for (int32_t v : size) sizes.push_back(std::to_string(v));
  w.array("size", sizes);
  std::vector<std::string> favs;
  for (const auto& f : fav) favs.push_back(TomlWriter::value(f));
  w.array("fav", favs);
  w.table("options");
  for (const auto& [k, v] : options) w.string(k, v);
  w.table("ui_extra");
  for (const auto& [k, v] : ui_extra) w.string(k, v);
  return w.str();
}

Result<LocalConfig> LocalConfig::from_toml(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table t = std::move(*parsed);
  LocalConfig c;
  c.remote_id = string_of(t.get("remote_id"));
  c.kb_layout_type = string_of(t.get("kb_layout_type"));
  c.size = size_of(t.get("size"));
  c.fav = strings_of(t.get("fav"));
  c.options = map_of(t.get("options"));
  c.ui_extra = map_of(t.get("ui_extra"));
  return c;
}

// ---- the process-wide record ----

namespace detail {
LocalConfigGlobal& LOCAL_CONFIG() {
  static LocalConfigGlobal* g = new LocalConfigGlobal();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    Loaded loaded = load_opened();
    std::unique_lock lock(g->mu);
    g->value = std::move(loaded.record);
    g->stored_access_token = std::move(loaded.stored_token);
    // A token found in clear is sealed at once.
    if (loaded.token_in_clear) (void)store_into(*g);
  });
  return *g;
}
}  // namespace detail

LocalConfig LocalConfig::load() { return load_opened().record; }

void LocalConfig::store() { (void)store_into(detail::LOCAL_CONFIG()); }

std::string LocalConfig::get_option(std::string_view key) {
  auto& g = detail::LOCAL_CONFIG();
  std::shared_lock lock(g.mu);
  return lookup_option_layers(OVERRIDE_LOCAL_SETTINGS(), g.value.options, DEFAULT_LOCAL_SETTINGS(), key)
      .value_or("");
}

void LocalConfig::set_option(std::string key, std::string value) {
  const bool keep = should_store_option(OVERRIDE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
  auto& g = detail::LOCAL_CONFIG();
  std::unique_lock lock(g.mu);
  const detail::RecordFile<LocalConfig> file{
      Config::file_path(kSuffix),
      [&g]() -> std::optional<LocalConfig> {
        auto record = read_record_file<LocalConfig>(Config::file_path(kSuffix));
        if (!record) return std::nullopt;
        Loaded loaded = opened(std::move(*record));
        g.stored_access_token = std::move(loaded.stored_token);
        return std::move(loaded.record);
      },
      [&g](const LocalConfig&) { return store_into(g); },
      [](const Error& e) { WLOG_ERROR("Failed to store {} config: {}", kSuffix, e.message); }};
  // Applied to what the file holds now: options another process stored meanwhile stay.
  (void)detail::change_record_file<LocalConfig>(file, g.value, [&](LocalConfig& c) {
    auto& options = c.options;
    auto it = options.find(key);
    if (!keep || value.empty()) {
      if (it == options.end()) return false;
      options.erase(it);
    } else if (key == "lang" && value == "default") {
      // An empty stored language answers from the stored layer, ahead of any default.
      options.insert_or_assign(key, std::string());
    } else {
      if (it != options.end() && it->second == value) return false;
      options.insert_or_assign(key, value);
    }
    return true;
  });
}

std::string LocalConfig::get_kb_layout_type() {
  auto& g = detail::LOCAL_CONFIG();
  std::shared_lock lock(g.mu);
  return g.value.kb_layout_type;
}

bool allow_auto_record_outgoing() { return LocalConfig::get_option("allow-auto-record-outgoing") == "Y"; }

}  // namespace wyq_common::config

// The status store: small values remembered between runs, saved whole on change.

#include <mutex>

#include <toml++/toml.h>

#include "config/internal.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kSuffix = "_status";

}  // namespace

std::string StatusConfig::to_toml() const {
  TomlWriter w;
  w.table("values");
  for (const auto& [k, v] : values) w.string(k, v);
  return w.str();
}

Result<StatusConfig> StatusConfig::from_toml(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table t = std::move(*parsed);
  StatusConfig c;
  const auto* values = t.get("values") ? t.get("values")->as_table() : nullptr;
  if (!values) return c;
  for (const auto& [k, v] : *values) {
    if (!v.is_string()) return StatusConfig{};
    c.values[std::string(k.str())] = std::string(*v.value<std::string_view>());
  }
  return c;
}

StatusConfig StatusConfig::load() { return load_config_file<StatusConfig>(Config::file_path(kSuffix)); }

void StatusConfig::store() { (void)store_config_file(kSuffix, detail::STATUS_CONFIG().value); }

namespace {
// The status file as this process last read or wrote it; under the record's lock.
detail::KnownStamp& status_known_stamp() {
  static detail::KnownStamp stamp{};
  return stamp;
}
}  // namespace

namespace detail {
StatusConfigGlobal& STATUS_CONFIG() {
  static StatusConfigGlobal* g = new StatusConfigGlobal();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    StatusConfig value = StatusConfig::load();
    std::unique_lock lock(g->mu);
    g->value = std::move(value);
    status_known_stamp().remember(file_stamp_of(Config::file_path(kSuffix)));
  });
  return *g;
}
}  // namespace detail

std::string get_status_value(std::string_view key) {
  auto& g = detail::STATUS_CONFIG();
  std::shared_lock lock(g.mu);
  auto it = g.value.values.find(std::string(key));
  return it == g.value.values.end() ? std::string() : it->second;
}

void set_status_value(std::string key, std::string value) {
  if (get_status_value(key) == value) return;
  auto& g = detail::STATUS_CONFIG();
  std::unique_lock lock(g.mu);
  const auto before = g.value.values;
  g.value.values.insert_or_assign(std::move(key), std::move(value));
  // Values another process stored meanwhile are kept, changed ones included: read
  // and written under the file's lock.
  const fs::path path = Config::file_path(kSuffix);
  auto file_lock = detail::FileLock::acquire(path);
  if (file_lock) {
    const auto stamp = detail::file_stamp_of(path);
    const auto file = StatusConfig::load().values;
    if (stamp != detail::FileStamp{} && status_known_stamp().may_have_changed(stamp)) {
      detail::take_others_changes(file, before, g.value.values);
    } else {
      detail::keep_other_keys(file, before, g.value.values);
    }
  }
  StatusConfig::store();
  status_known_stamp().remember(detail::file_stamp_of(path));
}

}  // namespace wyq_common::config

// The status store: small values remembered between runs, each changed under the file's lock.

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

namespace detail {
StatusConfigGlobal& STATUS_CONFIG() {
  static StatusConfigGlobal* g = new StatusConfigGlobal();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    StatusConfig value = StatusConfig::load();
    std::unique_lock lock(g->mu);
    g->value = std::move(value);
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
  const detail::RecordFile<StatusConfig> file{
      Config::file_path(kSuffix),
      [] { return read_record_file<StatusConfig>(Config::file_path(kSuffix)); },
      [](const StatusConfig& c) { return store_config_file(kSuffix, c); },
      [](const Error&) {}};
  // Applied to what the file holds now: values another process stored meanwhile stay.
  (void)detail::change_record_file<StatusConfig>(file, g.value, [&](StatusConfig& c) {
    auto [it, added] = c.values.try_emplace(key, value);
    if (!added && it->second == value) return false;
    it->second = value;
    return true;
  });
}

}  // namespace wyq_common::config

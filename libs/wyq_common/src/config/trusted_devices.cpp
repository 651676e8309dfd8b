// Trusted devices: the JSON form of the list, its sealed copy in Config2 and
// the process-wide cache.

#include "config/trusted_devices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/trusted_devices.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";

using json = nlohmann::json;

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

void drop_expired(std::vector<TrustedDevice>& devices) {
  int64_t now = now_ms();
  std::erase_if(devices, [now](const TrustedDevice& d) { return d.outdate(now); });
}

// The fields of an entry, in the order of its array form.
constexpr std::string_view kFields[] = {"hwid", "time", "id", "name", "platform"};
// An entry's own fields appear once; unknown members may repeat and nest to any depth,
// which costs no recursion while the list is built.
constexpr JsonLimits kListLimits{.max_depth = std::numeric_limits<size_t>::max(),
                                 .unique_keys = JsonLimits::UniqueKeys::SecondLevel,
                                 .unique_names = kFields};

// Text bytes, or an array of numbers from 0 to 255.
bool read_hwid(const json& v, std::vector<uint8_t>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    out.assign(s.begin(), s.end());
    return true;
  }
  if (!v.is_array()) return false;
  for (const json& b : v) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return false;
    out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  return true;
}

bool read_time(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An object with all five fields, or an array of exactly five values.
std::optional<TrustedDevice> read_entry(const json& entry) {
  std::array<const json*, std::size(kFields)> fields{};
  if (entry.is_array()) {
    if (entry.size() != fields.size()) return std::nullopt;
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = &entry[i];
  } else if (entry.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = entry.find(kFields[i]);
      if (it == entry.end()) return std::nullopt;
      fields[i] = &*it;
    }
  } else {
    return std::nullopt;
  }
  TrustedDevice d;
  if (!read_hwid(*fields[0], d.hwid) || !read_time(*fields[1], d.time) || !read_text(*fields[2], d.id) ||
      !read_text(*fields[3], d.name) || !read_text(*fields[4], d.platform)) {
    return std::nullopt;
  }
  return d;
}

struct TrustedDevicesCache {
  std::shared_mutex mu;
  bool loaded = false;
  std::vector<TrustedDevice> list;
};
TrustedDevicesCache& TRUSTED_DEVICES() {
  static auto* c = new TrustedDevicesCache();
  return *c;
}

}  // namespace

void detail::forget_trusted_devices() {
  auto& c = TRUSTED_DEVICES();
  std::unique_lock lock(c.mu);
  c.loaded = false;
  c.list.clear();
}

namespace {

// Serialises read-modify-write changes so that two concurrent ones cannot drop each other.
std::mutex& change_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

bool TrustedDevice::outdate(int64_t now) const {
  int64_t expiry = 0;
  if (__builtin_add_overflow(time, kTrustedDeviceLifetimeMs, &expiry)) return false;
  return expiry < now;
}

namespace detail {

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json entry;
    entry["hwid"] = d.hwid;
    entry["time"] = d.time;
    entry["id"] = d.id;
    entry["name"] = d.name;
    entry["platform"] = d.platform;
    list.push_back(std::move(entry));
  }
  // Texts that are not UTF-8 get replacement characters rather than failing the list.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  auto root = parse_bounded_json(text, kListLimits);
  if (!root || !root->is_array()) return std::nullopt;
  std::vector<TrustedDevice> devices;
  for (const json& entry : *root) {
    auto device = read_entry(entry);
    if (!device) return std::nullopt;
    devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace detail

std::vector<TrustedDevice> Config::get_trusted_devices() {
  auto& cache = TRUSTED_DEVICES();
  {
    std::shared_lock lock(cache.mu);
    if (cache.loaded) return cache.list;
  }
  std::string sealed;
  {
    auto& g = detail::CONFIG2();
    std::shared_lock lock(g.mu);
    sealed = g.value.trusted_devices;
  }
  auto opened = password_security::decrypt_str_or_original(sealed);
  if (!opened.decrypted) return {};
  auto devices = detail::trusted_devices_from_json(opened.value).value_or(std::vector<TrustedDevice>{});
  size_t before = devices.size();
  drop_expired(devices);
  if (devices.size() != before) set_trusted_devices(devices);
  std::unique_lock lock(cache.mu);
  cache.list = devices;
  cache.loaded = true;
  return devices;
}

void Config::set_trusted_devices(std::vector<TrustedDevice> devices) {
  drop_expired(devices);
  std::string text = detail::trusted_devices_to_json(devices);
  if (text.size() > password_security::kTrustedDevicesMaxLen) {
    WLOG_ERROR("Trusted devices too large: {}", text.size());
    return;
  }
  auto sealed = password_security::encrypt_str_or_original(text, password_security::kTrustedDevicesMaxLen);
  if (!sealed) {
    WLOG_ERROR("Failed to seal trusted devices: {}", sealed.error().message);
    return;
  }
  // A failed store is logged there; memory keeps the list for the next store.
  (void)Config2::update([&](Config2& c) {
    c.trusted_devices = std::move(*sealed);
    return true;
  });
  auto& cache = TRUSTED_DEVICES();
  std::unique_lock cache_lock(cache.mu);
  cache.list = std::move(devices);
  cache.loaded = true;
}

void Config::add_trusted_device(TrustedDevice device) {
  std::lock_guard change(change_mutex());
  auto devices = get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& d) { return d.hwid == device.hwid; });
  devices.push_back(std::move(device));
  set_trusted_devices(std::move(devices));
}

void Config::remove_trusted_devices(const std::vector<std::vector<uint8_t>>& hwids) {
  std::lock_guard change(change_mutex());
  auto devices = get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  set_trusted_devices(std::move(devices));
}

std::string Config::get_trusted_devices_json() { return detail::trusted_devices_to_json(get_trusted_devices()); }

}  // namespace wyq_common::config

// Trusted devices: the JSON form of the list, its sealed copy in Config2 and
// the process-wide cache.

#include <algorithm>
#include <mutex>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/trusted_devices.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/password_security/password_security.h"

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

// Reads the list event by event, so that a member given twice is seen and
// deep values of unknown members cost no recursion.
class ListReader final : public nlohmann::json_sax<json> {
 public:
  std::vector<TrustedDevice> devices;
  bool complete = false;

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return scalar(Kind::Signed);
  }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& v) override {
    string_ = std::move(v);
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }

  bool start_object(std::size_t) override {
    if (skip_ > 0 || skipping_member()) return enter_skip();
    if (state_ != State::List) return false;
    begin_entry(State::Object);
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (state_ != State::Object) return false;
    field_ = field_index(k);
    if (field_ != kUnknown && seen_[field_]) return false;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return leave_skip();
    if (state_ != State::Object) return false;
    if (!std::all_of(std::begin(seen_), std::end(seen_), [](bool b) { return b; })) return false;
    return end_entry();
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || skipping_member()) return enter_skip();
    switch (state_) {
      case State::Before:
        state_ = State::List;
        return true;
      case State::List:
        begin_entry(State::Array);
        return true;
      case State::Object:
      case State::Array:
        if (in_hwid_ || next_field() != 0) return false;
        in_hwid_ = true;
        return true;
      default:
        return false;
    }
  }
  bool end_array() override {
    if (skip_ > 0) return leave_skip();
    if (in_hwid_) {
      in_hwid_ = false;
      return field_done(0);
    }
    if (state_ == State::List) {
      state_ = State::Done;
      complete = true;
      return true;
    }
    if (state_ == State::Array) return position_ == 5 && end_entry();
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class State { Before, List, Object, Array, Done };
  enum class Kind { Signed, Unsigned, String, Other };
  static constexpr int kUnknown = -1;

  static int field_index(std::string_view k) {
    static constexpr std::string_view names[] = {"hwid", "time", "id", "name", "platform"};
    for (int i = 0; i < 5; ++i) {
      if (k == names[i]) return i;
    }
    return kUnknown;
  }

  void begin_entry(State s) {
    state_ = s;
    current_ = TrustedDevice{};
    std::fill(std::begin(seen_), std::end(seen_), false);
    position_ = 0;
    field_ = kUnknown;
  }
  bool end_entry() {
    devices.push_back(std::move(current_));
    state_ = State::List;
    return true;
  }

  // The field the next value belongs to, or kUnknown for a member to skip; -2 when none may come.
  int next_field() {
    if (state_ == State::Object) return field_;
    if (state_ == State::Array) return position_ < 5 ? position_ : -2;
    return -2;
  }
  // The value of a member of another name: skipped whatever it holds.
  bool skipping_member() const { return state_ == State::Object && !in_hwid_ && field_ == kUnknown; }
  bool enter_skip() {
    ++skip_;
    return true;
  }
  bool leave_skip() {
    if (--skip_ == 0 && state_ == State::Object) field_ = kUnknown;
    return true;
  }
  bool field_done(int f) {
    seen_[f] = true;
    if (state_ == State::Array) ++position_;
    field_ = kUnknown;
    return true;
  }

  bool scalar(Kind kind) {
    if (skip_ > 0) return true;
    if (in_hwid_) {
      if (kind != Kind::Unsigned || unsigned_ > 255) return false;
      current_.hwid.push_back(static_cast<uint8_t>(unsigned_));
      return true;
    }
    if (skipping_member()) return true;
    int f = next_field();
    switch (f) {
      case 0:
        if (kind != Kind::String) return false;
        current_.hwid.assign(string_.begin(), string_.end());
        break;
      case 1:
        if (kind == Kind::Signed) {
          current_.time = integer_;
        } else if (kind == Kind::Unsigned && unsigned_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          current_.time = static_cast<int64_t>(unsigned_);
        } else {
          return false;
        }
        break;
      case 2:
      case 3:
      case 4: {
        if (kind != Kind::String) return false;
        std::string& target = f == 2 ? current_.id : f == 3 ? current_.name : current_.platform;
        target = std::move(string_);
        break;
      }
      default:
        return false;
    }
    return field_done(f);
  }

  State state_ = State::Before;
  bool in_hwid_ = false;  // inside the array form of hwid
  TrustedDevice current_;
  bool seen_[5] = {};
  int position_ = 0;
  int field_ = kUnknown;
  size_t skip_ = 0;
  number_integer_t integer_ = 0;
  number_unsigned_t unsigned_ = 0;
  string_t string_;
};

struct TrustedDevicesCache {
  std::shared_mutex mu;
  bool loaded = false;
  std::vector<TrustedDevice> list;
};
TrustedDevicesCache& TRUSTED_DEVICES() {
  static auto* c = new TrustedDevicesCache();
  return *c;
}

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
  ListReader reader;
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (!ok || !reader.complete) return std::nullopt;
  return std::move(reader.devices);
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

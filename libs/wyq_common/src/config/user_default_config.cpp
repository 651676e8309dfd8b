// User defaults: the layered lookup with its checks and the timed reload of the
// user-default file.

#include "wyq_common/config/user_default_config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include <toml++/toml.h>

#include "channel/slot.h"
#include "config/internal.h"
#include "wyq_common/config/config.h"

namespace wyq_common::config {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSuffix = "_default";

// A test's clock, else the steady one.
channel::Slot<detail::MonotonicClock>& clock_holder() {
  static auto* c = new channel::Slot<detail::MonotonicClock>;
  return *c;
}

std::chrono::steady_clock::time_point now() {
  const auto clock = clock_holder().get();
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Shortest text that reads back to the same number, never with an exponent.
std::string decimal_text(double value) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf.data(), end);
}

constexpr std::array<std::string_view, 1> kViewStyles = {"adaptive"};
constexpr std::array<std::string_view, 2> kScrollStyles = {"scrolledge", "scrollbar"};
constexpr std::array<std::string_view, 3> kImageQualities = {"best", "low", "custom"};
constexpr std::array<std::string_view, 5> kCodecs = {"vp8", "vp9", "av1", "h264", "h265"};
constexpr std::array<std::string_view, 2> kFileCopyPaste = {"", "N"};

}  // namespace

namespace detail {

std::optional<int32_t> parse_decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  // from_chars takes no "+", and takes a "-" itself.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UserDefaultGlobal& USER_DEFAULT_CONFIG() {
  static UserDefaultGlobal* g = new UserDefaultGlobal();
  static Freshness* fresh = new Freshness();
  fresh->ensure([] {
    UserDefaultConfig value = UserDefaultConfig::load();
    std::unique_lock lock(g->mu);
    g->value = std::move(value);
    g->loaded = now();
  });
  return *g;
}

void set_user_default_clock(MonotonicClock clock) { clock_holder().set(std::move(clock)); }

}  // namespace detail

Result<UserDefaultConfig> UserDefaultConfig::from_toml(std::string_view text) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table t = std::move(*parsed);
  UserDefaultConfig c;
  if (const auto* options = t.get_as<toml::table>("options")) {
    for (const auto& [k, v] : *options) {
      if (!v.is_string()) return UserDefaultConfig{};
      c.options[std::string(k.str())] = std::string(*v.value<std::string_view>());
    }
  }
  return c;
}

UserDefaultConfig UserDefaultConfig::load() {
  return load_config_file<UserDefaultConfig>(Config::file_path(kSuffix));
}

std::string UserDefaultConfig::get(std::string_view key) {
  auto& g = detail::USER_DEFAULT_CONFIG();
  std::unique_lock lock(g.mu);
  if (now() - g.loaded > 1s) {
    g.value = load();
    g.loaded = now();
  }
  return g.value.checked(key);
}

std::string UserDefaultConfig::checked(std::string_view key) const {
  if (key == "view_style") return get_choice(key, "original", kViewStyles);
  if (key == "scroll_style") return get_choice(key, "scrollauto", kScrollStyles);
  if (key == "image_quality") return get_choice(key, "balanced", kImageQualities);
  if (key == "codec-preference") return get_choice(key, "auto", kCodecs);
  if (key == "enable-file-copy-paste") return get_choice(key, "Y", kFileCopyPaste);
  if (key == "custom-fps") return get_decimal(key, 30, 5, 120);
  if (key == "custom_image_quality") return get_decimal(key, 50, 10, 4095);
  if (key == "trackpad-speed") return get_integer(key, 10, 1000);
  if (key == "edge-scroll-edge-thickness") return get_integer(key, 20, 150);
  return lookup_option_layers(OVERRIDE_DISPLAY_SETTINGS(), options, DEFAULT_DISPLAY_SETTINGS(), key)
      .value_or("");
}

std::string UserDefaultConfig::get_choice(std::string_view key, std::string_view default_value,
                                          std::span<const std::string_view> allowed) const {
  auto found = lookup_option_layers(OVERRIDE_DISPLAY_SETTINGS(), options, DEFAULT_DISPLAY_SETTINGS(), key);
  if (found) {
    for (auto a : allowed) {
      if (*found == a) return *found;
    }
  }
  return std::string(default_value);
}

std::string UserDefaultConfig::get_decimal(std::string_view key, double default_value, double min,
                                           double max) const {
  auto found = lookup_option_layers(OVERRIDE_DISPLAY_SETTINGS(), options, DEFAULT_DISPLAY_SETTINGS(), key);
  double value = default_value;
  if (found) {
    auto parsed = detail::parse_decimal_f64(*found);
    // NaN fails both comparisons and is never kept.
    if (parsed && *parsed >= min && *parsed <= max) value = *parsed;
  }
  return decimal_text(value);
}

std::string UserDefaultConfig::get_integer(std::string_view key, int32_t min, int32_t max) const {
  auto found = lookup_option_layers(OVERRIDE_DISPLAY_SETTINGS(), options, DEFAULT_DISPLAY_SETTINGS(), key);
  int32_t value = 100;
  if (found) {
    auto parsed = detail::parse_decimal_i32(*found);
    if (parsed && *parsed >= min && *parsed <= max) value = *parsed;
  }
  return std::to_string(value);
}

}  // namespace wyq_common::config

#include "kestrel/wayland/display.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/command.h"
#include "platform/wayland.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::display {

namespace {

constexpr std::string_view kLogTarget = "kestrel::wayland::display";

using wyq_common::make_error;
using wyq_common::Result;

// ---------------------------------------------------------------- the list cache

struct ListCache {
  std::mutex mu;
  std::shared_ptr<const WaylandDisplayList> list;
  // Bumped by clear(), so a list collected before a clear is not stored after it.
  uint64_t generation = 0;
};

ListCache& cache() {
  static auto* c = new ListCache;
  return *c;
}

struct Seams {
  std::mutex mu;
  ToolRunner runner;
  OutputSource source;
};

Seams& seams() {
  static auto* s = new Seams;
  return *s;
}

Result<std::string> run_real_tool(const std::string& tool, const std::vector<std::string>& args,
                                  const std::string& label) {
  auto path = tool_path(tool);
  if (!path) return std::unexpected(path.error());
  return run_with_timeout(*path, args, label);
}

Result<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& label) {
  ToolRunner runner;
  {
    std::lock_guard lock(seams().mu);
    runner = seams().runner;
  }
  return runner ? runner(tool, args, label) : run_real_tool(tool, args, label);
}

Result<std::vector<WaylandDisplayInfo>> platform_outputs() {
  auto outputs = platform::linux::wayland_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  std::vector<WaylandDisplayInfo> out;
  out.reserve(outputs->size());
  for (const auto& o : *outputs) {
    WaylandDisplayInfo info;
    info.name = o.name;
    info.x = o.x;
    info.y = o.y;
    info.width = o.width;
    info.height = o.height;
    info.logical_size = o.logical_size;
    info.refresh_rate = o.refresh;
    info.transform = static_cast<int32_t>(o.rotation);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<WaylandDisplayInfo>> query_outputs() {
  OutputSource source;
  {
    std::lock_guard lock(seams().mu);
    source = seams().source;
  }
  return source ? source() : platform_outputs();
}

bool side_ok(int32_t v) {
  return v > 0 && static_cast<size_t>(v) <= kMaxOutputSide;
}

// Outputs with a size outside 1..16384 are left out: later arithmetic on
// positions and areas relies on the bound. A bad logical size is dropped alone.
std::vector<WaylandDisplayInfo> checked_outputs(std::vector<WaylandDisplayInfo> outputs) {
  std::vector<WaylandDisplayInfo> kept;
  kept.reserve(outputs.size());
  for (auto& o : outputs) {
    if (!side_ok(o.width) || !side_ok(o.height)) {
      WLOG_WARN("Ignoring output '{}' with size {}x{}", o.name, o.width, o.height);
      continue;
    }
    if (o.logical_size && (!side_ok(o.logical_size->first) || !side_ok(o.logical_size->second))) {
      WLOG_WARN("Ignoring logical size {}x{} of output '{}'", o.logical_size->first, o.logical_size->second, o.name);
      o.logical_size.reset();
    }
    kept.push_back(std::move(o));
  }
  return kept;
}

bool sideways(int32_t transform) { return transform == 90 || transform == 270; }

std::pair<int32_t, int32_t> rotated_size(const WaylandDisplayInfo& o) {
  return sideways(o.transform) ? std::pair{o.height, o.width} : std::pair{o.width, o.height};
}

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Removes terminal colour sequences: ESC '[' digits-or-semicolons 'm'.
std::string strip_colours(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::optional<std::string> find_primary_name() {
  if (auto out = run_tool("xrandr", {}, "xrandr")) {
    if (auto name = primary_from_xrandr(*out)) return name;
  }
  auto kded = run_tool("pgrep", {"-f", "kded[0-9]+"}, "pgrep -f kded");
  if (kded && !kded->empty()) {
    if (auto out = run_tool("kscreen-doctor", {"-o"}, "kscreen-doctor -o")) {
      if (auto name = primary_from_kscreen_doctor(*out)) return name;
    }
  }
  auto state = run_tool("gdbus",
                        {"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                         "/org/gnome/Mutter/DisplayConfig", "--method",
                         "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                        "gdbus DisplayConfig.GetCurrentState");
  if (state) return primary_from_display_config(*state);
  return std::nullopt;
}

size_t choose_primary(const std::vector<WaylandDisplayInfo>& outputs, const std::optional<std::string>& name) {
  if (name) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].name == *name) return i;
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].x == 0 && outputs[i].y == 0) return i;
  }
  return 0;
}

std::atomic<bool>& missing_logical_warned() {
  static std::atomic<bool> flag{false};
  return flag;
}

// ---------------------------------------------------------------- offset cache JSON

using json = nlohmann::json;

// Only the record's own fields must be unique; unknown nested values are ignored.
constexpr wyq_common::JsonLimits kRecordJsonLimits{.max_depth = 64,
                                                   .unique_keys = wyq_common::JsonLimits::UniqueKeys::TopLevel};

Result<std::string> read_string(const json& v, std::string_view field) {
  if (!v.is_string()) return make_error(fmt::format("`{}` is not a string", field));
  return v.get<std::string>();
}

Result<int32_t> read_i32(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
      return static_cast<int32_t>(i);
    }
  }
  return make_error("an offset is not a 32-bit integer");
}

Result<std::vector<std::pair<int32_t, int32_t>>> read_offsets(const json& v) {
  if (!v.is_array()) return make_error("`offsets` is not an array");
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 2) return make_error("an offset is not a pair");
    auto x = read_i32(e[0]);
    if (!x) return std::unexpected(x.error());
    auto y = read_i32(e[1]);
    if (!y) return std::unexpected(y.error());
    out.emplace_back(*x, *y);
  }
  return out;
}

Result<PipewireDisplayOffsetCache> read_record(const json& key, const json& token, const json& offsets) {
  PipewireDisplayOffsetCache rec;
  auto k = read_string(key, "display_key");
  if (!k) return std::unexpected(k.error());
  auto t = read_string(token, "restore_token");
  if (!t) return std::unexpected(t.error());
  auto o = read_offsets(offsets);
  if (!o) return std::unexpected(o.error());
  rec.display_key = std::move(*k);
  rec.restore_token = std::move(*t);
  rec.offsets = std::move(*o);
  return rec;
}

}  // namespace

// ---------------------------------------------------------------- the list

std::string debug_string(const WaylandDisplayInfo& info) {
  std::string logical =
      info.logical_size ? fmt::format("({}, {})", info.logical_size->first, info.logical_size->second) : "none";
  return fmt::format(
      "WaylandDisplayInfo {{ name: {}, x: {}, y: {}, width: {}, height: {}, logical_size: {}, refresh_rate: {}, "
      "transform: {} }}",
      text::debug_quoted(info.name), info.x, info.y, info.width, info.height, logical, info.refresh_rate, info.transform);
}

std::shared_ptr<const WaylandDisplayList> get_displays() {
  uint64_t generation;
  {
    std::lock_guard lock(cache().mu);
    if (cache().list) return cache().list;
    generation = cache().generation;
  }
  // Collected without the lock: the tools may take up to a second each.
  auto outputs = query_outputs();
  if (!outputs) {
    WLOG_WARN("Failed to get wayland displays: {}", outputs.error().message);
    return std::make_shared<const WaylandDisplayList>();
  }
  auto list = std::make_shared<WaylandDisplayList>();
  list->displays = checked_outputs(std::move(*outputs));
  list->primary_index = choose_primary(list->displays, find_primary_name());

  std::lock_guard lock(cache().mu);
  // Another caller may have stored its list meanwhile; every caller then shares that one.
  if (cache().list) return cache().list;
  if (cache().generation == generation) cache().list = list;
  return list;
}

void clear() {
  std::lock_guard lock(cache().mu);
  cache().list.reset();
  ++cache().generation;
}

void set_tool_runner(ToolRunner runner) {
  std::lock_guard lock(seams().mu);
  seams().runner = std::move(runner);
}

void set_output_source(OutputSource source) {
  std::lock_guard lock(seams().mu);
  seams().source = std::move(source);
}

std::optional<std::string> primary_from_xrandr(std::string_view out) {
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("primary") != std::string_view::npos && line.find("connected") != std::string_view::npos) {
      auto w = words(line);
      if (!w.empty()) return std::string(w.front());
      return std::nullopt;
    }
    if (end == out.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> primary_from_kscreen_doctor(std::string_view out) {
  if (!text::is_valid_utf8(out)) return std::nullopt;
  const std::string plain = strip_colours(out);
  std::string_view rest = plain;
  for (;;) {
    size_t cut = rest.find("Output:");
    std::string_view chunk = rest.substr(0, cut);
    // "priority 1" and not the start of "priority 12".
    for (size_t at = chunk.find("priority 1"); at != std::string_view::npos; at = chunk.find("priority 1", at + 1)) {
      size_t after = at + std::string_view("priority 1").size();
      if (after < chunk.size() && chunk[after] >= '0' && chunk[after] <= '9') continue;
      auto w = words(chunk);
      if (w.size() >= 2) return std::string(w[1]);
      break;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    rest = rest.substr(cut + std::string_view("Output:").size());
  }
}

// The first match of \([^()]*,\s*true,\s*\[\('([^']+)' — the first connector of
// the logical monitor whose primary flag is true. A run without parentheses
// separates each '(' from the next parenthesis, so every candidate start is
// decided by looking back from that next parenthesis.
std::optional<std::string> primary_from_display_config(std::string_view out) {
  for (size_t p = out.find('('); p != std::string_view::npos; p = out.find('(', p + 1)) {
    size_t q = out.find_first_of("()", p + 1);
    if (q == std::string_view::npos) return std::nullopt;
    if (out[q] != '(' || q + 1 >= out.size() || out[q + 1] != '\'') continue;
    size_t name_end = out.find('\'', q + 2);
    if (name_end == std::string_view::npos || name_end == q + 2) continue;
    // Looking back from q over ",\s*true,\s*[" within (p, q).
    size_t i = q;
    auto back = [&](char c) {
      if (i <= p + 1 || out[i - 1] != c) return false;
      --i;
      return true;
    };
    auto back_spaces = [&] {
      while (i > p + 1 && is_space(out[i - 1])) --i;
    };
    if (!back('[')) continue;
    back_spaces();
    if (!back(',') || !back('e') || !back('u') || !back('r') || !back('t')) continue;
    back_spaces();
    if (!back(',')) continue;
    return std::string(out.substr(q + 2, name_end - q - 2));
  }
  return std::nullopt;
}

std::vector<DisplayGeometry> collect_display_geometry(std::span<const WaylandDisplayInfo> outputs) {
  std::vector<DisplayGeometry> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    auto [w, h] = rotated_size(o);
    if (outputs.size() > 1 && o.logical_size) std::tie(w, h) = *o.logical_size;
    out.push_back({o.name, o.x, o.y, w, h, o.transform});
  }
  return out;
}

std::optional<DesktopRect> desktop_rect(std::span<const WaylandDisplayInfo> outputs) {
  if (outputs.empty()) return std::nullopt;
  int64_t left = std::numeric_limits<int64_t>::max(), top = left;
  int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
  for (const auto& o : outputs) {
    auto [w, h] = rotated_size(o);
    if (outputs.size() > 1) {
      if (o.logical_size) {
        std::tie(w, h) = *o.logical_size;
      } else if (!sideways(o.transform) && !missing_logical_warned().exchange(true)) {
        WLOG_WARN("Display at ({}, {}) is missing logical_size; falling back to physical size ({}, {}).", o.x, o.y,
                  o.width, o.height);
      }
    }
    // In 64 bits: a position near the end of the range plus a size must not wrap.
    left = std::min<int64_t>(left, o.x);
    top = std::min<int64_t>(top, o.y);
    right = std::max<int64_t>(right, int64_t{o.x} + w);
    bottom = std::max<int64_t>(bottom, int64_t{o.y} + h);
  }
  return DesktopRect{saturate(left), saturate(right), saturate(top), saturate(bottom)};
}

bool frames_differ(size_t width, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (width == 0 || a.size() != b.size()) return false;
  if (width > a.size() / 4) return false;  // shorter than one row (and no overflow of width * 4)
  const size_t row = width * 4;
  const size_t rows = a.size() / row;
  const size_t cols = std::min<size_t>(width, 36);
  const size_t sample_rows = std::min<size_t>(rows, 36);
  const size_t area = cols * sample_rows;
  const size_t threshold = area > 71 ? area / 8 : 8;
  size_t differing = 0;
  for (size_t r = 0; r < sample_rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      const size_t at = r * row + c * 4;
      if (std::memcmp(a.data() + at, b.data() + at, 4) != 0 && ++differing >= threshold) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- running tools

Result<std::string> tool_path(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> found;
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return make_error(fmt::format("'{}' is not a tool name", name));
  }
  std::lock_guard lock(mu);
  if (auto it = found.find(name); it != found.end()) {
    if (it->second.empty()) return make_error(fmt::format("{} is not installed in /usr/bin or /bin", name));
    return it->second;
  }
  std::string path;
  for (std::string_view dir : {"/usr/bin/", "/bin/"}) {
    std::string candidate = fmt::format("{}{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = std::move(candidate);
      break;
    }
  }
  found.emplace(std::string(name), path);
  if (path.empty()) return make_error(fmt::format("{} is not installed in /usr/bin or /bin", name));
  return path;
}

Result<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view label, const RunLimits& limits) {
  auto ran = platform::command_runner().run_bounded(program, args, label, limits);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->exit_ok) {
    return make_error(
        fmt::format("{} command failed with status: {}", label, platform::describe_wait_status(ran->wait_status)));
  }
  return std::move(ran->out);
}

// ---------------------------------------------------------------- offset cache

std::vector<std::string> display_key_parts(std::span<const WaylandDisplayInfo> outputs) {
  std::vector<std::string> parts;
  parts.reserve(outputs.size());
  for (const auto& o : outputs) parts.push_back(fmt::format("{}-{}-{}-{}-{}", o.name, o.x, o.y, o.width, o.height));
  return parts;
}

std::string display_key(std::span<const WaylandDisplayInfo> outputs) {
  return fmt::format("{}", fmt::join(display_key_parts(outputs), ";"));
}

std::string to_json(const PipewireDisplayOffsetCache& cache) {
  // Built by hand: the field order is part of the stored form.
  json offsets = json::array();
  for (const auto& [x, y] : cache.offsets) offsets.push_back(json::array({x, y}));
  // Names from the compositor need not be UTF-8; dump() would throw on them.
  auto text = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  return fmt::format(R"({{"display_key":{},"restore_token":{},"offsets":{}}})", text(cache.display_key),
                     text(cache.restore_token), text(offsets));
}

Result<PipewireDisplayOffsetCache> parse_offset_cache(std::string_view text) {
  auto fail = [](std::string_view why) {
    return make_error(fmt::format("Unusable display-offset cache: {}", why));
  };
  auto parsed = wyq_common::parse_bounded_json(text, kRecordJsonLimits);
  if (!parsed) return fail(parsed.error().message);
  const json& root = *parsed;
  Result<PipewireDisplayOffsetCache> rec;
  if (root.is_array()) {
    if (root.size() != 3) return fail(fmt::format("an array of {} elements", root.size()));
    rec = read_record(root[0], root[1], root[2]);
  } else if (root.is_object()) {
    for (const char* field : {"display_key", "restore_token", "offsets"}) {
      if (!root.contains(field)) return fail(fmt::format("no field `{}`", field));
    }
    rec = read_record(root["display_key"], root["restore_token"], root["offsets"]);
  } else {
    return fail("neither an object nor an array");
  }
  if (!rec) return fail(rec.error().message);
  return rec;
}

void save_offset_cache(std::span<const std::string> names, std::span<const kestrel::common::Display> displays) {
  using wyq_common::config::LocalConfig;
  std::string token = LocalConfig::get_option(kRestoreTokenOption);
  if (token.empty()) return;
  PipewireDisplayOffsetCache rec;
  rec.display_key = fmt::format("{}", fmt::join(names, ";"));
  rec.restore_token = std::move(token);
  for (const auto& d : displays) {
    if (const auto* p = std::get_if<kestrel::common::PipeWireDisplay>(&d)) rec.offsets.emplace_back(p->x, p->y);
  }
  LocalConfig::set_option(std::string(kOffsetCacheOption), to_json(rec));
}

Result<std::optional<PipewireDisplayOffsetCache>> load_offset_cache() {
  std::string text = wyq_common::config::LocalConfig::get_option(kOffsetCacheOption);
  if (text.empty()) return std::optional<PipewireDisplayOffsetCache>();
  auto rec = parse_offset_cache(text);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<PipewireDisplayOffsetCache>(std::move(*rec));
}

}  // namespace kestrel::wayland::display

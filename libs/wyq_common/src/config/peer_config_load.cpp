// Per-peer records: reading a peer file key by key and loading it with its
// secrets opened.

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <toml++/toml.h>

#include "config/peer_config_internal.h"
#include "config/internal.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/config/peer_config.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
// The key under which a date-time reaches the field readers, as a one-entry table.
constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string datetime_text(const toml::node& n) {
  if (const auto* d = n.as_date()) return date_text(d->get());
  if (const auto* t = n.as_time()) return time_text(t->get());
  const auto& dt = n.as_date_time()->get();
  std::string out = date_text(dt.date) + "T" + time_text(dt.time);
  if (dt.offset) {
    int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += "Z";
    } else {
      char sign = minutes < 0 ? '-' : '+';
      minutes = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
  }
  return out;
}

std::string_view kind_of(const toml::node& n) {
  if (n.is_string()) return "string";
  if (n.is_integer()) return "integer";
  if (n.is_floating_point()) return "floating-point number";
  if (n.is_boolean()) return "boolean";
  if (n.is_array()) return "array";
  if (is_datetime(n)) return "date-time";
  return "table";
}

Error mismatch(std::string_view key, const toml::node& n, std::string_view expected) {
  if (n.is_integer()) {
    return Error(fmt::format("invalid value: integer out of range, expected {} for key `{}`", expected, key));
  }
  return Error(fmt::format("invalid type: {}, expected {} for key `{}`", kind_of(n), expected, key));
}

std::optional<int32_t> as_i32(const toml::node* n) {
  if (!n || !n->is_integer()) return std::nullopt;
  int64_t v = n->as_integer()->get();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<std::string> as_string(const toml::node* n) {
  if (!n || !n->is_string()) return std::nullopt;
  return std::string(n->as_string()->get());
}

// ---- fields with a fixed fall-back: all or nothing ----

std::vector<uint8_t> read_bytes(const toml::node* n) {
  const auto* a = n ? n->as_array() : nullptr;
  if (!a) return {};
  std::vector<uint8_t> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto v = as_i32(&e);
    if (!v || *v < 0 || *v > 255) return {};
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

std::array<int32_t, 4> read_quad(const toml::node* n) {
  const auto* a = n ? n->as_array() : nullptr;
  if (!a || a->size() != 4) return {};
  std::array<int32_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = as_i32(a->get(i));
    if (!v) return {};
    out[i] = *v;
  }
  return out;
}

std::vector<std::tuple<int32_t, std::string, int32_t>> read_port_forwards(const toml::node* n) {
  const auto* a = n ? n->as_array() : nullptr;
  if (!a) return {};
  std::vector<std::tuple<int32_t, std::string, int32_t>> out;
  for (const auto& e : *a) {
    const auto* entry = e.as_array();
    if (!entry || entry->size() != 3) return {};
    auto local = as_i32(entry->get(0));
    auto host = as_string(entry->get(1));
    auto remote = as_i32(entry->get(2));
    if (!local || !host || !remote) return {};
    out.emplace_back(*local, std::move(*host), *remote);
  }
  return out;
}

std::optional<Resolution> read_resolution(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    auto w = as_i32(t->get("w"));
    auto h = as_i32(t->get("h"));
    if (!w || !h) return std::nullopt;
    return Resolution{*w, *h};
  }
  if (const auto* a = n.as_array()) {
    if (a->size() != 2) return std::nullopt;
    auto w = as_i32(a->get(0));
    auto h = as_i32(a->get(1));
    if (!w || !h) return std::nullopt;
    return Resolution{*w, *h};
  }
  return std::nullopt;
}

std::map<std::string, Resolution> read_resolutions(const toml::node* n) {
  // A date-time would be a table holding a string: no usable entry.
  const auto* t = n ? n->as_table() : nullptr;
  if (!t) return {};
  std::map<std::string, Resolution> out;
  for (const auto& [k, v] : *t) {
    auto r = read_resolution(v);
    if (!r) return {};
    out[std::string(k.str())] = *r;
  }
  return out;
}

std::map<std::string, std::string> read_text_map(const toml::node* n) {
  if (!n) return {};
  if (is_datetime(*n)) return {{std::string(kDatetimeKey), datetime_text(*n)}};
  const auto* t = n->as_table();
  if (!t) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *t) {
    auto s = as_string(&v);
    if (!s) return {};
    out[std::string(k.str())] = std::move(*s);
  }
  return out;
}

std::vector<std::string> read_string_list(const toml::node* n) {
  const auto* a = n ? n->as_array() : nullptr;
  if (!a) return {};
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto s = as_string(&e);
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- strict fields ----

// A 32-bit integer is required; out of [min, max] it takes the fall-back.
Result<int32_t> read_ranged(const toml::table& doc, std::string_view key, int32_t min, int32_t max,
                            const UserDefaultLookup& ud, std::string_view ud_key) {
  const toml::node* n = doc.get(key);
  if (!n) return peer_detail::ud_int(ud, ud_key);
  auto v = as_i32(n);
  if (!v) return std::unexpected(mismatch(key, *n, "i32"));
  if (*v < min || *v > max) return peer_detail::ud_int(ud, ud_key);
  return *v;
}

Result<std::vector<int32_t>> read_custom_image_quality(const toml::table& doc, const UserDefaultLookup& ud) {
  constexpr std::string_view key = "custom_image_quality";
  const toml::node* n = doc.get(key);
  if (!n) return std::vector<int32_t>{peer_detail::ud_quality(ud)};
  const auto* a = n->as_array();
  if (!a) return std::unexpected(mismatch(key, *n, "a sequence"));
  std::vector<int32_t> values;
  for (const auto& e : *a) {
    auto v = as_i32(&e);
    if (!v) return std::unexpected(mismatch(key, e, "i32"));
    values.push_back(*v);
  }
  if (values.size() == 1 && values[0] >= 10 && values[0] <= 4095) return values;
  return std::vector<int32_t>{peer_detail::ud_quality(ud)};
}

// A table or an array of the field values in order; any other kind fails the read.
// `fields` is the number of fields; `read` takes (field index, node or null).
template <typename Record, typename Read>
Result<Record> read_nested(const toml::table& doc, std::string_view key, size_t fields,
                           const std::array<std::string_view, 3>& names, Read read) {
  Record out;
  const toml::node* n = doc.get(key);
  if (!n || is_datetime(*n)) return out;
  if (const auto* t = n->as_table()) {
    for (size_t i = 0; i < fields; ++i) read(out, i, t->get(names[i]));
    return out;
  }
  if (const auto* a = n->as_array()) {
    if (a->size() > fields) {
      return std::unexpected(Error(fmt::format("invalid length {}, expected at most {} elements for key `{}`",
                                               a->size(), fields, key)));
    }
    for (size_t i = 0; i < fields; ++i) read(out, i, a->get(i));
    return out;
  }
  return std::unexpected(mismatch(key, *n, "a table"));
}

std::string read_ud_text(const toml::table& doc, std::string_view key, const UserDefaultLookup& ud) {
  auto s = as_string(doc.get(key));
  if (s && !s->empty()) return std::move(*s);
  return ud(key);
}

bool read_toggle(const toml::table& doc, std::string_view key, const UserDefaultLookup& ud) {
  const toml::node* n = doc.get(key);
  if (!n) return peer_detail::ud_flag(ud, key);
  return n->is_boolean() && n->as_boolean()->get();
}

Result<PeerConfig> read_document(const toml::table& doc, const UserDefaultLookup& ud) {
  // The strict keys first: nothing is read from a document that fails.
  auto edge = read_ranged(doc, "edge_scroll_edge_thickness", 20, 150, ud, "edge-scroll-edge-thickness");
  if (!edge) return std::unexpected(edge.error());
  auto quality = read_custom_image_quality(doc, ud);
  if (!quality) return std::unexpected(quality.error());
  auto trackpad = read_ranged(doc, "trackpad-speed", 10, 1000, ud, "trackpad-speed");
  if (!trackpad) return std::unexpected(trackpad.error());
  auto info = read_nested<PeerInfoSerde>(doc, "info", 3, {"username", "hostname", "platform"},
                                         [](PeerInfoSerde& r, size_t i, const toml::node* n) {
                                           std::string s = as_string(n).value_or("");
                                           (i == 0 ? r.username : i == 1 ? r.hostname : r.platform) = std::move(s);
                                         });
  if (!info) return std::unexpected(info.error());
  auto transfer = read_nested<TransferSerde>(doc, "transfer", 2, {"write_jobs", "read_jobs", ""},
                                             [](TransferSerde& r, size_t i, const toml::node* n) {
                                               (i == 0 ? r.write_jobs : r.read_jobs) = read_string_list(n);
                                             });
  if (!transfer) return std::unexpected(transfer.error());

  PeerConfig c;
  c.password = read_bytes(doc.get("password"));
  c.size = read_quad(doc.get("size"));
  c.size_ft = read_quad(doc.get("size_ft"));
  c.size_pf = read_quad(doc.get("size_pf"));
  c.view_style = read_ud_text(doc, "view_style", ud);
  c.scroll_style = read_ud_text(doc, "scroll_style", ud);
  c.edge_scroll_edge_thickness = *edge;
  c.image_quality = read_ud_text(doc, "image_quality", ud);
  c.custom_image_quality = std::move(*quality);
  c.port_forwards = read_port_forwards(doc.get("port_forwards"));
  c.direct_failures = as_i32(doc.get("direct_failures")).value_or(0);
  c.keyboard_mode = as_string(doc.get("keyboard_mode")).value_or("");
  c.reverse_mouse_wheel = read_ud_text(doc, "reverse_mouse_wheel", ud);
  c.displays_as_individual_windows = read_ud_text(doc, "displays_as_individual_windows", ud);
  c.use_all_my_displays_for_the_remote_session = read_ud_text(doc, "use_all_my_displays_for_the_remote_session", ud);
  c.trackpad_speed = *trackpad;
  c.custom_resolutions = read_resolutions(doc.get("custom_resolutions"));
  c.options = read_text_map(doc.get("options"));
  c.ui_extra = read_text_map(doc.get("ui_extra"));
  c.info = std::move(*info);
  c.transfer = std::move(*transfer);

  c.show_remote_cursor = read_toggle(doc, "show_remote_cursor", ud);
  c.lock_after_session_end = read_toggle(doc, "lock_after_session_end", ud);
  c.terminal_persistent = read_toggle(doc, "terminal-persistent", ud);
  c.privacy_mode = read_toggle(doc, "privacy_mode", ud);
  c.allow_swap_key = read_toggle(doc, "allow_swap_key", ud);
  c.disable_audio = read_toggle(doc, "disable_audio", ud);
  c.disable_clipboard = read_toggle(doc, "disable_clipboard", ud);
  c.enable_file_copy_paste = read_toggle(doc, "enable-file-copy-paste", ud);
  c.show_quality_monitor = read_toggle(doc, "show_quality_monitor", ud);
  c.follow_remote_cursor = read_toggle(doc, "follow_remote_cursor", ud);
  c.follow_remote_window = read_toggle(doc, "follow_remote_window", ud);
  c.view_only = read_toggle(doc, "view_only", ud);
  c.show_my_cursor = read_toggle(doc, "show_my_cursor", ud);
  c.sync_init_clipboard = read_toggle(doc, "sync-init-clipboard", ud);
  return c;
}

}  // namespace

Result<PeerConfig> PeerConfig::from_toml(std::string_view text) {
  return from_toml(text, peer_detail::global_user_defaults());
}

Result<PeerConfig> PeerConfig::from_toml(std::string_view text, const UserDefaultLookup& ud) {
  auto parsed = detail::parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  toml::table doc = std::move(*parsed);
  return read_document(doc, ud);
}

namespace {

// The peer's record, secrets opened; under the read lock of the device record.
PeerConfig load_locked(std::string_view id) {
  namespace ps = password_security;
  using PC = PeerConfig;
  auto text = detail::read_config_text(PC::path(id));
  if (text && !text->has_value()) {
    WLOG_ERROR("Failed to load peer config '{}': {}", id, text->error().message);
  } else if (text) {
    auto record = PC::from_toml(**text);
    if (!record) {
      // The reader's own text names the key; the record keeps the store's failure text.
      WLOG_ERROR("Failed to load peer config '{}': {}", id, "Bad TOML data");
    } else {
      PeerConfig c = std::move(*record);
      auto password = ps::decrypt_vec_or_original(c.password);
      c.password = std::move(password.value);
      bool should_store = password.should_store;
      if (!c.options.empty()) {
        for (auto key : peer_detail::kSecretOptions) {
          auto it = c.options.find(std::string(key));
          if (it == c.options.end()) continue;
          auto opened = ps::decrypt_str_or_original(it->second);
          it->second = std::move(opened.value);
          should_store |= opened.should_store;
        }
      }
      // Secrets found in clear are sealed in the file at once.
      if (should_store) c.store(id);
      return c;
    }
  }
  return PC::defaults();
}

}  // namespace

PeerConfig PeerConfig::load(std::string_view id) {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  return load_locked(id);
}

PeerConfig PeerConfig::update(std::string_view id, const std::function<void(PeerConfig&)>& change) {
  auto& g = detail::CONFIG();
  std::shared_lock lock(g.mu);
  auto file_lock = detail::FileLock::acquire(path(id));
  if (!file_lock) WLOG_ERROR("Failed to lock peer config '{}': {}", id, file_lock.error().message);
  PeerConfig c = load_locked(id);
  change(c);
  c.store(id);
  return c;
}

}  // namespace wyq_common::config

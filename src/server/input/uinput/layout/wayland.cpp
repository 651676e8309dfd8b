// Keyboard layout detection on the session bus: GNOME Shell (GSettings input
// sources, IBus for input methods), the KDE keyboard service, KWin, else the
// Xwayland keyboard. Every connection lives for one detection only.

#include "server/input/uinput/layout/wayland.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

namespace server::uinput::layout {
namespace {

constexpr int kCallTimeoutMs = 250;
constexpr const char* kInputSourcesSchema = "org.gnome.desktop.input-sources";

std::unexpected<DetectError> fail(std::string text, bool unreliable = false) {
  return std::unexpected(DetectError{std::move(text), unreliable});
}

std::string take_error(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown D-Bus error";
  if (err != nullptr) g_error_free(err);
  return text;
}

struct VariantRef {
  GVariant* v = nullptr;
  explicit VariantRef(GVariant* value = nullptr) : v(value) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// A private bus connection, closed when the detection returns.
class Bus {
 public:
  explicit Bus(GDBusConnection* c) : c_(c) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (c_) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  GDBusConnection* get() const { return c_; }

 private:
  GDBusConnection* c_;
};

std::expected<std::unique_ptr<Bus>, std::string> open_bus(const std::string& address) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (c == nullptr) return std::unexpected(take_error(err));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::make_unique<Bus>(c);
}

std::expected<GVariant*, std::string> call(const Bus& bus, const char* dest, const char* path, const char* iface,
                                           const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) return std::unexpected(take_error(err));
  return reply;
}

std::expected<bool, std::string> name_has_owner(const Bus& bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name));
  if (!reply) return std::unexpected(reply.error());
  VariantRef r(*reply);
  if (g_variant_n_children(r.v) < 1) return std::unexpected(fmt::format("NameHasOwner({}) answered no value", name));
  VariantRef first(g_variant_get_child_value(r.v, 0));
  if (!g_variant_is_of_type(first.v, G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(fmt::format("NameHasOwner({}) answered a non-boolean", name));
  return g_variant_get_boolean(first.v) != FALSE;
}

struct Settings {
  GSettingsSchema* schema = nullptr;
  GSettings* settings = nullptr;
  ~Settings() {
    if (settings) g_object_unref(settings);
    if (schema) g_settings_schema_unref(schema);
  }
};

std::expected<GVariant*, DetectError> read_key(const Settings& s, const char* key, const GVariantType* type) {
  if (!g_settings_schema_has_key(s.schema, key)) return fail(fmt::format("Missing GNOME setting {}", key));
  GVariant* v = g_settings_get_value(s.settings, key);
  if (v == nullptr || !g_variant_is_of_type(v, type)) {
    if (v) g_variant_unref(v);
    return fail(fmt::format("Invalid GNOME setting {}", key));
  }
  return v;
}

using SourcePair = std::pair<std::string, std::string>;

std::expected<std::vector<SourcePair>, DetectError> read_string_pairs(const Settings& s, const char* key) {
  auto v = read_key(s, key, G_VARIANT_TYPE("a(ss)"));
  if (!v) return std::unexpected(v.error());
  VariantRef value(*v);
  std::vector<SourcePair> out;
  const gsize n = g_variant_n_children(value.v);
  for (gsize i = 0; i < n; ++i) {
    const char* a = nullptr;
    const char* b = nullptr;
    g_variant_get_child(value.v, i, "(&s&s)", &a, &b);
    out.emplace_back(a, b);
  }
  return out;
}

std::expected<std::string, DetectError> read_machine_id() {
  // The system's copy counts only when D-Bus's own file does not exist.
  std::error_code ec;
  const char* path = std::filesystem::exists("/var/lib/dbus/machine-id", ec) || ec ? "/var/lib/dbus/machine-id"
                                                                                    : "/etc/machine-id";
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string id = ss.str();
  const auto b = id.find_first_not_of(" \t\r\n");
  const auto e = id.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : id.substr(b, e - b + 1);
}

std::expected<std::string, DetectError> ibus_address() {
  if (const char* env = std::getenv("IBUS_ADDRESS")) {
    if (!g_utf8_validate(env, -1, nullptr)) return fail("Invalid IBus address");
    return std::string(env);
  }
  std::string path;
  if (const char* file = std::getenv("IBUS_ADDRESS_FILE")) {
    path = file;
  } else {
    auto id = read_machine_id();
    if (!id) return std::unexpected(id.error());
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if (wl == nullptr) return fail("environment variable not found: WAYLAND_DISPLAY");
    path = fmt::format("{}/ibus/bus/{}-unix-{}", g_get_user_config_dir(), *id, wl);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot read the IBus address file {}: {}", path, std::strerror(errno)));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("IBUS_ADDRESS=")) return line.substr(13);
  }
  if (in.bad()) return fail(fmt::format("Cannot read the IBus address file {}", path));
  return fail("IBus address file contains no address");
}

// Member `index` of the engine description, when it is a string.
std::expected<std::string, DetectError> engine_string(GVariant* desc, gsize index) {
  if (index >= g_variant_n_children(desc)) return fail(fmt::format("Invalid IBus engine field {}", index));
  VariantRef m(g_variant_get_child_value(desc, index));
  if (!g_variant_is_of_type(m.v, G_VARIANT_TYPE_STRING)) return fail(fmt::format("Invalid IBus engine field {}", index));
  return std::string(g_variant_get_string(m.v, nullptr));
}

struct IbusLayout {
  bool compositor_keymap = false;
  std::string layout, variant;
};

std::expected<IbusLayout, DetectError> ibus_engine_layout(const std::string& engine_name) {
  auto address = ibus_address();
  if (!address) return std::unexpected(address.error());
  // The connection registers itself with "Hello" on opening.
  auto bus = open_bus(*address);
  if (!bus) return fail(bus.error());
  auto reply = call(**bus, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"));
  if (!reply) return fail(reply.error());
  VariantRef r(*reply);
  if (g_variant_n_children(r.v) < 1) return fail("Invalid IBus engine description");
  VariantRef outer(g_variant_get_child_value(r.v, 0));
  if (!g_variant_is_of_type(outer.v, G_VARIANT_TYPE_VARIANT)) return fail("Invalid IBus engine description");
  // IBus wraps its serialised objects in one more variant.
  VariantRef desc(g_variant_get_variant(outer.v));
  while (g_variant_is_of_type(desc.v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(desc.v);
    g_variant_unref(desc.v);
    desc.v = inner;
  }
  if (!g_variant_is_of_type(desc.v, G_VARIANT_TYPE_TUPLE)) return fail("Invalid IBus engine description");
  auto kind = engine_string(desc.v, 0);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "IBusEngineDesc") return fail("IBus returned an unexpected engine description");
  auto name = engine_string(desc.v, 2);
  if (!name) return std::unexpected(name.error());
  if (*name != engine_name) return fail("MRU-selected IBus engine is not currently active", true);
  auto layout = engine_string(desc.v, 9);
  if (!layout) return std::unexpected(layout.error());
  if (layout->empty() || *layout == "default") return IbusLayout{true, {}, {}};
  auto variant = engine_string(desc.v, 14);
  if (!variant) return std::unexpected(variant.error());
  if (*variant == "default") variant->clear();
  return IbusLayout{false, *layout, *variant};
}

DetectResult gnome_rule_names(const Settings& s, std::string layout, std::string variant) {
  auto opts = read_key(s, "xkb-options", G_VARIANT_TYPE_STRING_ARRAY);
  if (!opts) return std::unexpected(opts.error());
  VariantRef ov(*opts);
  std::string options;
  const gsize n = g_variant_n_children(ov.v);
  for (gsize i = 0; i < n; ++i) {
    const char* o = nullptr;
    g_variant_get_child(ov.v, i, "&s", &o);
    if (i > 0) options += ',';
    options += o;
  }
  std::string model;
  if (g_settings_schema_has_key(s.schema, "xkb-model")) {
    auto m = read_key(s, "xkb-model", G_VARIANT_TYPE_STRING);
    if (!m) return std::unexpected(m.error());
    VariantRef mv(*m);
    model = g_variant_get_string(mv.v, nullptr);
  }
  RuleNames names{model, std::move(layout), std::move(variant), std::move(options)};
  for (const std::string* part : {&names.model, &names.layout, &names.variant, &names.options})
    if (auto pos = part->find('\0'); pos != std::string::npos)
      return fail(fmt::format("nul byte found in provided data at position: {}", pos));
  return names;
}

DetectResult detect_gnome() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return fail("GSettings schemas are unavailable");
  Settings s;
  s.schema = g_settings_schema_source_lookup(source, kInputSourcesSchema, TRUE);
  if (s.schema == nullptr) return fail("GNOME input source schema is unavailable");
  s.settings = g_settings_new_full(s.schema, nullptr, nullptr);

  auto sources = read_string_pairs(s, "sources");
  if (!sources) return std::unexpected(sources.error());
  if (sources->size() >= 2) {
    auto pw = read_key(s, "per-window", G_VARIANT_TYPE_BOOLEAN);
    if (!pw) return std::unexpected(pw.error());
    VariantRef pv(*pw);
    if (g_variant_get_boolean(pv.v))
      return fail("GNOME per-window input sources cannot be determined from persisted MRU", true);
  }
  auto mru = read_string_pairs(s, "mru-sources");
  if (!mru) return std::unexpected(mru.error());
  if (sources->empty()) return gnome_rule_names(s, "us", "");

  const SourcePair* active = &sources->front();
  for (const auto& m : *mru) {
    bool found = false;
    for (const auto& src : *sources)
      if (src == m) {
        active = &src;
        found = true;
        break;
      }
    if (found) break;
  }
  const auto& [type, id] = *active;
  if (type == "xkb") {
    const auto plus = id.find('+');
    std::string layout = id.substr(0, plus);
    std::string variant = plus == std::string::npos ? "" : id.substr(plus + 1);
    if (layout.empty()) return fail("GNOME input source has an empty layout");
    return gnome_rule_names(s, std::move(layout), std::move(variant));
  }
  if (type == "ibus") {
    auto engine = ibus_engine_layout(id);
    if (!engine) return std::unexpected(engine.error());
    if (engine->compositor_keymap) {
      auto km = read_wayland_keymap();
      if (!km) return fail(km.error().message);
      return WaylandKeymap{std::nullopt, std::move(*km)};
    }
    return gnome_rule_names(s, engine->layout, engine->variant);
  }
  return fail(fmt::format("Unsupported GNOME input source type: {}", type));
}

DetectResult detect_kde(const Bus& bus) {
  auto km = read_wayland_keymap();
  if (!km) return fail(km.error().message);
  auto reply = call(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "getLayout", nullptr);
  if (!reply) return fail(reply.error());
  VariantRef r(*reply);
  if (g_variant_n_children(r.v) < 1) return fail("KDE getLayout answered no value");
  VariantRef g(g_variant_get_child_value(r.v, 0));
  if (!g_variant_is_of_type(g.v, G_VARIANT_TYPE_UINT32)) return fail("KDE getLayout answered a non-u32 layout index");
  return WaylandKeymap{g_variant_get_uint32(g.v), std::move(*km)};
}

}  // namespace

DetectResult detect_layout_source() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return fail(take_error(err));
  auto bus = open_bus(address);
  g_free(address);
  if (!bus) return fail(bus.error());

  auto owned = [&](const char* name) { return name_has_owner(**bus, name); };
  auto gnome = owned("org.gnome.Shell");
  if (!gnome) return fail(gnome.error());
  if (*gnome) return detect_gnome();
  auto kde = owned("org.kde.keyboard");
  if (!kde) return fail(kde.error());
  if (*kde) return detect_kde(**bus);
  auto kwin = owned("org.kde.KWin");
  if (!kwin) return fail(kwin.error());
  if (*kwin) {
    auto km = read_wayland_keymap();
    if (!km) return fail(km.error().message);
    return WaylandKeymap{std::nullopt, std::move(*km)};
  }
  auto xw = read_xwayland_keymap();
  if (!xw) return fail(xw.error().message);
  return std::move(*xw);
}

std::string redacted_debug(const LayoutSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RuleNames>) return "RuleNames(<redacted>)";
        else if constexpr (std::is_same_v<T, WaylandKeymap>)
          return fmt::format("WaylandKeymap(len={})", s.keymap.size());
        else
          return fmt::format("XwaylandKeymap(len={})", s.keymap.size());
      },
      source);
}

}  // namespace server::uinput::layout

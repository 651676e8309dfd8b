#include "portal_request.h"

#include <fmt/format.h>

#include <utility>

#include "text/utf8.h"
#include "wyq_common/log.h"

namespace kestrel::wayland::pipewire {
namespace {

constexpr const char* kWatchKey = "pt-portal-watches";
constexpr size_t kMaxDetail = 200;

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Decodes one UTF-8 sequence; invalid bytes come back as themselves, one at a time.
size_t next_char(std::string_view s, size_t i, char32_t& out) {
  const auto c = text::utf8_char_at(s, i);
  if (!c) {
    out = static_cast<unsigned char>(s[i]);
    return 1;
  }
  out = c->value;
  return c->length;
}

bool is_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string clean_detail(std::string_view detail) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < detail.size() && kept < kMaxDetail;) {
    char32_t c = 0;
    const size_t len = next_char(detail, i, c);
    if (c == '{' || c == '}') {
      i += len;
      continue;
    }
    if (is_control(c)) {
      out.push_back(' ');
    } else {
      out.append(detail.substr(i, len));
    }
    ++kept;
    i += len;
  }
  size_t b = 0, e = out.size();
  while (b < e && is_space(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

std::optional<std::string> valid_utf8(const char* s) {
  if (!s || !g_utf8_validate(s, -1, nullptr)) return std::nullopt;
  return std::string(s);
}

void print_value(std::string& out, const char* key, GVariant* value) {
  if (std::string_view(key) == "restore_token") {
    out += "***";
    return;
  }
  gchar* text = g_variant_print(value, FALSE);
  out += text;
  g_free(text);
}

struct Watches {
  std::vector<guint> ids;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                 const gchar* member, GVariant* parameters, gpointer user_data) {
  auto& handler = *static_cast<StepHandler*>(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  OrgFreedesktopPortalRequestResponse r;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &r.response, &results);
  r.results = results;
  auto& state = *handler.state;
  // The message is described by its header only: its body carries the restore token.
  WLOG_DEBUG("Response from DBus: response: {}, message: Message {{ sender: {}, path: {}, interface: {}, member: {} }}",
             r.debug_text(), sender ? sender : "", path ? path : "", interface ? interface : "", member ? member : "");
  const std::string_view own = stage_word(handler.step);
  switch (r.response) {
    case 0: {
      auto done = handler.work ? handler.work(r) : std::expected<void, std::string>{};
      if (!done) {
        WLOG_WARN("Error requesting screen capture via dbus: {}", done.error());
        if (done.error().starts_with("wl-stage:")) {
          keep_first_error(state, done.error());
        } else {
          keep_first_error(state, stage_error_text(stage_word(state.stage.load()), "internal", done.error()));
        }
      }
      break;
    }
    case 1:
      WLOG_WARN("DBus response: User cancelled interaction.");
      keep_first_error(state, stage_error_text(own, "declined", ""));
      break;
    case 2:
      WLOG_WARN("DBus response: User interaction ended in some other way.");
      keep_first_error(state, stage_error_text(own, "ended", ""));
      break;
    default:
      WLOG_WARN("DBus response: Unknown error, code: {}.", r.response);
      keep_first_error(state, stage_error_text(own, "portal-error", std::to_string(r.response)));
      break;
  }
  g_variant_unref(results);
}

}  // namespace

std::string_view stage_word(uint8_t stage) {
  switch (stage) {
    case 2: return "select-devices";
    case 3: return "select-sources";
    case 4: return "start";
    case 5: return "open-pipewire-remote";
    default: return "create-session";
  }
}

std::string DBusError::debug_text() const {
  return fmt::format("DBusError(\"{}\")", message);
}

DBusError dbus_error_from(GError* error) {
  if (!error) return DBusError{"", "unknown error"};
  DBusError out;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    out.name = valid_utf8(name).value_or("");
    g_free(name);
    g_dbus_error_strip_remote_error(error);
  } else if (error->domain == G_DBUS_ERROR) {
    gchar* name = g_dbus_error_encode_gerror(error);
    out.name = valid_utf8(name).value_or("");
    g_free(name);
  }
  out.message = valid_utf8(error->message).value_or("");
  g_error_free(error);
  return out;
}

std::string stage_error_text(std::string_view stage, std::string_view kind, std::string_view detail) {
  return fmt::format("wl-stage:{}:{}:{}", stage, kind, clean_detail(detail));
}

std::string dbus_stage_error_text(std::string_view stage, DBusError error) {
  const bool unsupported = error.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                           error.name == "org.freedesktop.DBus.Error.UnknownInterface";
  std::string detail;
  if (!error.name.empty() && !error.message.empty()) {
    detail = error.name + ": " + error.message;
  } else if (!error.name.empty()) {
    detail = error.name;
  } else {
    detail = error.message;
  }
  return stage_error_text(stage, unsupported ? "unsupported" : "dbus", detail);
}

std::expected<std::string, DBusError> portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  sender.erase(0, sender.find_first_not_of(':') == std::string::npos ? sender.size() : sender.find_first_not_of(':'));
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
  if (!g_variant_is_object_path(path.c_str())) {
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", "Failed to construct portal request path"});
  }
  return path;
}

std::expected<std::string, DBusError> portal_request_path(GDBusConnection* connection, std::string_view token) {
  const char* name = connection ? g_dbus_connection_get_unique_name(connection) : nullptr;
  return portal_request_path(name ? name : "", token);
}

void keep_first_error(PortalSetupState& state, std::string text) {
  {
    std::lock_guard lock(state.error_mutex);
    if (!state.first_error) state.first_error = std::move(text);
  }
  state.failed.store(true);
}

std::string OrgFreedesktopPortalRequestResponse::debug_text() const {
  return fmt::format("OrgFreedesktopPortalRequestResponse {{ response: {}, results: {} }}", response,
                     masked_variant_text(results));
}

std::string masked_variant_text(GVariant* value) {
  if (!value) return "{}";
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) {
    gchar* text = g_variant_print(value, FALSE);
    std::string out(text);
    g_free(text);
    return out;
  }
  std::string out = "{";
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const char* key = nullptr;
  GVariant* item = nullptr;
  bool first = true;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &item)) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": ", key);
    print_value(out, key, item);
    g_variant_unref(item);
  }
  return out + "}";
}

std::expected<void, DBusError> watch_request(GDBusConnection* connection, const std::string& request_path,
                                             StepHandler handler) {
  auto* data = new StepHandler(std::move(handler));
  // GDBus adds the match rule itself and calls the handler on this thread's context.
  const guint id = g_dbus_connection_signal_subscribe(
      connection, kPortalDestination, kRequestInterface, nullptr, request_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, data, [](gpointer p) { delete static_cast<StepHandler*>(p); });
  if (id == 0) {
    delete data;
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", "Failed to add the match rule"});
  }
  auto* watches = static_cast<Watches*>(g_object_get_data(G_OBJECT(connection), kWatchKey));
  if (!watches) {
    watches = new Watches;
    g_object_set_data_full(G_OBJECT(connection), kWatchKey, watches, [](gpointer p) { delete static_cast<Watches*>(p); });
  }
  watches->ids.push_back(id);
  return {};
}

void release_watches(GDBusConnection* connection) {
  auto* watches = static_cast<Watches*>(g_object_get_data(G_OBJECT(connection), kWatchKey));
  if (!watches) return;
  for (guint id : watches->ids) g_dbus_connection_signal_unsubscribe(connection, id);
  watches->ids.clear();
}

std::optional<PortalStream> parse_stream(GVariant* element) {
  if (!element || !g_variant_is_container(element) || g_variant_n_children(element) < 2) return std::nullopt;
  GVariant* node = g_variant_get_child_value(element, 0);
  GVariant* props = g_variant_get_child_value(element, 1);
  std::optional<PortalStream> out;
  auto number = [](GVariant* v, int64_t& value) {
    if (!v) return false;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      const bool ok = [&] {
        int64_t n = 0;
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) n = g_variant_get_uint32(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) n = g_variant_get_int32(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) n = g_variant_get_int64(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT64)) n = static_cast<int64_t>(g_variant_get_uint64(inner));
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT16)) n = g_variant_get_int16(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT16)) n = g_variant_get_uint16(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BYTE)) n = g_variant_get_byte(inner);
        else return false;
        value = n;
        return true;
      }();
      g_variant_unref(inner);
      return ok;
    }
    int64_t n = 0;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) n = g_variant_get_uint32(v);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) n = g_variant_get_int32(v);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) n = g_variant_get_int64(v);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) n = static_cast<int64_t>(g_variant_get_uint64(v));
    else return false;
    value = n;
    return true;
  };
  // The items of an iterable property, non-numbers as 0; none when not iterable.
  auto items = [&](GVariant* v) -> std::optional<std::vector<int64_t>> {
    GVariant* inner = g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(v) : g_variant_ref(v);
    std::optional<std::vector<int64_t>> list;
    if (g_variant_is_container(inner)) {
      list.emplace();
      const size_t n = g_variant_n_children(inner);
      for (size_t i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(inner, i);
        int64_t value = 0;
        if (!number(child, value)) value = 0;
        list->push_back(value);
        g_variant_unref(child);
      }
    }
    g_variant_unref(inner);
    return list;
  };
  int64_t node_id = 0;
  if (number(node, node_id) && g_variant_is_of_type(props, G_VARIANT_TYPE_VARDICT) && g_variant_n_children(props) > 0) {
    PortalStream s;
    s.path = static_cast<uint64_t>(node_id);
    GVariant* type = g_variant_lookup_value(props, "source_type", nullptr);
    GVariant* size = g_variant_lookup_value(props, "size", nullptr);
    GVariant* position = g_variant_lookup_value(props, "position", nullptr);
    bool ok = true;
    if (type) {
      int64_t t = 0;
      ok = number(type, t);
      s.source_type = static_cast<uint64_t>(t);
    }
    std::optional<std::vector<int64_t>> size_items;
    if (ok) {
      size_items = size ? items(size) : std::nullopt;
      ok = size_items.has_value();
    }
    std::optional<std::vector<int64_t>> position_items;
    if (ok && position) {
      position_items = items(position);
      ok = position_items.has_value();
    }
    if (ok) {
      if (size_items->size() == 2) s.size = {(*size_items)[0], (*size_items)[1]};
      const bool placed = position_items && position_items->size() == 2;
      if (placed) s.position = {static_cast<int32_t>((*position_items)[0]), static_cast<int32_t>((*position_items)[1])};
      // A stream the pipeline could not size is no stream at all.
      if (s.size.width <= 0 || s.size.height <= 0 || s.size.width > kMaxStreamSide || s.size.height > kMaxStreamSide) {
        WLOG_WARN("Skipping portal stream {} of size {}x{}", s.path, s.size.width, s.size.height);
      } else {
        if (placed) PORTAL_POSITIONS_REPORTED().store(true);
        out = s;
      }
    }
    for (GVariant* v : {type, size, position}) {
      if (v) g_variant_unref(v);
    }
  }
  g_variant_unref(node);
  g_variant_unref(props);
  return out;
}

}  // namespace kestrel::wayland::pipewire

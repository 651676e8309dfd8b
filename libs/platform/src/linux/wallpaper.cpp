#include "platform/wallpaper.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/command.h"
#include "platform/file_read.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace platform::linux {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t colon = list.find(':', pos);
    out.push_back(list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) return out;
    pos = colon + 1;
  }
}

std::optional<WallpaperDesktop> desktop_of_entry(std::string_view entry) {
  const std::string e = lower(entry);
  // Desktops built on GNOME's settings keep its background schema.
  for (const char* g : {"gnome", "ubuntu", "unity", "budgie", "pantheon", "pop", "gnome-flashback", "gnome-classic"}) {
    if (e == g) return WallpaperDesktop::Gnome;
  }
  if (e == "x-cinnamon" || e == "cinnamon") return WallpaperDesktop::Cinnamon;
  if (e == "mate") return WallpaperDesktop::Mate;
  if (e == "kde") return WallpaperDesktop::Kde;
  if (e == "xfce") return WallpaperDesktop::Xfce;
  if (e == "lxde") return WallpaperDesktop::Lxde;
  if (e == "deepin") return WallpaperDesktop::Deepin;
  return std::nullopt;
}

std::string current_desktop_text() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  return v ? v : "";
}

Result<WallpaperDesktop> current_desktop() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  if (!v) return make_error("XDG_CURRENT_DESKTOP is not set");
  auto d = wallpaper_desktop_for(v);
  if (!d) return make_error(fmt::format("Unsupported desktop for the wallpaper: '{}'", v));
  return *d;
}

// Runs a tool and gives its standard output; `label` names the command in errors
// (a desktop script is too long to quote).
Result<std::string> run_tool(std::string_view name, const std::vector<std::string>& args, std::string_view label) {
  auto ran = run_program(locate_command(name), args);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->exit_ok) return make_error(fmt::format("{} failed", label));
  return std::move(ran->out);
}

std::string joined(std::string_view name, const std::vector<std::string>& args) {
  std::string s(name);
  for (const auto& a : args) s += " " + a;
  return s;
}

// The gsettings schema and key of the picture on desktops that keep it there.
struct GsettingsKey {
  const char* schema;
  const char* key;
};
std::optional<GsettingsKey> gsettings_key(WallpaperDesktop d) {
  switch (d) {
    case WallpaperDesktop::Gnome: return GsettingsKey{"org.gnome.desktop.background", "picture-uri"};
    case WallpaperDesktop::Cinnamon: return GsettingsKey{"org.cinnamon.desktop.background", "picture-uri"};
    case WallpaperDesktop::Mate: return GsettingsKey{"org.mate.background", "picture-filename"};
    case WallpaperDesktop::Deepin: return GsettingsKey{"com.deepin.wrap.gnome.desktop.background", "picture-uri"};
    default: return std::nullopt;
  }
}

Result<std::string> gsettings_get(const GsettingsKey& k) {
  std::vector<std::string> args{"get", k.schema, k.key};
  auto out = run_tool("gsettings", args, joined("gsettings", args));
  if (!out) return out;
  return parse_gvariant_string(*out);
}

Result<void> gsettings_set(const GsettingsKey& k, const std::string& value) {
  std::vector<std::string> args{"set", k.schema, k.key, gvariant_string_literal(value)};
  auto out = run_tool("gsettings", args, fmt::format("gsettings set {} {}", k.schema, k.key));
  if (!out) return std::unexpected(out.error());
  return {};
}

// Plasma answers scripts over the session bus; the tool's name differs by release.
std::string qdbus_name() {
  for (const char* n : {"qdbus", "qdbus6", "qdbus-qt5"}) {
    if (locate_command(n).starts_with('/')) return n;
  }
  return "qdbus";
}

Result<std::string> plasma_script(const std::string& script) {
  return run_tool(qdbus_name(), {"org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell.evaluateScript", script},
                  "qdbus org.kde.plasmashell evaluateScript");
}

constexpr const char* kPlasmaRead =
    "var d = desktops(); var p = '';"
    " if (d.length > 0 && d[0].wallpaperPlugin == 'org.kde.image') {"
    " d[0].currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General']; p = String(d[0].readConfig('Image')); }"
    " print(p);";

std::string plasma_set_script(const std::string& picture) {
  return "var p = " + script_string_literal(picture) +
         "; var ds = desktops(); for (var i = 0; i < ds.length; i++) { var d = ds[i];"
         " if (p == '') { d.wallpaperPlugin = 'org.kde.color'; } else { d.wallpaperPlugin = 'org.kde.image';"
         " d.currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General']; d.writeConfig('Image', p); } }";
}

// Every monitor and workspace has its own backdrop property.
Result<std::vector<std::string>> xfce_image_properties() {
  auto out =
      run_tool("xfconf-query", {"--channel=xfce4-desktop", "--list"}, "xfconf-query --channel=xfce4-desktop --list");
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> props;
  size_t pos = 0;
  while (pos < out->size()) {
    size_t nl = out->find('\n', pos);
    std::string_view line = text::trim(std::string_view(*out).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (line.starts_with("/backdrop/") && line.ends_with("/last-image")) props.emplace_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (props.empty()) return make_error("xfconf-query lists no backdrop image");
  return props;
}

std::string lxde_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/pcmanfm/LXDE/desktop-items-0.conf";
}

Result<std::string> lxde_get() {
  auto content = read_regular_file(lxde_config_path(), kMiB);
  if (!content) return std::unexpected(content.error());
  size_t pos = 0;
  while (pos < content->size()) {
    size_t nl = content->find('\n', pos);
    std::string_view line = text::trim(std::string_view(*content).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (line.starts_with("wallpaper=")) return std::string(line.substr(10));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::string();
}

Result<void> lxde_set(const std::string& picture) {
  // pcmanfm keeps no mode for us to restore: a picture comes back stretched.
  std::vector<std::string> args =
      picture.empty() ? std::vector<std::string>{"--wallpaper-mode=color"}
                      : std::vector<std::string>{"--set-wallpaper=" + picture, "--wallpaper-mode=stretch"};
  auto out = run_tool("pcmanfm", args, "pcmanfm");
  if (!out) return std::unexpected(out.error());
  return {};
}

std::optional<uint32_t> hex_value(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::optional<WallpaperDesktop> wallpaper_desktop_for(const char* xdg_current_desktop) {
  if (!xdg_current_desktop) return std::nullopt;
  for (auto e : entries(xdg_current_desktop)) {
    if (auto d = desktop_of_entry(e)) return d;
  }
  return std::nullopt;
}

Result<std::string> parse_gvariant_string(std::string_view printed) {
  std::string_view s = text::trim(printed);
  if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front()) {
    return make_error(fmt::format("Not a text value: {}", s));
  }
  const char quote = s.front();
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote) return make_error("Unescaped quote inside a text value");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return make_error("Text value ends inside an escape");
    char e = s[i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'b': out += '\b'; break;
      case 'a': out += '\a'; break;
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        auto cp = s.size() - (i + 1) >= n ? hex_value(s.substr(i + 1, n)) : std::nullopt;
        if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
          return make_error("Bad Unicode escape inside a text value");
        }
        text::append_utf8(out, *cp);
        i += n;
        break;
      }
      default: out += e; break;
    }
  }
  return out;
}

std::string gvariant_string_literal(std::string_view value) {
  std::string out = "'";
  for (unsigned char c : value) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string script_string_literal(std::string_view value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\\' || c == '\'' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script engines.
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

Result<std::string> get_wallpaper() {
  auto d = current_desktop();
  if (!d) return std::unexpected(d.error());
  if (auto k = gsettings_key(*d)) return gsettings_get(*k);
  switch (*d) {
    case WallpaperDesktop::Kde: {
      auto out = plasma_script(kPlasmaRead);
      if (!out) return out;
      return std::string(text::trim(*out));
    }
    case WallpaperDesktop::Xfce: {
      auto props = xfce_image_properties();
      if (!props) return std::unexpected(props.error());
      auto out = run_tool("xfconf-query", {"--channel=xfce4-desktop", "--property=" + props->front()},
                          "xfconf-query --channel=xfce4-desktop --property=" + props->front());
      if (!out) return out;
      return std::string(text::trim(*out));
    }
    case WallpaperDesktop::Lxde: return lxde_get();
    default: return make_error("Unsupported desktop for the wallpaper");
  }
}

Result<void> set_wallpaper(const std::string& picture) {
  auto d = current_desktop();
  if (!d) return std::unexpected(d.error());
  if (auto k = gsettings_key(*d)) return gsettings_set(*k, picture);
  switch (*d) {
    case WallpaperDesktop::Kde: {
      auto out = plasma_script(plasma_set_script(picture));
      if (!out) return std::unexpected(out.error());
      return {};
    }
    case WallpaperDesktop::Xfce: {
      auto props = xfce_image_properties();
      if (!props) return std::unexpected(props.error());
      for (const auto& p : *props) {
        auto out = run_tool("xfconf-query", {"--channel=xfce4-desktop", "--property=" + p, "--set=" + picture},
                            "xfconf-query --channel=xfce4-desktop --property=" + p + " --set");
        if (!out) return std::unexpected(out.error());
      }
      return {};
    }
    case WallpaperDesktop::Lxde: return lxde_set(picture);
    default: return make_error("Unsupported desktop for the wallpaper");
  }
}

namespace {
constexpr GsettingsKey kDarkKey{"org.gnome.desktop.background", "picture-uri-dark"};
bool has_dark_variant() { return current_desktop_text().find("GNOME") != std::string::npos; }
}  // namespace

std::optional<std::string> get_dark_wallpaper() {
  if (!has_dark_variant()) return std::nullopt;
  // A GNOME release without the key has no dark variant.
  auto v = gsettings_get(kDarkKey);
  if (!v) return std::nullopt;
  return *v;
}

Result<void> set_dark_wallpaper(const std::string& picture) {
  if (!has_dark_variant()) return make_error("The desktop has no dark-variant wallpaper");
  return gsettings_set(kDarkKey, picture);
}

}  // namespace platform::linux

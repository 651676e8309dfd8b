#include "platform/appimage.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/processes.h"
#include "text/utf8.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> appimage_launcher() {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return std::nullopt;
  return std::string(appimage);
}

void repair_appimage_environment() {
  if (std::getenv("APPIMAGE")) return;
  auto exe = current_exe();
  if (!exe) return;
  fs::path bin = fs::path(*exe).parent_path();
  if (bin.empty() || bin == bin.root_path()) return;
  fs::path usr = bin.parent_path();
  if (usr.empty() || usr == bin) return;
  fs::path root = usr.parent_path();
  if (root.empty() || root == usr) return;
  std::error_code ec;
  if (!fs::exists(root / "AppRun", ec) || !fs::exists(usr / "lib", ec)) return;
  std::string r = root.string();
  auto theme = env_text("GTK_THEME");
  auto data_dirs = env_text("XDG_DATA_DIRS");
  const std::pair<const char*, std::string> vars[] = {
      {"APPDIR", r},
      {"GTK_DATA_PREFIX", r},
      {"GTK_THEME", theme.value_or("Adwaita")},
      {"XDG_DATA_DIRS", r + "/usr/share:" + data_dirs.value_or("/usr/local/share:/usr/share")},
      {"GSETTINGS_SCHEMA_DIR", r + "/usr/share/glib-2.0/schemas"},
      {"GI_TYPELIB_PATH", r + "/usr/lib/girepository-1.0"},
      {"GIO_MODULE_DIR", r + "/usr/lib/gio/modules"},
      {"GTK_EXE_PREFIX", r + "/usr"},
      {"GTK_PATH", r + "/usr/lib/gtk-3.0"},
      {"GTK_IM_MODULE_FILE", r + "/usr/lib/gtk-3.0/3.0.0/immodules.cache"},
      {"GDK_PIXBUF_MODULE_FILE", r + "/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  fs::current_path(usr, ec);
}

}  // namespace platform

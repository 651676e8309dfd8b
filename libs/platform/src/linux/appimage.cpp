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
  if (auto exe = current_exe()) repair_appimage_environment_for(*exe);
}

wyq_common::Result<std::string> own_image_path() {
  if (const char* a = std::getenv("APPIMAGE")) return std::string(a);
  if (auto exe = current_exe()) return *exe;
  return wyq_common::make_error("the running executable cannot be determined");
}

void repair_appimage_environment_for(const std::string& exe) {
  if (std::getenv("APPIMAGE")) return;
  fs::path bin = fs::path(exe).parent_path();
  if (bin.empty() || bin == bin.root_path()) return;
  fs::path usr = bin.parent_path();
  if (usr.empty() || usr == bin) return;
  fs::path root = usr.parent_path();
  if (root.empty() || root == usr) return;
  std::error_code ec;
  // Any kind of entry counts, a dangling link too.
  if (!fs::exists(fs::symlink_status(root / "AppRun", ec)) || !fs::exists(fs::symlink_status(usr / "lib", ec))) return;
  const std::string r = text::utf8_lossy(root.string());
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

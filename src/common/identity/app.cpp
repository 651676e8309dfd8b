// Application name, installation state and directories.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/identity/app.h"
#include "platform/processes.h"
#include "platform/users.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace common {
namespace {

constexpr std::string_view kProductWord = "Tarnovel";
constexpr std::string_view kMarker = "#A-P-P-N-A-M-E#";

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (auto user = platform::user_by_uid(::getuid()); user && !user->home.empty()) return fs::path(user->home);
  return std::nullopt;
}

// An entry of "user-dirs.dirs": XDG_VIDEOS_DIR="$HOME/Videos". Relative or
// unquoted values are not valid there.
std::optional<fs::path> user_dir(const fs::path& home, std::string_view key) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view l(line);
    l.remove_prefix(start);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view value = l.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"') continue;
    const auto close = value.find('"', 1);
    if (close == std::string_view::npos) continue;
    value = value.substr(1, close - 1);
    if (value == "$HOME" || value == "$HOME/") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / std::string(value.substr(6));
    } else if (value.starts_with('/')) {
      found = fs::path(std::string(value));
    }
  }
  return found;
}

// Videos/APP_NAME, Videos, Desktop, home: the first that yields a directory.
std::optional<std::string> videos_under(const fs::path& home, std::optional<fs::path> videos,
                                        std::optional<fs::path> desktop) {
  if (videos) {
    std::string made = ensure_directory((*videos / get_app_name_copy()).string());
    if (!made.empty()) return made;
    if (path_exists(*videos)) return text::utf8_lossy(videos->string());
  }
  if (desktop && path_exists(*desktop)) return text::utf8_lossy(desktop->string());
  if (path_exists(home)) return text::utf8_lossy(home.string());
  return std::nullopt;
}

}  // namespace

std::string get_app_name_copy() { return wyq_common::config::get_app_name(); }

bool has_custom_app_name() { return get_app_name_copy() != kProductWord; }

std::string replace_app_name(std::string_view key, std::string_view text, std::optional<std::string_view> arg) {
  std::string out(text);
  if (arg) out = text::replace_all(out, "{}", *arg);
  std::string app = get_app_name_copy();
  if (app == kProductWord || out.find(kProductWord) == std::string::npos) return out;
  if (key == "powered_by_me" || (key.size() > 26 && key.starts_with("upgrade_tarnovel_server_pro"))) return out;
  if (app.find(kProductWord) == std::string::npos) {
    out = text::replace_all(out, kProductWord, app);
    return out;
  }
  if (out.find(kMarker) != std::string::npos) return out;
  out = text::replace_all(out, app, kMarker);
  out = text::replace_all(out, kProductWord, app);
  out = text::replace_all(out, kMarker, app);
  return out;
}

bool is_installed() {
  auto exe = platform::current_exe();
  if (!exe || !text::is_valid_utf8(*exe)) return false;
  return exe->starts_with("/usr") || exe->starts_with("/nix/store");
}

std::string ensure_directory(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) std::filesystem::create_directories(path, ec);
  if (std::filesystem::exists(path, ec)) return text::utf8_lossy(path);
  return {};
}

std::string download_directory() {
  const auto home = home_dir();
  if (!home) return {};
  const auto dir = user_dir(*home, "XDG_DOWNLOAD_DIR");
  return dir ? text::utf8_lossy(dir->string()) : std::string();
}

std::string video_save_directory() {
  std::string option(text::trim(wyq_common::config::LocalConfig::get_option("video-save-directory")));
  if (!option.empty()) return option;

  if (auto home = home_dir()) {
    if (auto dir = videos_under(*home, user_dir(*home, "XDG_VIDEOS_DIR"), user_dir(*home, "XDG_DESKTOP_DIR")))
      return *dir;
  }

  const std::string user = platform::active_username();
  if (!user.empty()) {
    std::optional<fs::path> home;
    if (auto entry = platform::user_by_name(user)) {
      home = fs::path(entry->home);
    } else if (path_exists(fs::path("/home") / user)) {
      home = fs::path("/home") / user;
    }
    if (home) {
      if (auto dir = videos_under(*home, *home / "Videos", *home / "Desktop")) return *dir;
    }
  }

  auto exe = platform::current_exe();
  if (!exe) return {};
  const fs::path dir = fs::path(*exe).parent_path();
  std::string made = ensure_directory((dir / "videos").string());
  return made.empty() ? text::utf8_lossy(dir.string()) : made;
}

std::string get_builtin_option(std::string_view key) {
  return wyq_common::config::BUILTIN_SETTINGS().get(key).value_or("");
}

}  // namespace common

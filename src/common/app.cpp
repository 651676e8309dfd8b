// Application name, installation state and directories.

#include <unistd.h>

#include <filesystem>

#include "common.h"
#include "wyq_common/config.h"
#include "wyq_common/lib.h"

namespace common {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

constexpr std::string_view kProductWord = "Tarnovel";
constexpr std::string_view kMarker = "#A-P-P-N-A-M-E#";

}  // namespace

std::string get_app_name_copy() { return wyq_common::config::get_app_name(); }

bool has_custom_app_name() { return get_app_name_copy() != kProductWord; }

std::string replace_app_name(std::string_view key, std::string_view text, std::optional<std::string_view> arg) {
  std::string out(text);
  if (arg) replace_all(out, "{}", *arg);
  std::string app = get_app_name_copy();
  if (app == kProductWord || out.find(kProductWord) == std::string::npos) return out;
  if (key == "powered_by_me" || (key.size() > 26 && key.starts_with("upgrade_tarnovel_server_pro"))) return out;
  if (app.find(kProductWord) == std::string::npos) {
    replace_all(out, kProductWord, app);
    return out;
  }
  if (out.find(kMarker) != std::string::npos) return out;
  replace_all(out, app, kMarker);
  replace_all(out, kProductWord, app);
  replace_all(out, kMarker, app);
  return out;
}

std::optional<std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

bool is_installed() {
  auto exe = current_exe();
  if (!exe || !wyq_common::is_valid_utf8(*exe)) return false;
  return exe->starts_with("/usr") || exe->starts_with("/nix/store");
}

std::string ensure_directory(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) std::filesystem::create_directories(path, ec);
  if (std::filesystem::exists(path, ec)) return wyq_common::utf8_lossy(path);
  return {};
}

std::string get_builtin_option(std::string_view key) {
  return wyq_common::config::BUILTIN_SETTINGS().get(key).value_or("");
}

}  // namespace common

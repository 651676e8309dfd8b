// Application name, installation state and directories.

#include <unistd.h>

#include <filesystem>

#include "common/app.h"
#include "platform/processes.h"
#include "wyq_common/config.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace common {
namespace {

constexpr std::string_view kProductWord = "Tarnovel";
constexpr std::string_view kMarker = "#A-P-P-N-A-M-E#";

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

std::string get_builtin_option(std::string_view key) {
  return wyq_common::config::BUILTIN_SETTINGS().get(key).value_or("");
}

}  // namespace common

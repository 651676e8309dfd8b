#include "platform/nologin.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/users.h"

namespace platform {

bool is_flatpak() {
  std::error_code ec;
  return std::getenv("FLATPAK_ID") != nullptr || std::filesystem::exists("/.flatpak-info", ec);
}

bool is_nologin_user_named(std::string_view user) {
  if (user.empty()) return false;
  const auto entry = user_by_name(user);
  if (!entry) return false;
  const std::string_view shell(entry->shell);
  return shell.find("/bin/false") != std::string_view::npos ||
         shell.find("/usr/sbin/nologin") != std::string_view::npos;
}

bool is_nologin_user() {
  if (is_flatpak()) return false;
  return is_nologin_user_named(active_username());
}

}  // namespace platform

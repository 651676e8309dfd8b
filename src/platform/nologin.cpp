#include "platform/nologin.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lan_discovery/lan.h"

namespace platform {

bool is_flatpak() {
  std::error_code ec;
  return std::getenv("FLATPAK_ID") != nullptr || std::filesystem::exists("/.flatpak-info", ec);
}

bool is_nologin_user_named(std::string_view user) {
  if (user.empty()) return false;
  // The user database directly: the name never reaches a shell.
  const std::string name(user);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_shell) return false;
  const std::string_view shell(found->pw_shell);
  return shell.find("/bin/false") != std::string_view::npos || shell.find("/usr/sbin/nologin") != std::string_view::npos;
}

bool is_nologin_user() {
  if (is_flatpak()) return false;
  return is_nologin_user_named(lan::active_username());
}

}  // namespace platform

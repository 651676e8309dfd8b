#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/session.h"

namespace platform {
namespace {

// Calls a getpw*_r function with a buffer that grows until the entry fits.
template <typename Lookup>
std::optional<UserEntry> lookup(Lookup&& get) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = get(&entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  UserEntry out;
  out.name = found->pw_name ? found->pw_name : "";
  out.uid = found->pw_uid;
  out.gid = found->pw_gid;
  out.home = found->pw_dir ? found->pw_dir : "";
  out.shell = found->pw_shell ? found->pw_shell : "";
  return out;
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::string()>& source() {
  static std::function<std::string()> s;
  return s;
}

}  // namespace

std::optional<UserEntry> user_by_uid(uid_t uid) {
  return lookup([uid](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); });
}

std::optional<UserEntry> user_by_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string n(name);
  return lookup([&n](passwd* e, char* b, size_t len, passwd** r) { return ::getpwnam_r(n.c_str(), e, b, len, r); });
}

std::string real_user_name() {
  auto e = user_by_uid(::getuid());
  return e ? e->name : std::string();
}

std::string effective_user_name() {
  auto e = user_by_uid(::geteuid());
  return e ? e->name : std::string();
}

void set_active_username_source(std::function<std::string()> s) {
  std::lock_guard lock(source_mutex());
  source() = std::move(s);
}

std::string active_username() {
  std::function<std::string()> s;
  {
    std::lock_guard lock(source_mutex());
    s = source();
  }
  return s ? s() : linux::active_username();
}

}  // namespace platform

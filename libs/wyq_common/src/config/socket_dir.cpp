// Where a user's IPC sockets live. The usual place, /tmp/{app}-{uid}, is a name
// any local user can take first; a server must still start then, and its clients
// must find it, so the name has two fallbacks no other user can have made.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "config/internal.h"
#include "platform/file_read.h"
#include "platform/users.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/ipc_dir.h"
#include "wyq_common/log.h"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
namespace fs = std::filesystem;

// The file in the user's configuration directory naming a private socket directory.
constexpr std::string_view kRecordName = "ipc_dir";

bool is_service(std::string_view postfix) {
  return postfix == "_service" || (postfix.size() >= 8 && postfix.starts_with("_uinput_"));
}

std::string usual_dir(uint32_t uid) { return fmt::format("/tmp/{}-{}", wyq_common::config::get_app_name(), uid); }

// A real directory (no link) owned by `uid`, closed to everyone else when `private_only`.
bool owned_dir(const std::string& path, uint32_t uid, bool private_only) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (!private_only || (st.st_mode & 077) == 0);
}

// Free for us: absent (the listener makes it) or already the user's own.
bool usual_dir_usable(uint32_t uid) {
  const std::string dir = usual_dir(uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Only root makes /run/user/{uid}, for that user alone.
std::string runtime_dir(uint32_t uid) {
  const std::string base = fmt::format("/run/user/{}", uid);
  if (!owned_dir(base, uid, true)) return {};
  return base + "/" + wyq_common::config::get_app_name();
}

fs::path record_path(uint32_t uid) {
  if (uid == ::geteuid()) return wyq_common::config::Config::path(kRecordName);
  auto entry = platform::user_by_uid(uid);
  if (!entry || entry->home.empty()) return {};
  return fs::path(entry->home) / ".config" / wyq_common::config::detail::dir_name(wyq_common::config::get_app_name()) /
         kRecordName;
}

// The recorded directory, when the record and the directory are still the user's own.
std::string recorded_dir(uint32_t uid) {
  const fs::path rec = record_path(uid);
  if (rec.empty()) return {};
  struct stat st {};
  if (::lstat(rec.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) return {};
  auto text = platform::read_regular_file(rec, 4096);
  if (!text) return {};
  std::string dir = *text;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  const std::string prefix = usual_dir(uid) + "-";
  if (!dir.starts_with(prefix) || dir.find('/', prefix.size()) != std::string::npos) return {};
  return owned_dir(dir, uid, true) ? dir : std::string();
}

}  // namespace

std::string socket_dir(uint32_t uid, std::string_view postfix) {
  if (is_service(postfix)) return fmt::format("/tmp/{}-service", wyq_common::config::get_app_name());
  if (usual_dir_usable(uid)) return usual_dir(uid);
  if (std::string run = runtime_dir(uid); !run.empty()) return run;
  if (std::string rec = recorded_dir(uid); !rec.empty()) return rec;
  return usual_dir(uid);
}

std::string get_path(std::string_view postfix) {
  return (fs::path(socket_dir(::geteuid(), postfix)) / fmt::format("ipc{}", postfix)).string();
}

std::string get_listen_path(std::string_view postfix) {
  const uint32_t uid = ::geteuid();
  if (is_service(postfix) || usual_dir_usable(uid) || !runtime_dir(uid).empty() || !recorded_dir(uid).empty()) {
    return get_path(postfix);
  }
  WLOG_WARN("{} belongs to another user; the sockets go to a private directory instead", usual_dir(uid));
  std::string tmpl = usual_dir(uid) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    WLOG_ERROR("Failed to make a private ipc directory {}: {}", tmpl, std::strerror(errno));
    return get_path(postfix);
  }
  if (auto r = wyq_common::config::write_config_file(record_path(uid), tmpl + "\n"); !r) {
    WLOG_ERROR("Failed to record the private ipc directory {}: {}", tmpl, r.error().message);
  }
  return (fs::path(tmpl) / fmt::format("ipc{}", postfix)).string();
}

}  // namespace ipc

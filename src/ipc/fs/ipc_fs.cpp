#include "ipc/fs/ipc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/file_read.h"
#include "platform/processes.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace ipc::ipc_fs {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc::ipc_fs";
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string err_text(int err) { return std::error_code(err, std::system_category()).message(); }

wyq_common::Result<std::string> parent_of(const std::string& socket_path) {
  std::filesystem::path p(socket_path);
  if (!p.has_parent_path() || p.parent_path().empty() || !p.has_filename()) {
    return wyq_common::make_error(fmt::format("invalid ipc path: {}", socket_path));
  }
  std::string parent = p.parent_path().string();
  if (parent.find('\0') != std::string::npos) {
    return wyq_common::make_error(fmt::format("invalid ipc parent path: {}", socket_path));
  }
  return parent;
}

}  // namespace

bool is_protected_postfix(std::string_view postfix) {
  return postfix == "_service" || (postfix.size() >= 8 && postfix.starts_with("_uinput_"));
}

wyq_common::Result<bool> ensure_secure_parent_dir(const std::string& socket_path, std::string_view postfix) {
  auto parent = parent_of(socket_path);
  if (!parent) return std::unexpected(parent.error());
  const bool prot = is_protected_postfix(postfix);
  const mode_t want_mode = prot ? 0711 : 0700;
  platform::UniqueFd dir(::open(parent->c_str(), kDirOpenFlags));
  if (!dir && errno == ENOENT) {
    if (::mkdir(parent->c_str(), want_mode) != 0 && errno != EEXIST) {
      return wyq_common::make_error(
          fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}", postfix, *parent, err_text(errno)));
    }
    dir.reset(::open(parent->c_str(), kDirOpenFlags));
  }
  if (!dir) {
    return wyq_common::make_error(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                                              postfix, *parent, err_text(errno)));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return wyq_common::make_error(
        fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix, *parent, err_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return wyq_common::make_error(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, *parent));
  }
  bool repaired = false;
  const uid_t euid = ::geteuid();
  if (euid == 0 && st.st_uid != 0 && prot) {
    int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      WLOG_WARN("Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", *parent,
                postfix, euid, rc, err_text(errno));
    } else {
      if (::fstat(dir.get(), &st) != 0) {
        return wyq_common::make_error(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}",
                                                  postfix, *parent, err_text(errno)));
      }
      repaired = true;
    }
  }
  if (st.st_uid != euid) {
    return wyq_common::make_error(
        fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix, euid, st.st_uid, *parent));
  }
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(dir.get(), want_mode) != 0) {
      return wyq_common::make_error(
          fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}", postfix, *parent, err_text(errno)));
    }
    repaired = true;
  }
  return repaired;
}

wyq_common::Result<void> remove_parent_entry_at(int dir_fd, const std::string& parent, std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    return wyq_common::make_error(
        fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent, entry));
  }
  if (entry.find('\0') != std::string_view::npos) {
    return wyq_common::make_error(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent,
                                              text::debug_quoted(entry), "contains a zero byte"));
  }
  const std::string name(entry);
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return wyq_common::make_error(fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                                              parent, entry, err_text(errno)));
  }
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
    return wyq_common::make_error(fmt::format(
        "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}", parent, entry, err_text(errno)));
  }
  return {};
}

wyq_common::Result<void> remove_stale_socket(std::string_view postfix) {
  const std::string path = get_path(postfix);
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (path.empty() || name.empty() || !text::is_valid_utf8(name) || !p.has_parent_path()) {
    return wyq_common::make_error(fmt::format("invalid ipc path: {}", path));
  }
  auto parent = parent_of(path);
  if (!parent) return std::unexpected(parent.error());
  platform::UniqueFd dir(::open(parent->c_str(), kDirOpenFlags));
  if (!dir) {
    if (errno == ENOENT) return {};
    return wyq_common::make_error(fmt::format(
        "failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}", path, *parent,
        err_text(errno)));
  }
  return remove_parent_entry_at(dir.get(), *parent, name);
}

wyq_common::Result<void> scrub_parent_dir(const std::string& socket_path, std::string_view postfix) {
  auto parent = parent_of(socket_path);
  if (!parent) return std::unexpected(parent.error());
  platform::UniqueFd dir(::open(parent->c_str(), kDirOpenFlags));
  if (!dir) {
    return wyq_common::make_error(fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                                              postfix, *parent, err_text(errno)));
  }
  const std::string entry = fmt::format("ipc{}", postfix);
  if (auto r = remove_parent_entry_at(dir.get(), *parent, entry); !r) return r;
  return remove_parent_entry_at(dir.get(), *parent, entry + ".pid");
}

wyq_common::Result<void> write_pid_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return wyq_common::make_error(fmt::format("invalid pid file path '{}': {}", path, "contains a zero byte"));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return wyq_common::make_error(fmt::format("failed to open pid file with no-follow '{}': {}", path, err_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return wyq_common::make_error(fmt::format("failed to stat pid file '{}': {}", path, err_text(errno)));
  if (!S_ISREG(st.st_mode)) return wyq_common::make_error(fmt::format("pid file path is not a regular file: '{}'", path));
  if (st.st_uid != ::geteuid()) {
    return wyq_common::make_error(
        fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", ::geteuid(), st.st_uid, path));
  }
  if (::fchmod(fd.get(), 0600) != 0) return wyq_common::make_error(fmt::format("failed to chmod pid file '{}': {}", path, err_text(errno)));
  if (::ftruncate(fd.get(), 0) != 0) {
    return wyq_common::make_error(fmt::format("failed to truncate pid file '{}': {}", path, err_text(errno)));
  }
  const std::string text = std::to_string(::getpid());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wyq_common::make_error(fmt::format("failed to write pid file '{}': {}", path, err_text(errno)));
    }
    if (n == 0) return wyq_common::make_error(fmt::format("failed to write pid file '{}': write returned 0 bytes", path));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view t = text::trim(std::string_view(buf, static_cast<size_t>(n)));
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> process_comm(pid_t pid) {
  auto stat = platform::read_regular_file(fmt::format("{}/{}/stat", platform::proc_root(), pid), 4096);
  if (!stat) return std::nullopt;
  std::string_view s(*stat);
  auto open = s.find('(');
  auto close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(s.substr(open + 1, close - open - 1));
}

}  // namespace ipc::ipc_fs

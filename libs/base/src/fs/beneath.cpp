#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace base::fs::beneath {

using platform::UniqueFd;
using wyq_common::make_error;
using wyq_common::Result;

namespace {

int raw_openat2(int dir, const std::string& name, int flags, mode_t mode) {
  struct open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// The refusals of openat2's resolution, in the words the name checks use.
std::string open_error(int e) {
  if (e == ELOOP || e == EXDEV) return "symlink path component is not allowed";
  return os_error(e);
}

}  // namespace

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

Result<UniqueFd> open_in(int dir, const std::string& name, int flags, mode_t mode) {
  int fd = raw_openat2(dir, name, flags, mode);
  if (fd < 0) return make_error(open_error(errno));
  return UniqueFd(fd);
}

Result<std::optional<struct stat>> stat_in(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return make_error(os_error(errno));
}

Result<void> remove_in(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return make_error(os_error(errno));
}

Result<void> rename_in(int dir, const std::string& from, const std::string& to) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return {};
  return make_error(os_error(errno));
}

Result<void> set_mtime(int fd, uint64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // A peer's time is only a number: keep it within what the clock type holds.
  times[1].tv_sec = seconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (::futimens(fd, times) == 0) return {};
  return make_error(os_error(errno));
}

Result<void> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return make_error(ec.message());
  return {};
}

Result<std::optional<Located>> locate(const Walk& walk, bool create) {
  if (walk.steps.empty()) return make_error("no file name below the destination");
  UniqueFd dir(::open(walk.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir && errno == ENOENT && create) {
    if (auto ok = make_dirs(walk.anchor); !ok) return std::unexpected(ok.error());
    dir.reset(::open(walk.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    return make_error(os_error(errno));
  }
  for (size_t i = 0; i + 1 < walk.steps.size(); ++i) {
    const std::string& step = walk.steps[i];
    int fd = raw_openat2(dir.get(), step, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), step.c_str(), 0777) != 0 && errno != EEXIST) return make_error(os_error(errno));
      fd = raw_openat2(dir.get(), step, O_RDONLY | O_DIRECTORY, 0);
    }
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      return make_error(open_error(errno));
    }
    dir.reset(fd);
  }
  return Located{std::move(dir), walk.steps.back()};
}

}  // namespace base::fs::beneath

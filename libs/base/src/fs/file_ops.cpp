#include "base/fs/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/fs/listing.h"
#include "base/fs/names.h"
#include "beneath.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";

using message::FileType;
using wyq_common::make_error;
using wyq_common::Result;

Result<void> check_path(const std::string& path, std::string_view label) {
  if (path.empty()) return make_error(fmt::format("{} cannot be empty", label));
  if (path.find('\0') != std::string::npos) return make_error(fmt::format("{} contains null bytes", label));
  return {};
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct TreeWalk {
  dev_t device = 0;
  size_t max_entries = 0;
  size_t seen = 0;
  bool stopped = false;
};

// Empties the directory open at `dir`; entries that cannot be removed stay.
void empty_directory(int dir, TreeWalk& walk) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::unique_ptr<DIR, DirClose> stream(::fdopendir(copy));
  if (!stream) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* de = ::readdir(stream.get())) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (++walk.seen > walk.max_entries) {
      walk.stopped = true;
      return;
    }
    names.push_back(std::move(name));
  }
  stream.reset();
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Another file system mounted below is left alone, and so the removal fails.
      if (st.st_dev != walk.device) continue;
      platform::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      empty_directory(sub.get(), walk);
      if (walk.stopped) return;
      (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(dir, name.c_str(), 0);
    }
  }
}

bool same_file(const struct stat& a, const char* other) {
  struct stat b{};
  return other != nullptr && ::stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

message::Message action_of(message::FileAction a) {
  message::Message m;
  m.set_file_action(std::move(a));
  return m;
}

}  // namespace

message::Message response_message(message::FileResponse response) {
  message::Message m;
  m.set_file_response(std::move(response));
  return m;
}

Result<void> create_dir(const std::string& path) {
  if (auto ok = check_path(path, "directory path"); !ok) return ok;
  return beneath::make_dirs(path);
}

Result<void> remove_file(const std::string& path) {
  if (auto ok = check_path(path, "file path"); !ok) return ok;
  if (::unlink(path.c_str()) != 0) return make_error(beneath::os_error(errno));
  return {};
}

Result<void> remove_empty_dirs(const std::string& path) {
  auto listing = list_directory(path, true);
  if (!listing) return std::unexpected(listing.error());
  for (const auto& e : listing->entries) {
    const std::string full = join(path, e.name);
    if (e.entry_type == FileType::Dir) {
      (void)remove_empty_dirs(full);
    } else if (e.entry_type == FileType::DirLink || e.entry_type == FileType::FileLink) {
      (void)::unlink(full.c_str());
    }
  }
  (void)::rmdir(path.c_str());
  return {};
}

Result<void> remove_dir_tree(const std::string& path, size_t max_entries) {
  if (auto ok = check_path(path, "directory path"); !ok) return ok;
  struct stat own{};
  if (::lstat(path.c_str(), &own) != 0) return make_error(beneath::os_error(errno));
  if (S_ISLNK(own.st_mode)) {
    // The link goes, never what it points to.
    if (::unlink(path.c_str()) != 0) return make_error(beneath::os_error(errno));
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return make_error(beneath::os_error(ENOTDIR));
  if (same_file(own, "/") || same_file(own, std::getenv("HOME")))
    return make_error(fmt::format("refusing to remove {}", quoted_path(path)));
  platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return make_error(beneath::os_error(errno));
  struct stat opened{};
  if (::fstat(dir.get(), &opened) != 0 || opened.st_ino != own.st_ino || opened.st_dev != own.st_dev)
    return make_error(fmt::format("{} changed while it was removed", quoted_path(path)));
  TreeWalk walk{own.st_dev, max_entries, 0, false};
  empty_directory(dir.get(), walk);
  dir.reset();
  if (walk.stopped)
    return make_error(fmt::format("{} holds more than {} entries", quoted_path(path), max_entries));
  (void)::rmdir(path.c_str());
  struct stat after{};
  if (::lstat(path.c_str(), &after) == 0)
    return make_error(fmt::format("{} could not be removed completely", quoted_path(path)));
  return {};
}

void backslashes_to_slashes(std::vector<message::FileEntry>& entries) {
  for (auto& e : entries) std::replace(e.name.begin(), e.name.end(), '\\', '/');
}

message::Message new_send(int32_t id, JobType type, const std::string& path, int32_t file_num, bool include_hidden) {
  WLOG_INFO("new send: {}, id: {}", path, id);
  message::FileAction a;
  auto& s = a.mut_send();
  s.id = id;
  s.path = path;
  s.include_hidden = include_hidden;
  s.file_num = file_num;
  s.file_type = type;
  return action_of(std::move(a));
}

message::Message new_receive(int32_t id, const std::string& path, int32_t file_num,
                             std::vector<message::FileEntry> files, uint64_t total_size) {
  message::FileAction a;
  auto& r = a.mut_receive();
  r.id = id;
  r.path = path;
  r.files = std::move(files);
  r.file_num = file_num;
  r.total_size = total_size;
  return action_of(std::move(a));
}

message::Message new_done(int32_t id, int32_t file_num) {
  message::FileResponse r;
  auto& d = r.mut_done();
  d.id = id;
  d.file_num = file_num;
  return response_message(std::move(r));
}

message::Message new_send_confirm(message::FileTransferSendConfirmRequest request) {
  message::FileAction a;
  a.set_send_confirm(std::move(request));
  return action_of(std::move(a));
}

message::Message new_error(int32_t id, std::string error, int32_t file_num) {
  return response_message(new_error_response(id, std::move(error), file_num));
}

message::Message new_error(int32_t id, const wyq_common::Error& error) { return new_error(id, error.message, -1); }

}  // namespace base::fs

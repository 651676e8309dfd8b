// Everything below the requested path is reached through directory descriptors: an entry is
// examined with fstatat(AT_SYMLINK_NOFOLLOW) and descended into with openat(O_NOFOLLOW), so
// a link planted in the tree, even one swapped in after it was examined, is never followed.

#include "platform/fd.h"
#include "base/fs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/fs/file_names.h"
#include "base/fs/names.h"
#include "wyq_common/config/config.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";

using message::FileDirectory;
using message::FileEntry;
using message::FileType;
using wyq_common::make_error;
using wyq_common::Result;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

uint64_t whole_seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Lists the directory open at `dir`; the descriptor stays the caller's.
Result<std::vector<FileEntry>> list_fd(int dir, bool include_hidden) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return make_error(os_error(errno));
  std::unique_ptr<DIR, DirClose> stream(::fdopendir(copy));
  if (!stream) {
    int e = errno;
    ::close(copy);
    return make_error(os_error(e));
  }
  // The copy shares the offset of `dir`; start from the first entry whatever was read before.
  ::rewinddir(stream.get());
  std::vector<FileEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(stream.get());
    if (de == nullptr) break;  // end, or an enumeration failure: what was read is kept
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (name.empty() || !text::is_valid_utf8(name)) continue;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool hidden = name.front() == '.';
    if (hidden && !include_hidden) continue;
    bool link = S_ISLNK(st.st_mode);
    bool leads_to_dir = S_ISDIR(st.st_mode);
    if (link) {
      struct stat target{};
      leads_to_dir = ::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    FileEntry e;
    e.entry_type = leads_to_dir ? (link ? FileType::DirLink : FileType::Dir)
                                : (link ? FileType::FileLink : FileType::File);
    e.name = std::move(name);
    e.is_hidden = hidden;
    e.size = e.entry_type == FileType::File ? static_cast<uint64_t>(st.st_size) : 0;
    e.modified_time = whole_seconds(st.st_mtim);
    out.push_back(std::move(e));
  }
  return out;
}

// A directory entry already seen as a plain directory; a link put in its place fails here.
int open_subdir(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Stops as soon as `out` holds more than `max_files` entries.
Result<void> collect_files(int dir, const std::string& prefix, bool include_hidden, size_t max_files,
                           std::vector<FileEntry>& out) {
  auto entries = list_fd(dir, include_hidden);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) {
    if (out.size() > max_files) break;
    if (e.entry_type == FileType::Dir) {
      platform::UniqueFd sub(open_subdir(dir, e.name));
      // A subdirectory that cannot be listed contributes nothing.
      if (static_cast<bool>(sub))
        (void)collect_files(sub.get(), prefix + e.name + "/", include_hidden, max_files, out);
    } else if (e.entry_type == FileType::File) {
      e.name = prefix + e.name;
      out.push_back(std::move(e));
    }
  }
  return {};
}

Result<void> collect_empty_dirs(int dir, const std::string& path, bool include_hidden,
                                std::vector<FileDirectory>& out, size_t& budget) {
  if (budget == 0) return {};
  --budget;
  auto entries = list_fd(dir, include_hidden);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) {
    FileDirectory d;
    d.path = path;
    out.push_back(std::move(d));
    return {};
  }
  for (const auto& e : *entries) {
    if (e.entry_type != FileType::Dir) continue;
    platform::UniqueFd sub(open_subdir(dir, e.name));
    if (static_cast<bool>(sub)) (void)collect_empty_dirs(sub.get(), join(path, e.name), include_hidden, out, budget);
  }
  return {};
}

// The requested path itself is opened as named, links followed: it is the peer's choice.
Result<int> open_requested_dir(const std::string& path) {
  if (has_nul(path)) return make_error("path contains null bytes");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  return fd;
}

// Parent directory and last component, as the path's own text gives them; nothing for "/".
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;
  std::string trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::pair{std::string("."), trimmed};
  std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
  return std::pair{parent, trimmed.substr(slash + 1)};
}

message::FileResponse dir_response(FileDirectory dir) {
  message::FileResponse r;
  r.set_dir(std::move(dir));
  return r;
}

}  // namespace

Result<FileDirectory> list_directory(const std::string& path, bool include_hidden) {
  auto fd = open_requested_dir(path);
  if (!fd) return std::unexpected(fd.error());
  platform::UniqueFd dir(*fd);
  auto entries = list_fd(dir.get(), include_hidden);
  if (!entries) return std::unexpected(entries.error());
  FileDirectory out;
  out.path = path;
  out.entries = std::move(*entries);
  return out;
}

Result<std::vector<FileEntry>> list_job_files(const std::string& path, bool include_hidden) {
  return list_job_files(path, include_hidden, std::numeric_limits<size_t>::max());
}

Result<std::vector<FileEntry>> list_job_files(const std::string& path, bool include_hidden, size_t max_files) {
  if (has_nul(path)) return make_error("path contains null bytes");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto fd = open_requested_dir(path);
    if (!fd) return std::unexpected(fd.error());
    platform::UniqueFd dir(*fd);
    std::vector<FileEntry> out;
    if (auto ok = collect_files(dir.get(), "", include_hidden, max_files, out); !ok) return std::unexpected(ok.error());
    return out;
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    FileEntry e;
    e.entry_type = FileType::File;
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified_time = whole_seconds(st.st_mtim);
    return std::vector<FileEntry>{std::move(e)};
  }
  return make_error("Not exists");
}

Result<std::vector<FileDirectory>> list_empty_dirs(const std::string& path, bool include_hidden, size_t max_dirs) {
  if (has_nul(path)) return make_error("path contains null bytes");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return make_error("Not exists");
  if (S_ISREG(st.st_mode)) return std::vector<FileDirectory>{};
  if (!S_ISDIR(st.st_mode)) return make_error("Not exists");
  auto fd = open_requested_dir(path);
  if (!fd) return std::unexpected(fd.error());
  platform::UniqueFd dir(*fd);
  std::vector<FileDirectory> out;
  size_t budget = max_dirs == std::numeric_limits<size_t>::max() ? max_dirs : max_dirs + 1;
  if (auto ok = collect_empty_dirs(dir.get(), path, include_hidden, out, budget); !ok)
    return std::unexpected(ok.error());
  return out;
}

Result<void> rename_file(const std::string& path, const std::string& new_name) {
  if (path.empty()) return make_error("path cannot be empty");
  if (has_nul(path)) return make_error("path contains null bytes");
  if (new_name.empty()) return make_error("new file name cannot be empty");
  // A name, never a path: the entry stays in its own directory.
  if (auto ok = check_new_name(new_name); !ok) return ok;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return make_error(fmt::format("{} not exists", quoted_path(path)));
  auto parts = split_parent(path);
  if (!parts) return make_error(fmt::format("Parent directoy of {} not exists", quoted_path(path)));
  platform::UniqueFd parent(::open(parts->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!static_cast<bool>(parent)) return make_error(os_error(errno));
  // renameat never follows a link at either name; it moves or replaces the link itself.
  if (::renameat(parent.get(), parts->second.c_str(), parent.get(), new_name.c_str()) != 0)
    return make_error(os_error(errno));
  return {};
}

message::FileResponse new_error_response(int32_t id, std::string text, int32_t file_num) {
  message::FileTransferError error;
  error.id = id;
  error.error = std::move(text);
  error.file_num = file_num;
  message::FileResponse r;
  r.set_error(std::move(error));
  return r;
}

message::FileResponse answer_read_dir(const message::ReadDir& request) {
  std::string path = request.path.empty() ? wyq_common::config::Config::base_dir().string() : request.path;
  auto listing = list_directory(path, request.include_hidden);
  if (!listing) return new_error_response(0, listing.error().message, -1);
  return dir_response(std::move(*listing));
}

message::FileResponse answer_read_all_files(const message::ReadAllFiles& request, size_t max_files) {
  auto files = list_job_files(request.path, request.include_hidden);
  if (!files) {
    WLOG_ERROR("Failed to get recursive files for {}: {}", request.path, files.error().message);
    return new_error_response(request.id, files.error().message, -1);
  }
  if (files->size() > max_files) {
    return new_error_response(
        request.id,
        fmt::format("file transfer rejected: too many files ({} files exceeds limit of {}).", files->size(), max_files),
        -1);
  }
  FileDirectory dir;
  dir.id = request.id;
  dir.path = request.path;
  dir.entries = std::move(*files);
  return dir_response(std::move(dir));
}

std::optional<message::FileResponse> answer_read_empty_dirs(const message::ReadEmptyDirs& request) {
  auto dirs = list_empty_dirs(request.path, request.include_hidden);
  if (!dirs) {
    WLOG_DEBUG("empty directories of {}: {}", request.path, dirs.error().message);
    return std::nullopt;
  }
  message::ReadEmptyDirsResponse answer;
  answer.path = request.path;
  answer.empty_dirs = std::move(*dirs);
  message::FileResponse r;
  r.set_empty_dirs(std::move(answer));
  return r;
}

message::FileResponse answer_rename(const message::FileRename& request) {
  auto ok = rename_file(request.path, request.new_name);
  if (!ok) return new_error_response(request.id, ok.error().message, 0);
  message::FileTransferDone done;
  done.id = request.id;
  done.file_num = 0;
  message::FileResponse r;
  r.set_done(std::move(done));
  return r;
}

}  // namespace base::fs

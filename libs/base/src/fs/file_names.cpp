#include "base/fs/file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base::fs {

using wyq_common::make_error;
using wyq_common::Result;

Result<void> check_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return make_error("file name contains null bytes");
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    if (name.substr(start, end - start) == "..") return make_error("path traversal detected in file name");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (name.starts_with('/')) return make_error("absolute path detected in file name");
  return {};
}

Result<void> check_new_name(std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return ok;
  // A separator would move the entry into another directory under the cover of a rename.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos) {
    return make_error("invalid new file name");
  }
  return {};
}

Result<void> check_file_list(std::span<const message::FileEntry> files) {
  if (files.size() == 1 && files[0].name.empty()) return {};
  for (const auto& entry : files) {
    if (entry.name.empty()) return make_error("empty file name in multi-file transfer");
    if (auto ok = check_file_name(entry.name); !ok) return ok;
  }
  return {};
}

Result<void> check_path_components(const std::string& base, std::string_view name) {
  if (name.empty()) return {};
  std::string current = base;
  if (name.starts_with('/')) return make_error("invalid file name component");
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return make_error("invalid file name component");
    if (!current.empty() && current.back() != '/') current += '/';
    current += piece;
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      int e = errno;
      return make_error(fmt::format("failed to validate path component '{}': {} (os error {})", current,
                                    std::strerror(e), e));
    }
    if (S_ISLNK(st.st_mode)) return make_error("symlink path component is not allowed");
  }
  return {};
}

Result<std::string> safe_join(const std::string& base, std::string_view name) {
  if (auto ok = check_file_name(name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_path_components(base, name); !ok) return std::unexpected(ok.error());
  if (name.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

}  // namespace base::fs

#include "base/fs/file_names.h"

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

}  // namespace base::fs

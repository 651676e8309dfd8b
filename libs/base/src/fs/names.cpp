#include "base/fs/names.h"
#include "base/fs/file_names.h"
#include "text/quote.h"

#include <fmt/format.h>

namespace base::fs {

using wyq_common::make_error;
using wyq_common::Result;

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool listing_name_refused(std::string_view n, bool windows) {
  if (n.empty() || n == "." || n == "..") return true;
  if (n.find('\0') != n.npos || n.find('/') != n.npos) return true;
  if (windows && n.find('\\') != n.npos) return true;
  if (windows && n.size() >= 2 && is_ascii_letter(n[0]) && n[1] == ':') return true;
  return false;
}

}  // namespace

Result<void> validate_listing_entries(const std::vector<message::FileEntry>& entries, bool peer_is_windows) {
  for (const auto& e : entries) {
    const std::string& n = e.name;
    if (e.entry_type == message::FileType::DirDrive && n.size() == 2 && is_ascii_letter(n[0]) && n[1] == ':')
      continue;
    if (listing_name_refused(n, peer_is_windows))
      return make_error(fmt::format("invalid file name in remote directory listing: {}", n));
  }
  return {};
}

Result<void> validate_transfer_path(std::string_view path, bool peer_is_windows) {
  auto is_sep = [&](char c) { return c == '/' || (peer_is_windows && c == '\\'); };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  size_t cut = path.size();
  while (cut > 0 && !is_sep(path[cut - 1])) --cut;
  std::string_view last = path.substr(cut);
  if (auto ok = check_file_name(last); !ok) return ok;
  if (last.empty() || last == "." || last.find('/') != last.npos)
    return make_error(fmt::format("invalid download file name: {}", last));
  return {};
}

std::string quoted_path(std::string_view path) { return text::debug_quoted(path); }

}  // namespace base::fs

#include "base/fs/names.h"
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

std::string quoted_path(std::string_view path) { return text::debug_quoted(path); }

}  // namespace base::fs

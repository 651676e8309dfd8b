#include "base/fs/max_files.h"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "text/strings.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {
constexpr std::string_view kLogTarget = "base::fs";
}

uint64_t max_files_limit(std::string_view setting) {
  std::string_view s = text::trim(setting);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::numeric_limits<uint64_t>::max();
  return n == 0 ? kMaxFilesForZero : n;
}

uint64_t max_files_limit() {
  static const uint64_t limit = max_files_limit(wyq_common::config::BUILTIN_SETTINGS().get(kMaxFilesSetting).value_or(""));
  return limit;
}

wyq_common::Result<uint64_t> check_max_files(uint64_t count, uint64_t limit) {
  if (count <= limit) return limit;
  std::string text = fmt::format(
      "file transfer rejected: too many files ({} files exceeds limit of {}). Adjust '{}' option to increase limit.",
      count, limit, kMaxFilesSetting);
  WLOG_WARN("{}", text);
  return wyq_common::make_error(std::move(text));
}

wyq_common::Result<uint64_t> check_max_files(uint64_t count) { return check_max_files(count, max_files_limit()); }

}  // namespace base::fs

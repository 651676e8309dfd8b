// --import-config: copies Config and Config2 from given TOML files into this user's files.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/processes.h"
#include "text/strings.h"
#include "text/quote.h"
#include "core_main.h"
#include "wyq_common/config.h"
#include "wyq_common/log.h"

namespace core_main {
namespace {

constexpr std::string_view kLogTarget = "tarnovel::core_main";

namespace cfg = wyq_common::config;

// Seconds and nanoseconds since the epoch; the epoch itself when unknown.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

FileTime modified_time(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The later of the executable's modification and creation times; a source
// changed after the program was installed is not taken as the device's record.
FileTime executable_time() {
  auto exe = platform::current_exe();
  if (!exe) return {};
  struct statx stx{};
  if (::statx(AT_FDCWD, exe->c_str(), 0, STATX_MTIME | STATX_BTIME, &stx) != 0) return {};
  FileTime t;
  if (stx.stx_mask & STATX_MTIME) t = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  if (stx.stx_mask & STATX_BTIME) t = std::max(t, FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec});
  return t;
}

using text::debug_quoted;

bool is_empty(const cfg::Config& c) {
  return (c.id.empty() && c.enc_id.empty()) || c.key_pair.secret_key.empty();
}

// The Config2 record, or none when the file is missing or unusable: an
// unreadable source must not replace the stored record with a default one.
std::optional<cfg::Config2> load_config2(const std::string& path) {
  auto text = cfg::detail::read_config_text(path);
  if (!text) return std::nullopt;
  if (!text->has_value()) {
    cfg::detail::note_load_failure(path, text->error());
    return std::nullopt;
  }
  auto record = cfg::Config2::from_toml(**text);
  if (!record) {
    cfg::detail::note_load_failure(path, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

void import_config(const std::string& path) {
  std::string path2 = text::replace_all(path, ".toml", "2.toml");
  WLOG_INFO("import config from {} and {}", text::debug_quoted(path), text::debug_quoted(path2));

  cfg::Config config = cfg::load_config_file<cfg::Config>(path);
  if (is_empty(config)) {
    WLOG_INFO("Empty source config, skipped");
    return;
  }
  std::string target = cfg::Config::file_path("").string();
  FileTime source_time = modified_time(path);
  if (source_time > modified_time(target) && source_time < executable_time()) {
    if (cfg::write_config_file(target, config.to_toml())) WLOG_INFO("config written");
  }

  // Without ".toml" in the path both sources are the same file, which holds no Config2.
  if (path2 == path) return;
  auto config2 = load_config2(path2);
  if (!config2) return;
  std::string target2 = cfg::Config::file_path("2").string();
  if (!(modified_time(path2) > modified_time(target2))) return;
  if (cfg::write_config_file(target2, config2->to_toml())) WLOG_INFO("config2 written");
}

}  // namespace core_main

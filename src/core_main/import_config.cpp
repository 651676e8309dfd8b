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
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace core_main {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::core_main";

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

// The record of a source file; none when the file does not exist; an error when
// it cannot be read (not a regular file, too large, not UTF-8) or is not the
// record's TOML. Sources are not store files: nothing is kept aside.
template <typename T>
wyq_common::Result<std::optional<T>> load_source(const std::string& path) {
  auto text = cfg::detail::read_config_text(path);
  if (!text) return std::optional<T>();
  auto record = text->has_value() ? T::from_toml(**text) : std::unexpected(text->error());
  if (!record) {
    WLOG_ERROR("Failed to load config '{}': {}", path, record.error().message);
    return wyq_common::make_error(fmt::format("Cannot import {}: {}", text::debug_quoted(path), record.error().message));
  }
  return std::optional<T>(std::move(*record));
}

wyq_common::Error write_failure(const std::string& target, const wyq_common::Error& e) {
  WLOG_ERROR("Failed to write '{}': {}", target, e.message);
  return wyq_common::Error(fmt::format("Cannot write {}: {}", text::debug_quoted(target), e.message));
}

}  // namespace

wyq_common::Result<void> import_config(const std::string& path) {
  std::string path2 = text::replace_all(path, ".toml", "2.toml");
  WLOG_INFO("import config from {} and {}", text::debug_quoted(path), text::debug_quoted(path2));

  auto loaded = load_source<cfg::Config>(path);
  cfg::Config config = loaded && *loaded ? std::move(**loaded) : cfg::Config{};
  if (is_empty(config)) {
    WLOG_INFO("Empty source config, skipped");
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return wyq_common::make_error(fmt::format("Nothing imported: {} does not exist", text::debug_quoted(path)));
    return wyq_common::make_error(
        fmt::format("Nothing imported: {} holds no device ID with its key pair", text::debug_quoted(path)));
  }
  // A failed write does not stop the import of the other record; it is reported at the end.
  std::optional<wyq_common::Error> failure;
  std::string target = cfg::Config::file_path("").string();
  FileTime source_time = modified_time(path);
  if (source_time > modified_time(target) && source_time < executable_time()) {
    if (auto w = cfg::write_config_file(target, config.to_toml())) {
      WLOG_INFO("config written");
    } else {
      failure = write_failure(target, w.error());
    }
  }

  // Without ".toml" in the path both sources are the same file, which holds no Config2.
  if (path2 != path) {
    // An unreadable source must not replace the stored record with a default one.
    auto config2 = load_source<cfg::Config2>(path2);
    if (!config2) {
      if (!failure) failure = config2.error();
    } else if (*config2) {
      std::string target2 = cfg::Config::file_path("2").string();
      if (modified_time(path2) > modified_time(target2)) {
        if (auto w = cfg::write_config_file(target2, (*config2)->to_toml())) {
          WLOG_INFO("config2 written");
        } else if (!failure) {
          failure = write_failure(target2, w.error());
        }
      }
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace core_main

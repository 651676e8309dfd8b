#pragma once

// The file store below the configuration records: the application name and the
// build's settings maps, the store's folders and file names, and the atomic,
// private text files the records are kept in.

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/slot.h"
#include "wyq_common/error.h"

namespace wyq_common::config {

namespace fs = std::filesystem;

// ---- process-wide application name ----

// "Tarnovel" until the start-up sets it.
channel::Slot<std::string, std::shared_mutex>& APP_NAME();
std::string get_app_name();
void set_app_name(std::string name);

// ---- settings maps of the build ----

struct SettingsMap {
  mutable std::shared_mutex mu;
  std::map<std::string, std::string> map;

  std::optional<std::string> get(std::string_view key) const;
  // For the start-up dispatcher (once, before a role runs) and tests.
  void set(std::string key, std::string value);
  void clear();
  std::map<std::string, std::string> copy() const;
};

SettingsMap& OVERRIDE_SETTINGS();
SettingsMap& DEFAULT_SETTINGS();
SettingsMap& BUILTIN_SETTINGS();
SettingsMap& FIXED_SETTINGS();
SettingsMap& OVERRIDE_LOCAL_SETTINGS();
SettingsMap& DEFAULT_LOCAL_SETTINGS();
SettingsMap& OVERRIDE_DISPLAY_SETTINGS();
SettingsMap& DEFAULT_DISPLAY_SETTINGS();

// ---- folders and file names ----

// `name` in the per-user configuration folder; empty without a home.
fs::path store_path(std::string_view name);
// The record file of the application name followed by `suffix`.
fs::path store_file_path(std::string_view suffix);
fs::path with_toml_extension(fs::path path);
fs::path store_base_dir();
fs::path store_log_path();
fs::path correct_root_home(const fs::path& path);

// ---- loading and writing ----

namespace detail {
// The file's text; none when it does not exist; an error for every other failure.
std::optional<Result<std::string>> read_config_text(const fs::path& path);
// Logs a failed load and remembers the file so that the first store keeps it aside.
void note_load_failure(const fs::path& path, const Error& error);
// The file's text; none when it does not exist or cannot be read (that failure noted).
inline std::optional<std::string> read_record_text(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::nullopt;
  if (!text->has_value()) {
    note_load_failure(path, text->error());
    return std::nullopt;
  }
  return std::move(**text);
}
}  // namespace detail

// The record the file holds now; none when there is no file or it cannot be read
// (a failure is noted, so that the first store keeps the file aside).
template <typename T>
std::optional<T> read_record_file(const fs::path& path) {
  auto text = detail::read_record_text(path);
  if (!text) return std::nullopt;
  auto record = T::from_toml(*text);
  if (!record) {
    detail::note_load_failure(path, Error("Bad TOML data"));
    return std::nullopt;
  }
  return std::move(*record);
}

template <typename T>
T load_config_file(const fs::path& path) {
  return read_record_file<T>(path).value_or(T{});
}

// A store file of this process that could not be read (in full): its record's
// defaults took its place. `kept_as` is the copy it was moved to before it was
// first rewritten; empty while the file is untouched.
struct UnreadableFile {
  fs::path path;
  fs::path kept_as;
  std::string reason;
};
std::vector<UnreadableFile> unreadable_files();

// Writes TOML text atomically: private temporary file, fsync, rename; waits for
// the file's cross-process lock (see detail::FileLock).
Result<void> write_config_file(const fs::path& path, std::string_view toml_text);
// Writes to store_file_path(suffix) and logs a failure.
Result<void> store_config_text(std::string_view suffix, std::string_view toml_text);

template <typename T>
Result<void> store_config_file(std::string_view suffix, const T& record) {
  return store_config_text(suffix, record.to_toml());
}

}  // namespace wyq_common::config

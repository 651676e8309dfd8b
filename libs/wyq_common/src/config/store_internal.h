#pragma once

// The file store's parts shared between its source files (and tests): TOML
// reading with its depth limit, the cross-process file lock and the file stamps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <toml++/toml.h>

#include "wyq_common/config/store.h"

namespace wyq_common::config::detail {

// A record file's TOML text (a leading BOM allowed) as a table; "Bad TOML data" otherwise,
// also for text nesting deeper than kMaxTomlDepth.
Result<toml::table> parse_toml(std::string_view text);

// Tables, arrays and key parts a record file may nest: far beyond any record, far
// below what the parser's recursion can take.
inline constexpr size_t kMaxTomlDepth = 64;
// How deeply the text nests (table headers, dotted keys, arrays, inline tables);
// stops counting once past `limit`.
size_t toml_nesting_depth(std::string_view text, size_t limit);

// Serialises read-modify-write cycles of one store file between processes: an
// exclusive advisory lock on "<file>.lock" (0600) beside it, held while the
// object lives and removed with the last holder. Re-entrant within a thread;
// take it after the record's in-process lock, never before.
class FileLock {
 public:
  static Result<FileLock> acquire(const fs::path& file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// A store file as last read or written (modification time in ns, size, inode):
// a different stamp means another process stored it meanwhile. Zero when absent.
using FileStamp = std::tuple<int64_t, int64_t, uint64_t>;
FileStamp file_stamp_of(const fs::path& path);

// A file as this process last read or wrote it, so that a store by another process
// is noticed with only a stat. File times move in the ticks of the kernel's coarse
// clock, so a stamp taken soon after a write cannot tell a second write of the same
// size in the same tick: such a stamp is racy, and the file counts as changed until
// a later stamp is not. Under the record's lock.
class KnownStamp {
 public:
  void remember(const FileStamp& stamp);
  bool may_have_changed(const FileStamp& now) const { return now != stamp_ || racy_; }

 private:
  FileStamp stamp_{};
  bool racy_ = false;
};

// Keys of `file` that `before` (this process's record before a change) did not
// hold were stored by another process: they join `after` unless it has them.
// Keys the change removed from `before` stay removed.
inline void keep_other_keys(const std::map<std::string, std::string>& file,
                            const std::map<std::string, std::string>& before,
                            std::map<std::string, std::string>& after) {
  for (const auto& [k, v] : file) {
    if (!before.contains(k) && !after.contains(k)) after.emplace(k, v);
  }
}

// After another process stored the file since this one last read or wrote it:
// every key this change leaves alone takes the file's value (or goes, as it went
// there), so that a store of one option never undoes another process's store.
inline void take_others_changes(const std::map<std::string, std::string>& file,
                                const std::map<std::string, std::string>& before,
                                std::map<std::string, std::string>& after) {
  auto value = [](const std::map<std::string, std::string>& m, const std::string& k) -> const std::string* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  auto same = [](const std::string* a, const std::string* b) { return a == b || (a && b && *a == *b); };
  std::set<std::string> keys;
  for (const auto* m : {&file, &before, static_cast<const std::map<std::string, std::string>*>(&after)})
    for (const auto& [k, v] : *m) keys.insert(k);
  for (const auto& k : keys) {
    if (!same(value(before, k), value(after, k))) continue;  // this change's own
    if (const auto* f = value(file, k)) {
      after.insert_or_assign(k, *f);
    } else {
      after.erase(k);
    }
  }
}

// Remembers that the file must be kept aside as NAME.bad before its next store,
// because what it held could not be taken in full.
void keep_aside_before_next_store(const fs::path& path, std::string reason);

// The configuration folder's name for an application name: lower case, without spaces.
std::string dir_name(std::string_view app);

// Forgets the files whose load failed, as a new process would not know them.
void forget_bad_files();

}  // namespace wyq_common::config::detail

#pragma once

// The file store's parts shared between its source files (and tests): TOML
// reading with its depth limit, the cross-process file lock and the file stamps.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// How one record is read and stored for change_record_file: `read` gives what the
// file holds now, none without a readable record; `store` writes a record and logs
// its own failure; `lock_failed` logs a lock that could not be taken.
template <class Record>
struct RecordFile {
  fs::path path;
  std::function<std::optional<Record>()> read;
  std::function<Result<void>(const Record&)> store;
  std::function<void(const Error&)> lock_failed;
  // A change that changed nothing still takes the file's record as `held`.
  bool refresh_unchanged = false;
};

// One change of a record file under its cross-process lock. `change` is given the
// record the file holds now (another process may have stored it since this one read
// it), or this process's `held` where the file holds none that can be read; what it
// leaves is stored and becomes `held`, also when the store fails (the next store
// writes it). False when `change` changed nothing. Under the record's in-process lock.
template <class Record>
Result<bool> change_record_file(const RecordFile<Record>& file, Record& held,
                                const std::function<bool(Record&)>& change) {
  auto file_lock = FileLock::acquire(file.path);
  std::optional<Record> now;
  if (file_lock) now = file.read();
  Record next = now ? std::move(*now) : held;
  if (!change(next)) {
    if (now && file.refresh_unchanged) held = std::move(next);
    return false;
  }
  held = std::move(next);
  if (!file_lock) {
    file.lock_failed(file_lock.error());
    return std::unexpected(file_lock.error());
  }
  if (auto stored = file.store(held); !stored) return std::unexpected(stored.error());
  return true;
}

// `base` takes what `after` changed from `before`; what the change left alone keeps
// base's value, so that a whole record sent by another process undoes nothing that
// a third one stored. Whether `base` changed.
template <class T>
bool take_changed(const T& before, const T& after, T& base) {
  if (after == before || base == after) return false;
  base = after;
  return true;
}

// The same for a map, key by key: a key the change removed goes, one it added or
// changed takes its value.
template <class V>
bool take_changed_keys(const std::map<std::string, V>& before, const std::map<std::string, V>& after,
                       std::map<std::string, V>& base) {
  bool changed = false;
  std::set<std::string> keys;
  for (const auto* m : {&before, &after})
    for (const auto& [k, v] : *m) keys.insert(k);
  for (const auto& k : keys) {
    const auto b = before.find(k);
    const auto a = after.find(k);
    const bool in_b = b != before.end(), in_a = a != after.end();
    if (in_b == in_a && (!in_a || a->second == b->second)) continue;
    if (in_a) {
      auto [it, added] = base.try_emplace(k, a->second);
      if (!added && !(it->second == a->second)) {
        it->second = a->second;
        changed = true;
      }
      changed |= added;
    } else {
      changed |= base.erase(k) > 0;
    }
  }
  return changed;
}

// Remembers that the file must be kept aside as NAME.bad before its next store,
// because what it held could not be taken in full.
void keep_aside_before_next_store(const fs::path& path, std::string reason);

// The configuration folder's name for an application name: lower case, without spaces.
std::string dir_name(std::string_view app);

// Forgets the files whose load failed, as a new process would not know them.
void forget_bad_files();

}  // namespace wyq_common::config::detail

/*
 * Stamps file times and turns lists of file entries into forms a test can compare or search,
 * whatever order the directory walk gave.
 */
#pragma once

// Small file-tree builders for the file-transfer tests (each test runs under a fresh HOME).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_home.h"
#include "message.wyq.h"

namespace test {

inline void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // Access and modification time both get the value; AT_SYMLINK_NOFOLLOW stamps a link itself, not
  // its target.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline std::vector<std::string> names_of(const std::vector<message::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The result points into `entries`, so it lasts only as long as that vector is left unchanged;
// null when no name matches.
inline const message::FileEntry* find_entry(const std::vector<message::FileEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace test

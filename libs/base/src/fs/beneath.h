#pragma once

// File-system steps below a transfer destination, taken only through directory
// descriptors: every component is opened with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), so a link planted anywhere below the destination, even
// after the name checks ran, is never passed or written through.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "wyq_common/error.h"

namespace base::fs::beneath {

std::string os_error(int e);

// The directory that holds a file below a destination, and the file's name in it.
struct Located {
  platform::UniqueFd dir;
  std::string leaf;
};

// Where the walk starts and which components it takes.
struct Walk {
  std::string anchor;              // opened as named: the user's own choice
  std::vector<std::string> steps;  // taken one by one, never through a link
};

// The components of a relative name ("." and empty pieces dropped).
std::vector<std::string> components(std::string_view name);

// Opens `walk.anchor` and every step but the last as directories; the last step is
// the leaf. `create` makes missing directories (mode 0777, the anchor with all its
// missing ancestors); without it a missing directory gives none.
wyq_common::Result<std::optional<Located>> locate(const Walk& walk, bool create);

// openat2 of one name in `dir`, links refused.
wyq_common::Result<platform::UniqueFd> open_in(int dir, const std::string& name, int flags, mode_t mode = 0);

// lstat of one name in `dir`: none when nothing is there.
wyq_common::Result<std::optional<struct stat>> stat_in(int dir, const std::string& name);

// unlinkat of one name (a link is removed, never followed); a missing name is success.
wyq_common::Result<void> remove_in(int dir, const std::string& name);

wyq_common::Result<void> rename_in(int dir, const std::string& from, const std::string& to);

// Sets the modification time of an open file to whole seconds, access time unchanged.
wyq_common::Result<void> set_mtime(int fd, uint64_t seconds);

// Creates `path` and its missing ancestors, as named (mode 0777); an existing directory is success.
wyq_common::Result<void> make_dirs(const std::string& path);

}  // namespace base::fs::beneath

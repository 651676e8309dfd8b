#pragma once

// Checks of file names that arrive from the peer, before any of them is joined
// to a local directory. Only `check_path_components` and `safe_join` look at the disk.

#include <span>
#include <string>
#include <string_view>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// A relative name inside a job or an operation: no NUL, no ".." component, not
// absolute. Empty, "." and doubled "/" pieces pass; "\" is an ordinary character.
wyq_common::Result<void> check_file_name(std::string_view name);

// The new name of a rename: one component of its own directory, so besides
// `check_file_name` it is not empty, not "." and holds no "/".
wyq_common::Result<void> check_new_name(std::string_view name);

// The file list of an announced upload. One entry with an empty name is a job of
// the target itself; otherwise every name is non-empty and passes `check_file_name`.
wyq_common::Result<void> check_file_list(std::span<const message::FileEntry> files);

// Every component of `name` below `base` that exists must not be a symbolic link;
// "." pieces are skipped, ".." and a root are refused. `base` itself is not examined.
wyq_common::Result<void> check_path_components(const std::string& base, std::string_view name);

// `base` joined with a checked relative `name` (`base` itself for an empty one).
wyq_common::Result<std::string> safe_join(const std::string& base, std::string_view name);

}  // namespace base::fs

#pragma once

// Checks on names that arrive from the peer, before any of them touches the local file system.

#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// A relative name: no NUL byte, no ".." piece, not absolute. Empty and "." pieces pass.
wyq_common::Result<void> check_file_name(std::string_view name);

// A single name inside one directory: check_file_name, and no "/" at all.
wyq_common::Result<void> check_entry_name(std::string_view name);

// Every name of a received listing is one plain name (drive roots "C:" of a Windows peer
// excepted); the first refused one gives the error.
wyq_common::Result<void> validate_listing_entries(const std::vector<message::FileEntry>& entries,
                                                  bool peer_is_windows);

// A path as it appears in error texts: quoted, with control characters, quotes and
// backslashes escaped.
std::string quoted_path(std::string_view path);

}  // namespace base::fs

#pragma once

// Checks of the names in a received listing, and paths as error texts show them.

#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// Every name of a received listing is one plain name (drive roots "C:" of a Windows peer
// excepted); the first refused one gives the error.
wyq_common::Result<void> validate_listing_entries(const std::vector<message::FileEntry>& entries,
                                                  bool peer_is_windows);

// The remote path a download starts from: its last component (after trailing
// separators, "\\" counting as one for a Windows peer) must be a plain name.
wyq_common::Result<void> validate_transfer_path(std::string_view path, bool peer_is_windows);

// A path as it appears in error texts: quoted, with control characters, quotes and
// backslashes escaped.
std::string quoted_path(std::string_view path);

}  // namespace base::fs

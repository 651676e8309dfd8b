#pragma once

// Reading a whole file that comes from outside the process (settings, imports,
// signed configuration) without letting it block or exhaust the reader.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "wyq_common/error.h"

namespace platform {

inline constexpr size_t kMiB = size_t{1} << 20;

// The whole content of the regular file at `path`, at most `max_size` bytes.
// Opened without blocking (a FIFO in the file's place never stalls the caller),
// checked with fstat before reading: anything but a regular file is refused, and
// so is a file larger than `max_size`, also one that grows while it is read.
// Symbolic links are followed. When `open_error` is given it receives the reason
// the file could not be opened (no_such_file_or_directory for a missing file),
// and is cleared otherwise, so callers can treat a missing file as normal.
wyq_common::Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_size,
                                                  std::error_code* open_error = nullptr);

}  // namespace platform

#pragma once

// The connection manager's limit on the number of files of one transfer, from the
// built-in setting "file-transfer-max-files"; the server checks the same limit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "wyq_common/error.h"

namespace base::fs {

inline constexpr std::string_view kMaxFilesSetting = "file-transfer-max-files";
inline constexpr uint64_t kMaxFilesForZero = 10000;

// The limit a setting text gives: trimmed, unsigned decimal with an optional "+";
// 0 gives 10000; anything else that does not parse gives no limit (the largest value).
uint64_t max_files_limit(std::string_view setting);
// This process's limit, read once from the built-in setting.
uint64_t max_files_limit();

// The limit when `count` is within it, else the refusal text (also logged at Warn).
wyq_common::Result<uint64_t> check_max_files(uint64_t count, uint64_t limit);
wyq_common::Result<uint64_t> check_max_files(uint64_t count);

}  // namespace base::fs

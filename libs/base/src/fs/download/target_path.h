#pragma once

// How one file of a write job is reached on disk: the target's text (for messages
// and logs) and the descriptor walk that every operation on it takes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../beneath.h"
#include "base/fs/transfer_job.h"
#include "wyq_common/error.h"

namespace base::fs::download {

struct TargetPath {
  std::string text;
  beneath::Walk walk;  // its last step is the target's own name
};

inline constexpr std::string_view kStagingSuffix = ".download";
inline constexpr std::string_view kDigestSuffix = ".digest";

// Parent ("" when there is no separator) and last component of a path, trailing "/"
// and "." pieces dropped; none
// for an empty path or a root alone.
std::optional<std::pair<std::string, std::string>> split_last(std::string_view path);

// The checked target of `name` below a download destination (tracked mode).
wyq_common::Result<TargetPath> resolve_target(const std::string& destination, std::string_view name);
// The target of `name` for an untracked job: `safe_join`, the destination followed.
wyq_common::Result<TargetPath> joined_target(const std::string& destination, std::string_view name);
// A plain path, its parent followed and its own name not.
std::optional<TargetPath> plain_target(const std::string& path);

// The path of one file of `job` as the job's mode reaches it; none (logged) when refused.
std::optional<TargetPath> job_target(const TransferJob& job, const std::string& destination, std::string_view name);

// The compact digest side file text.
std::string digest_record(uint64_t size, uint64_t modified, bool size_first);

}  // namespace base::fs::download

#pragma once

// A connection's file side: the downloads it reads, the ones the manager reads, the
// file-transfer session's directory and the logs of what it removed.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/transfer_job.h"
#include "server/files/file_remove_log.h"

namespace server {

struct FileState {
  std::set<int32_t> cm_read_jobs;                // downloads the manager reads; its results for other ids are stale
  std::vector<base::fs::TransferJob> read_jobs;  // downloads read in this process
  std::optional<std::pair<std::string, bool>> file_transfer;  // directory, show hidden
  bool file_transferred = false;
  FileRemoveLog file_remove_log;
  std::string file_audit_url;
};

}  // namespace server

#pragma once

// The session's file actions, carried out for the session server with the desktop
// user's rights, and the pass that serves the session's read jobs.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "base/fs/read_jobs.h"
#include "base/fs/transfer_job.h"
#include "ipc/fs.h"
#include "ui_cm_interface/client.h"

namespace ui_cm_interface {

// One action from the server; answers go on `sender`. `write_jobs` lives for the
// task's cycle, `read_jobs` for the whole task.
asio::awaitable<void> handle_file_action(ipc::FS action, std::vector<base::fs::TransferJob>& write_jobs,
                                         std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender);

// One pass over the read jobs: at most one job reads a block; a job waiting for
// the peer's confirmation is passed over.
asio::awaitable<void> run_job_pass(std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender,
                                   int32_t conn_id);

// Whether a pass could move some job on is base::fs::read_jobs_can_progress.
using base::fs::read_jobs_can_progress;

}  // namespace ui_cm_interface

#pragma once

// A file through a read job and a write job, block by block, with nothing between
// them: the job model alone. With `tick`, one block per tick as a session paces it.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/fs/transfer_job.h"

namespace bench {

inline void copy_through_jobs(const std::filesystem::path& src, const std::filesystem::path& dst,
                              std::optional<std::chrono::milliseconds> tick) {
  std::filesystem::remove(dst);
  auto reader = base::fs::TransferJob::new_read(1, base::fs::JobType::Generic, "", base::fs::JobPath{src.string()}, 0,
                                                false, false, false);
  auto writer = base::fs::TransferJob::new_write(1, base::fs::JobType::Generic, "", base::fs::JobPath{dst.string()}, 0,
                                                 false, true, false);
  if (!reader || !writer.set_files(reader->files)) std::abort();
  if (!reader->open_current_file()) std::abort();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (tick) std::this_thread::sleep_until(next += *tick);
    auto block = reader->read_block();
    if (!block || !*block) std::abort();
    if (!writer.write_block(**block)) std::abort();
    if ((*block)->data.empty()) break;
  }
  if (!writer.finish_download()) std::abort();
}

}  // namespace bench

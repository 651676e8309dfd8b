#pragma once

// The record of one transfer job and the operations that do not depend on its
// direction. The job grows with the read and write loops; what is here is what a
// job needs from its creation to its removal.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

using JobType = message::FileTransferSendRequest::FileType;

// The local end of a job: a path naming a directory or one file, or a buffer
// (the data of a print job) with its read/write position.
struct JobPath {
  std::string path;
};
struct JobMemory {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
};
using JobSource = std::variant<JobPath, JobMemory>;

struct TransferJob {
  int32_t id = 0;
  JobType type = JobType::Generic;
  std::string remote;
  JobSource data_source;
  bool show_hidden = false;
  bool is_remote = false;
  bool is_last_job = false;
  bool is_resume = false;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  uint64_t total_size = 0;
  uint64_t finished_size = 0;
  uint64_t transferred = 0;
  bool enable_overwrite_detection = false;
  bool file_confirmed = false;
  bool file_skipped = false;
  bool file_is_waiting = false;
  std::optional<bool> default_overwrite_strategy;

  std::vector<message::FileEntry> files;
  // Where the current file continues from (bytes), set by a confirmation with an
  // offset; the read loop opens the file there.
  uint64_t resume_offset = 0;

  // A job whose data this side sends; a path source is listed at once. The walk
  // stops as soon as it finds more than `max_files` files, so a huge tree is never
  // walked whole only to be refused: the list then holds `max_files` + 1 entries.
  static wyq_common::Result<TransferJob> new_read(int32_t id, JobType type, std::string remote, JobSource source,
                                                  int32_t file_num, bool show_hidden, bool is_remote,
                                                  bool enable_overwrite_detection,
                                                  size_t max_files = std::numeric_limits<size_t>::max());

  // Gives up the current file after the peer asked to skip it.
  void skip_current_file();
  // "skipped" when the job's one file was skipped.
  std::optional<std::string> skipped_note() const;
  // The peer confirmed the current file from `offset_blk`, a byte offset (the
  // length it already holds, despite the name); 0 is the start of the file.
  void continue_from_block(uint32_t offset_blk);
};

// The JSON object of a job (members sorted by key).
nlohmann::json job_to_json(const TransferJob& job);
// The compact status text of a job as the read loops report it; "" when it cannot be written.
std::string job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error);

// Removes the first job with `id`, keeping the order of the others.
std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs);

}  // namespace base::fs

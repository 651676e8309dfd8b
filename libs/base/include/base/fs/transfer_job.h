#pragma once

// The record of one transfer job and everything it does: its file list, the
// reading of blocks on the sending side, the writing of blocks into staging files
// on the receiving side, the confirmation handshake, resuming and the commit of a
// finished file.
//
// The job operations block on the file system and keep no state outside the job:
// a single-threaded caller runs them in place, or hands the job (exclusively) to a
// blocking thread for the length of one call.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "message.wyq.h"
#include "platform/fd.h"
#include "wyq_common/error.h"

namespace base::fs {

using JobType = message::FileTransferSendRequest::FileType;

// Largest amount of file content in one block, before and after compression.
inline constexpr size_t kBlockSize = 131072;
// Read jobs and write jobs one connection may hold, each.
inline constexpr size_t kMaxJobsPerConnection = 64;

// This thread's buffer for reading one block (kBlockSize bytes), reused by every read
// on the thread: a fresh 128 KiB buffer per block made the allocator fault in pages
// again and again.
std::span<uint8_t> block_scratch();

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

// The open stream of a job's current file.
class JobStream {
 public:
  static JobStream on_disk(platform::UniqueFd fd);
  // Takes the buffer out of `source`, which is left empty at position 0.
  static JobStream in_memory(JobMemory& source);

  bool is_on_disk() const { return std::holds_alternative<platform::UniqueFd>(v_); }
  int fd() const;

  wyq_common::Result<void> write_all(std::span<const uint8_t> data);
  // Fills as much of `out` as the stream still holds; 0 at the end.
  wyq_common::Result<size_t> read(std::span<uint8_t> out);
  wyq_common::Result<void> flush();
  // The written bytes reach the disk (nothing for a buffer).
  wyq_common::Result<void> sync();
  wyq_common::Result<void> seek(uint64_t offset);
  // A flushed buffer stream's bytes; none for a file.
  std::optional<std::vector<uint8_t>> take_bytes();

 private:
  struct Memory {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    std::vector<uint8_t> pending;  // write buffer
  };
  std::variant<platform::UniqueFd, Memory> v_;
};

// The receiving side's record of the last confirmation of a download.
struct Confirmation {
  enum class State { refused = 0, accepted = 1, untracked = 2 };
  State state = State::untracked;
  int32_t file_num = 0;
  uint32_t offset = 0;
};

// Modification time (whole seconds) and length of an open file.
struct FileStamp {
  uint64_t modified = 0;
  uint64_t size = 0;
};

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
  std::optional<JobStream> stream;
  Confirmation confirmation;
  uint64_t digest_size = 0;
  uint64_t digest_modified = 0;

  // Which way the data goes; a read job never opens anything for writing.
  bool reads = false;
  // Set when a received block could not be expanded: the job is over, nothing of
  // it is committed, and every later block fails with this text.
  std::optional<std::string> failure;

  // --- creation and the job's own state -------------------------------------

  // A job whose data this side sends; a path source is listed at once. The walk
  // stops as soon as it finds more than `max_files` files, so a huge tree is never
  // walked whole only to be refused: the list then holds `max_files` + 1 entries.
  static wyq_common::Result<TransferJob> new_read(int32_t id, JobType type, std::string remote, JobSource source,
                                                  int32_t file_num, bool show_hidden, bool is_remote,
                                                  bool enable_overwrite_detection,
                                                  size_t max_files = std::numeric_limits<size_t>::max());
  // A job whose data this side receives; its file list comes with `set_files`.
  static TransferJob new_write(int32_t id, JobType type, std::string remote, JobSource source, int32_t file_num,
                               bool show_hidden, bool is_remote, bool enable_overwrite_detection);

  // Gives up the current file after the peer asked to skip it.
  void skip_current_file();
  // "skipped" when the job's one file was skipped.
  std::optional<std::string> skipped_note() const;
  // What an in-memory write job collected; none for a file stream or no stream.
  static wyq_common::Result<std::optional<std::vector<uint8_t>>> take_memory_data(TransferJob job);

  // Tracked downloads write through staging files with overwrite and resume checks.
  bool tracked() const { return confirmation.state != Confirmation::State::untracked; }

  // --- sending ----------------------------------------------------------------

  // Makes sure the current file is open; true when no file is left.
  wyq_common::Result<bool> open_current_file();
  wyq_common::Result<FileStamp> current_digest() const;
  // The next block of the current file (an empty one ends it), none when the job
  // waits for a confirmation or has nothing left.
  wyq_common::Result<std::optional<message::FileTransferBlock>> read_block();

  // --- receiving --------------------------------------------------------------

  wyq_common::Result<void> write_block(const message::FileTransferBlock& block);
  // Applies the peer's (or the own side's) answer to a digest. Problems are logged.
  void confirm(const message::FileTransferSendConfirmRequest& request);

  // The local judgement of an announced file of a download; none when nothing is held.
  wyq_common::Result<std::optional<message::FileTransferDigest>> check_partial_download(
      bool peer_resumes, const message::FileTransferDigest& digest);
  // Progress of a resumed job starts after the files already done.
  void recompute_finished_size();

  // --- targets and commit -----------------------------------------------------

  wyq_common::Result<std::string> download_target(int32_t n) const;
  // The local path of one file of the job; none (logged) when its name is refused.
  std::optional<std::string> join(const std::string& destination, std::string_view name) const;
  // Ends the current file of a tracked download: the staging file becomes the target.
  wyq_common::Result<void> finish_download();
  // Ends the current file of any write job: the staging file takes the target's name.
  wyq_common::Result<void> commit_download();
  wyq_common::Result<void> set_files(std::vector<message::FileEntry> list);
  // Removes the staging file and digest side file of the current file.
  void remove_download_file();
};

// The saved entry of an unfinished job.
struct SavedTransferJob {
  int32_t id = 0;
  std::string remote;
  std::string to;
  bool show_hidden = false;
  int32_t file_num = 0;
  bool is_remote = false;

  static SavedTransferJob from_job(const TransferJob& job);
  wyq_common::Result<std::string> to_json_string() const;
};

// The JSON object of a job (members sorted by key).
nlohmann::json job_to_json(const TransferJob& job);
// The compact status text of a job as the read loops report it; "" when it cannot be written.
std::string job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error);
// The jobs as one compact JSON array; "" when it cannot be written.
std::string serialize_jobs(const std::vector<TransferJob>& jobs);

// Removes the first job with `id`, keeping the order of the others.
std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs);
std::optional<TransferJob> job_or_remove(std::optional<TransferJob> job, int32_t id, std::vector<TransferJob>& jobs);

// The judgement of the controlled side for an upload to `target`: as the download
// check, but without leftovers, and the staging file looked at whenever `resume`.
wyq_common::Result<std::optional<message::FileTransferDigest>> read_digest_file(
    bool resume, const std::string& target, const message::FileTransferDigest& digest);

// The local target of `name` below `destination` (the destination itself for an
// empty name), refused when it leaves the destination or passes a link.
wyq_common::Result<std::string> resolve_download_target(const std::string& destination, std::string_view name);

// Removes a file; a missing one is no error.
wyq_common::Result<void> remove_if_exists(const std::string& path);

}  // namespace base::fs

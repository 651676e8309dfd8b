#pragma once

// The per-file digest exchange of a transfer job: the digest side file's record, the peer
// version gates and the controlling side's choice of a confirmation. What the receiving side
// holds of an announced file is judged by `TransferJob::check_partial_download` and
// `read_digest_file` (transfer_job.h).
//
// Cancel needs nothing here: a `FileTransferCancel` is answered by removing the job with
// that id (an unknown id is ignored) and, for a receiving job, its staging files
// (`TransferJob::remove_download_file`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// The record of the digest side file: which sender file a staging file belongs to.
struct FileDigest {
  uint64_t size = 0;
  uint64_t modified = 0;  // whole seconds since the epoch
  bool operator==(const FileDigest&) const = default;
};

// A compact JSON object {"size":N,"modified":N} (members in any order, others ignored) or an
// array [size, modified], white space around it allowed. Anything else is unreadable: none.
std::optional<FileDigest> parse_digest_record(std::string_view text);

// The staging file and the digest side file beside a target.
std::string staging_path(const std::string& target);
std::string digest_side_path(const std::string& target);

// Overwrite detection is on for peers of version "1.1.10" or later; the staging check of a
// download target only for peers of "1.4.2" or later.
bool peer_detects_overwrite(std::string_view peer_version);
bool peer_resumes_downloads(std::string_view peer_version);

enum class OverwriteStrategy { Ask, Skip, Overwrite };

// The user is to choose; the caller adds the file's path and sends the chosen confirmation.
struct AskUser {
  int32_t id = 0;
  int32_t file_num = 0;
  bool is_upload = false;
  bool operator==(const AskUser&) const = default;
};
using DigestDecision = std::variant<message::FileTransferSendConfirmRequest, AskUser>;

message::FileTransferSendConfirmRequest confirm_from(int32_t id, int32_t file_num, uint32_t offset);
message::FileTransferSendConfirmRequest confirm_skip(int32_t id, int32_t file_num);

// The controlling side's choice on a digest: resume after the bytes already held when the
// digest says so for a resumed job, otherwise the job's overwrite strategy.
DigestDecision decide_on_digest(const message::FileTransferDigest& digest, bool job_is_resume,
                                OverwriteStrategy strategy);

// A listing from the peer, made ready for use: backslashes become "/" for a "Windows" peer,
// then a job's file list (`id` 1 or more) must hold safe relative paths and a listing for
// display plain names.
wyq_common::Result<void> accept_remote_listing(message::FileDirectory& dir, std::string_view peer_platform);

}  // namespace base::fs

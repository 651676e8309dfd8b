#pragma once

// The per-file digest exchange of a transfer job: announcing a file, answering an announced
// upload on the controlled side, checking a download target on the controlling side and
// choosing the confirmation. Pure functions over the local file system; whatever the job
// knows comes in as parameters, and the messages to send come out.
//
// Cancel needs nothing here: a `FileTransferCancel` is answered by dropping the job with
// that id (an unknown id is ignored), and a dropped receiving job removes its staging files.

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

// The announcement sent before the first block of a file: its time and size (links
// followed), `is_resume` the job's flag, the answer fields cleared.
wyq_common::Result<message::FileTransferDigest> announce_digest(const std::string& path, int32_t id,
                                                                int32_t file_num, bool job_is_resume);

// The local side of an announced file at `target`:
// - when `look_for_staging`, a non-empty staging file whose side file records the announced
//   size and time gives `is_identical` with `transferred_size` its length;
// - otherwise none when the target is absent or not a regular file;
// - otherwise the target's whole seconds and size, `is_identical` only when the size matches
//   and the time matches with no fraction of a second.
// Fails when the target's time cannot be read or lies before 1970. `is_upload` stays false.
wyq_common::Result<std::optional<message::FileTransferDigest>> check_target(
    const std::string& target, const message::FileTransferDigest& announced, bool look_for_staging);

// The controlled side's reply to a digest of an upload to `target`: a returned digest
// (`is_upload` true), a confirmation from offset 0 when there is nothing local to compare,
// or a `FileTransferError` with the digest's id and file index.
using UploadDigestReply = std::variant<message::FileResponse, message::FileAction>;
UploadDigestReply answer_upload_digest(const std::string& target, const message::FileTransferDigest& digest);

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

// The controlling side's answer to an announced download: its own check of `target`
// (from offset 0 when absent), then `decide_on_digest`. Fails as `check_target` does.
wyq_common::Result<DigestDecision> decide_on_announcement(const std::string& target,
                                                          const message::FileTransferDigest& announced,
                                                          std::string_view peer_version, bool job_is_resume,
                                                          OverwriteStrategy strategy);

// A listing from the peer, made ready for use: backslashes become "/" for a "Windows" peer,
// then a job's file list (`id` 1 or more) must hold safe relative paths and a listing for
// display plain names.
wyq_common::Result<void> accept_remote_listing(message::FileDirectory& dir, std::string_view peer_platform);

}  // namespace base::fs

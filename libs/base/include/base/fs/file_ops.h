#pragma once

// Local file operations behind the peer's file actions, and the builders of the
// file-transfer messages. The operations block on the file system.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/fs/transfer_job.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// Creates the directory and its missing parents (mode 0777); an existing one is success.
wyq_common::Result<void> create_dir(const std::string& path);
// Removes a file (not a directory).
wyq_common::Result<void> remove_file(const std::string& path);
// Removes the links and every directory without a regular file below `path`, bottom-up.
wyq_common::Result<void> remove_empty_dirs(const std::string& path);

// Removes a directory with everything below it. The walk goes through descriptors,
// removes links instead of following them and stays on the directory's file system;
// "/" and the home directory itself are refused. Single entries that cannot be
// removed are passed over, but the call fails when the directory is still there
// afterwards, or when more than `max_entries` entries were met (the walk stops there).
wyq_common::Result<void> remove_dir_tree(const std::string& path,
                                         size_t max_entries = std::numeric_limits<size_t>::max());

// "\" becomes "/" in every name (file lists of a peer whose paths use backslashes).
void backslashes_to_slashes(std::vector<message::FileEntry>& entries);

message::Message new_send(int32_t id, JobType type, const std::string& path, int32_t file_num, bool include_hidden);
message::Message new_receive(int32_t id, const std::string& path, int32_t file_num,
                             std::vector<message::FileEntry> files, uint64_t total_size);
// The response as the message that carries it.
message::Message response_message(message::FileResponse response);
message::Message new_done(int32_t id, int32_t file_num);
message::Message new_send_confirm(message::FileTransferSendConfirmRequest request);
message::Message new_error(int32_t id, std::string error, int32_t file_num);
// The error's own text, for no file in particular (file_num -1).
message::Message new_error(int32_t id, const wyq_common::Error& error);

}  // namespace base::fs

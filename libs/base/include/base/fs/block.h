#pragma once

// The data pieces of a file transfer: reading a file into blocks on the sending side and
// checking and expanding them on the receiving side.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "base/fs/transfer_job.h"
#include "wyq_common/error.h"

namespace base::fs {

// Names of already-compressed formats, recognised by the text after the last "." of the
// last path component, byte for byte.
bool is_never_compressed(std::string_view file_name);

// Puts `content` into `block`: compressed unless `file_name` names an already-compressed
// format, the compressed form kept only when it is shorter.
void pack_block(std::span<const uint8_t> content, std::string_view file_name, message::FileTransferBlock& block);

// The content of one compressed block: at most kBlockSize bytes, anything larger or
// anything that is not whole zstd frames is an error.
wyq_common::Result<std::vector<uint8_t>> expand_block(std::span<const uint8_t> data);

// Reads the next piece of an open file: up to kBlockSize bytes, as many as the file still
// has. The piece is compressed unless `file_name` names an already-compressed format, and
// the compressed form is kept only when shorter. An empty `data` means the file has ended;
// it is still sent, so that the receiver creates and finishes an empty file too.
wyq_common::Result<message::FileTransferBlock> read_block(int fd, int32_t id, int32_t file_num,
                                                          std::string_view file_name);

// The file content a received block carries, after checking it against the receiving job.
wyq_common::Result<std::vector<uint8_t>> block_content(const message::FileTransferBlock& block,
                                                       int32_t job_id, size_t file_count);

}  // namespace base::fs

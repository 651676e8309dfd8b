#pragma once

// Directory listings, job file lists, empty-directory search and rename on the local file
// system, and the answers to the peer's requests for them. Below the requested path every
// step goes through directory descriptors and never follows a link planted in the tree.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "message.wyq.h"
#include "wyq_common/error.h"

namespace base::fs {

// The entries of one directory in enumeration order; `id` 0, `path` as given. Entries that
// cannot be read or whose name is not UTF-8 are left out.
wyq_common::Result<message::FileDirectory> list_directory(const std::string& path, bool include_hidden);

// The regular files below a directory, named relative to it with "/" (depth first), or one
// entry with an empty name when the path is a file. Links are neither followed nor listed.
wyq_common::Result<std::vector<message::FileEntry>> list_job_files(const std::string& path,
                                                                   bool include_hidden);
// The same walk, stopped as soon as more than `max_files` files are found (the list
// then holds `max_files` + 1 entries): a caller that refuses larger jobs learns it
// without walking the whole tree.
wyq_common::Result<std::vector<message::FileEntry>> list_job_files(const std::string& path, bool include_hidden,
                                                                   size_t max_files);

// Every directory at or below the path whose listing is empty, with its full path. The
// walk enters at most `max_dirs` + 1 directories, so a huge tree is never walked whole.
wyq_common::Result<std::vector<message::FileDirectory>> list_empty_dirs(
    const std::string& path, bool include_hidden, size_t max_dirs = std::numeric_limits<size_t>::max());

// Gives the entry at `path` the name `new_name` inside its own parent directory.
wyq_common::Result<void> rename_file(const std::string& path, const std::string& new_name);

// Answers to the peer's requests, each a complete `FileResponse`.
message::FileResponse answer_read_dir(const message::ReadDir& request);
message::FileResponse answer_read_all_files(const message::ReadAllFiles& request, size_t max_files);
// Nothing when the search fails at the top: such a request gets no answer.
std::optional<message::FileResponse> answer_read_empty_dirs(const message::ReadEmptyDirs& request);
message::FileResponse answer_rename(const message::FileRename& request);

message::FileResponse new_error_response(int32_t id, std::string text, int32_t file_num);

}  // namespace base::fs

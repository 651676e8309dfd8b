#pragma once

// The recent removals of one connection. Each removal is reported to the manager's
// file log at once; the lists keep what the connection reports again once the
// removals have settled, with the directories inside a removed directory folded
// into it.

#include <cstdint>
#include <string>
#include <vector>

#include "incoming/conn_clock.h"
#include "ipc/data.h"
#include "message.wyq.h"
#include "server/core/registries.h"

namespace server {

struct FileRemoveEntry {
  int32_t id = 0;
  int32_t file_num = 0;  // files
  bool recursive = false;  // directories
  std::string path;
};

// The "remove" file-log JSON of one entry.
std::string file_remove_json(const FileRemoveEntry& e, ConnId conn_id, bool dir);

struct FileRemoveLog {
  std::vector<FileRemoveEntry> removed_files;
  std::vector<FileRemoveEntry> removed_dirs;
  incoming::ConnClock::time_point since{};
  ConnId conn_id = 0;

  ipc::Data on_remove_file(const message::FileRemoveFile& request);
  ipc::Data on_remove_dir(const message::FileRemoveDir& request);
};

}  // namespace server

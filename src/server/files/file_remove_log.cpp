#include "server/files/file_remove_log.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace server {
namespace {

// `parent` is the parent of `path`, compared component by component.
bool is_parent_of(const std::string& parent, const std::string& path) {
  return std::filesystem::path(path).parent_path() == std::filesystem::path(parent);
}

ipc::Data remove_record(const FileRemoveEntry& e, ConnId conn_id, bool dir) {
  ipc::Data data;
  data.value = ipc::Data::FileTransferLog{{"remove", file_remove_json(e, conn_id, dir)}};
  return data;
}

}  // namespace

std::string file_remove_json(const FileRemoveEntry& e, ConnId conn_id, bool dir) {
  try {
    // The members keep this order.
    return nlohmann::ordered_json{{"id", e.id}, {"connId", conn_id}, {"path", e.path}, {"dir", dir}}.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a path that is not UTF-8
  }
}

ipc::Data FileRemoveLog::on_remove_file(const message::FileRemoveFile& request) {
  since = incoming::ConnClock::now();
  FileRemoveEntry e{request.id, request.file_num, false, request.path};
  removed_files.push_back(e);
  return remove_record(e, conn_id, false);
}

ipc::Data FileRemoveLog::on_remove_dir(const message::FileRemoveDir& request) {
  since = incoming::ConnClock::now();
  const std::string& dir = request.path;
  // Files and directories directly inside the removed one are covered by its entry.
  auto inside = [&](const FileRemoveEntry& e) { return is_parent_of(dir, e.path); };
  std::erase_if(removed_files, inside);
  std::erase_if(removed_dirs, inside);
  FileRemoveEntry e{request.id, 0, request.recursive, dir};
  const bool covered =
      std::any_of(removed_dirs.begin(), removed_dirs.end(), [&](const FileRemoveEntry& d) { return is_parent_of(d.path, dir); });
  if (!covered) removed_dirs.push_back(e);
  return remove_record(e, conn_id, true);
}

}  // namespace server

#pragma once

// The file family of a connection: the peer's file actions and responses, the
// downloads read in this process, the manager's read-job results turned into
// answers for the peer, the file timer and the log of what was removed. Runs on
// the connection's task; the connection holds it and outlives it.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/fs/transfer_job.h"
#include "server/connection/port.h"
#include "server/files/file_audit.h"
#include "server/files/file_state.h"

namespace server {

class FileHandler {
 public:
  FileHandler(ConnectionPort& port, ConnId id);

  FileState& state() { return state_; }
  const FileState& state() const { return state_; }

  asio::awaitable<bool> on_file_action(message::FileAction action);
  asio::awaitable<bool> on_file_response(message::FileResponse response);
  // One read-job result of the connection manager (ReadJobInitResult ... AllFilesResult).
  asio::awaitable<void> on_cm_file_result(ipc::Data data);
  static bool is_cm_file_result(const ipc::Data& data);
  // Lists `path` into a local read job and answers the peer with its files or the failure.
  asio::awaitable<void> start_download(int32_t id, base::fs::JobType type, std::string path, int32_t file_num,
                                       bool include_hidden, bool overwrite_detection, bool check_limit);
  // Posts the file-audit record when file audit is on; the caller does not wait.
  void post_file_audit(int type, const std::string& path, std::vector<AuditFile> files, nlohmann::json info);
  static std::string rename_log_json(ConnId conn_id, const std::string& path, const std::string& new_name);

  // The file timer: the loop polls it, and a due tick steps the local downloads;
  // false: the session ended.
  PacedInterval& timer() { return timer_; }
  asio::awaitable<bool> on_tick();
  // Tells the manager what was removed, once a second at most.
  void report_removals(incoming::ConnClock::time_point now);

  // Who reads the files of a download: the manager runs as the desktop user, so a
  // server running as root hands downloads to it (Auto) instead of reading with
  // its own rights.
  enum class DownloadReader : uint8_t { Auto, Local, Manager };
  static void set_download_reader(DownloadReader reader);

 private:
  // The steps of a file action, one per kind.
  asio::awaitable<bool> refuse_one_way(const message::FileAction& action);
  void read_dir(const message::ReadDir& r);
  void read_empty_dirs(const message::ReadEmptyDirs& r);
  asio::awaitable<void> send_files(message::FileTransferSendRequest& r, bool print_job);
  void receive_files(const message::FileTransferReceiveRequest& r);
  void create_dir(const message::FileDirCreate& r);
  void remove_dir(const message::FileRemoveDir& r);
  void remove_file(const message::FileRemoveFile& r);
  void rename(const message::FileRename& r);
  asio::awaitable<void> all_files(const message::ReadAllFiles& r);
  void cancel(int32_t job_id);
  void send_confirm(const message::FileTransferSendConfirmRequest& r);
  // Back to the fast pace: a job may go on.
  void pace_fast();
  void pace_idle();

  ConnectionPort& port_;
  FileState state_;
  PacedInterval timer_ = PacedInterval::starting_now(std::chrono::seconds(30));
};

}  // namespace server

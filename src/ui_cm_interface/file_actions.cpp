// File actions are refused until the transfer jobs of the manager exist: every
// request that expects an answer gets an error one, so the peer is not left
// waiting.

#include "ui_cm_interface/file_actions.h"

#include <string>
#include <type_traits>

#include "base/fs/file_ops.h"

namespace ui_cm_interface {
namespace {

void answer_error(const CmSender& sender, int32_t id, int32_t file_num) {
  send_peer_message(base::fs::new_error(id, kFileActionsUnavailable, file_num), sender);
}

}  // namespace

asio::awaitable<void> handle_file_action(ipc::FS action, std::vector<base::fs::TransferJob>& write_jobs,
                                         std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender) {
  (void)write_jobs;
  (void)read_jobs;
  using FS = ipc::FS;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, FS::ReadDir> || std::is_same_v<A, FS::ReadEmptyDirs>) {
          answer_error(sender, 0, -1);
        } else if constexpr (std::is_same_v<A, FS::ReadFile>) {
          push_noted(sender, ipc::Data{ipc::Data::ReadJobInitResult{
                                 a.id, a.file_num, a.include_hidden, a.conn_id,
                                 ipc::FileListResult::err(kFileActionsUnavailable)}});
        } else if constexpr (std::is_same_v<A, FS::ReadAllFiles>) {
          push_noted(sender, ipc::Data{ipc::Data::AllFilesResult{
                                 a.id, a.conn_id, a.path, ipc::FileListResult::err(kFileActionsUnavailable)}});
        } else if constexpr (std::is_same_v<A, FS::RemoveFile> || std::is_same_v<A, FS::NewWrite> ||
                             std::is_same_v<A, FS::WriteBlock> || std::is_same_v<A, FS::CheckDigest>) {
          answer_error(sender, a.id, a.file_num);
        } else if constexpr (std::is_same_v<A, FS::RemoveDir> || std::is_same_v<A, FS::CreateDir> ||
                             std::is_same_v<A, FS::Rename>) {
          answer_error(sender, a.id, 0);
        }
        // Cancellations, confirmations and write results need no answer.
      },
      action.value);
  co_return;
}

asio::awaitable<void> run_job_pass(std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender,
                                   int32_t conn_id) {
  (void)read_jobs;
  (void)sender;
  (void)conn_id;
  co_return;
}

}  // namespace ui_cm_interface

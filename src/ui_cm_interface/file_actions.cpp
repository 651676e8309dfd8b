// The session peer's file actions, carried out with the desktop user's rights. The
// file-system work runs on a small pool of blocking threads while the calling task
// waits; the job lists are the task's own and are touched by one call at a time.

#include "ui_cm_interface/file_actions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs/digest.h"
#include "base/fs/file_ops.h"
#include "base/fs/listing.h"
#include "base/fs/max_files.h"
#include "channel/run_blocking.h"
#include "ui_cm_interface/ipc_task.h"
#include "wyq_common/log.h"

namespace ui_cm_interface {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ui_cm_interface";

using base::fs::check_max_files;
using base::fs::max_files_limit;
using base::fs::TransferJob;
using wyq_common::Result;
using D = ipc::Data;

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);  // never joined: a worker may still be in a slow file system at exit
  return *pool;
}

// The outcome of work on the pool: its value, or the text of the task's own failure.
template <typename T>
using Task = std::expected<T, std::string>;

template <typename F>
asio::awaitable<Task<std::invoke_result_t<F>>> on_pool(F f) {
  using R = std::invoke_result_t<F>;
  auto job = [&f]() -> Task<R> {
    try {
      return Task<R>(std::in_place, f());
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  };
  co_return co_await channel::run_blocking(blocking_pool(), std::move(job));
}

TransferJob* find_job(std::vector<TransferJob>& jobs, int32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

message::Message file_response(message::FileResponse r) {
  message::Message m;
  m.set_file_response(std::move(r));
  return m;
}

void answer_error(const CmSender& sender, int32_t id, std::string text, int32_t file_num) {
  send_peer_message(base::fs::new_error(id, std::move(text), file_num), sender);
}

void push_logged(const CmSender& sender, ipc::Data data, std::string_view what) {
  if (auto r = sender.push(std::move(data)); !r) WLOG_ERROR("error sending {} via IPC: {}", what, r.error().message);
}

ipc::Bytes directory_bytes(int32_t id, const std::string& path, std::vector<message::FileEntry> entries) {
  message::FileDirectory dir;
  dir.id = id;
  dir.path = path;
  dir.entries = std::move(entries);
  const auto bytes = dir.write_to_bytes();
  return ipc::Bytes(bytes.begin(), bytes.end());
}

std::string too_many_jobs(const char* kind) {
  return fmt::format("too many {} jobs for one connection (at most {})", kind, base::fs::kMaxJobsPerConnection);
}

// Removes a directory only when it is empty.
Result<void> remove_empty_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) {
    const int e = errno;
    return wyq_common::make_error(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return {};
}

asio::awaitable<void> new_write(ipc::FS::NewWrite& a, std::vector<TransferJob>& write_jobs, const CmSender& sender) {
  if (write_jobs.size() >= base::fs::kMaxJobsPerConnection) {
    answer_error(sender, a.id, too_many_jobs("write"), a.file_num);
    co_return;
  }
  std::vector<message::FileEntry> entries;
  entries.reserve(a.files.size());
  for (auto& [name, modified] : a.files) {
    message::FileEntry e;
    e.name = std::move(name);
    e.modified_time = modified;
    entries.push_back(std::move(e));
  }
  auto job = TransferJob::new_write(a.id, base::fs::JobType::Generic, a.path, base::fs::JobPath{a.path}, a.file_num,
                                    false, false, a.overwrite_detection);
  if (auto ok = job.set_files(std::move(entries)); !ok) {
    WLOG_WARN("Reject unsafe transfer file list for {}: {}", a.path, ok.error().message);
    answer_error(sender, a.id, ok.error().message, a.file_num);
    co_return;
  }
  job.total_size = a.total_size;
  job.conn_id = a.conn_id;
  write_jobs.push_back(std::move(job));
}

asio::awaitable<void> check_digest(const ipc::FS::CheckDigest& a, std::vector<TransferJob>& write_jobs,
                                   const CmSender& sender) {
  TransferJob* job = find_job(write_jobs, a.id);
  if (!job || a.file_num < 0 || static_cast<size_t>(a.file_num) >= job->files.size()) co_return;
  const auto* dest = std::get_if<base::fs::JobPath>(&job->data_source);
  if (!dest) co_return;
  message::FileTransferDigest digest;
  digest.id = a.id;
  digest.file_num = a.file_num;
  digest.file_size = a.file_size;
  digest.last_modified = a.last_modified;
  const std::string root = dest->path;
  const std::string name = job->files[static_cast<size_t>(a.file_num)].name;
  const bool resume = a.is_resume;
  auto checked = co_await on_pool([&]() -> Result<std::optional<message::FileTransferDigest>> {
    auto target = base::fs::resolve_download_target(root, name);
    if (!target) return std::unexpected(target.error());
    return base::fs::read_digest_file(resume, *target, digest);
  });
  if (!checked || !*checked) {
    answer_error(sender, a.id, checked ? checked->error().message : checked.error(), a.file_num);
    co_return;
  }
  // The job may have gone while the check ran on the pool.
  job = find_job(write_jobs, a.id);
  if (!job) co_return;
  job->digest_size = a.file_size;
  job->digest_modified = a.last_modified;
  if (!**checked) {
    send_peer_message(base::fs::new_send_confirm(base::fs::confirm_from(a.id, a.file_num, 0)), sender);
    co_return;
  }
  message::FileTransferDigest local = std::move(***checked);
  local.is_upload = a.is_upload;
  message::FileResponse r;
  r.set_digest(std::move(local));
  send_peer_message(file_response(std::move(r)), sender);
}

asio::awaitable<void> read_file(ipc::FS::ReadFile& a, std::vector<TransferJob>& read_jobs, const CmSender& sender) {
  D::ReadJobInitResult answer{a.id, a.file_num, a.include_hidden, a.conn_id, {}};
  std::optional<TransferJob> created;
  if (read_jobs.size() >= base::fs::kMaxJobsPerConnection) {
    answer.result = ipc::FileListResult::err(too_many_jobs("read"));
  } else {
    const uint64_t limit = max_files_limit();
    auto job = co_await on_pool([&] {
      return TransferJob::new_read(a.id, base::fs::JobType::Generic, a.path, base::fs::JobPath{a.path}, a.file_num,
                                   a.include_hidden, false, a.overwrite_detection, static_cast<size_t>(limit));
    });
    if (!job) {
      answer.result = ipc::FileListResult::err(fmt::format("validation task failed: {}", job.error()));
    } else if (!*job) {
      answer.result = ipc::FileListResult::err(fmt::format("validation failed: {}", job->error().message));
    } else if (auto ok = check_max_files((*job)->files.size(), limit); !ok) {
      answer.result = ipc::FileListResult::err(ok.error().message);
    } else {
      created = std::move(**job);
      answer.result = ipc::FileListResult::ok(directory_bytes(a.id, a.path, created->files));
    }
  }
  ipc::Data data{std::move(answer)};
  if (created) {
    // A listing too large for one frame goes out as an error: no job may serve it then.
    (void)frame_text(data);
    if (!std::holds_alternative<ipc::Bytes>(std::get<D::ReadJobInitResult>(data.value).result.value)) created.reset();
  }
  push_logged(sender, std::move(data), "ReadJobInitResult");
  if (created) {
    created->conn_id = a.conn_id;
    read_jobs.push_back(std::move(*created));
  }
}

asio::awaitable<void> read_all_files(ipc::FS::ReadAllFiles& a, const CmSender& sender) {
  const uint64_t limit = max_files_limit();
  const std::string path = a.path;
  const bool hidden = a.include_hidden;
  auto files = co_await on_pool([&] { return base::fs::list_job_files(path, hidden, static_cast<size_t>(limit)); });
  D::AllFilesResult answer{a.id, a.conn_id, a.path, {}};
  if (!files) {
    answer.result = ipc::FileListResult::err(fmt::format("task failed: {}", files.error()));
  } else if (!*files) {
    answer.result = ipc::FileListResult::err(files->error().message);
  } else if (auto ok = check_max_files((*files)->size(), limit); !ok) {
    answer.result = ipc::FileListResult::err(ok.error().message);
  } else {
    answer.result = ipc::FileListResult::ok(directory_bytes(a.id, a.path, std::move(**files)));
  }
  push_logged(sender, ipc::Data{std::move(answer)}, "AllFilesResult");
}

asio::awaitable<void> read_empty_dirs(const ipc::FS::ReadEmptyDirs& a, const CmSender& sender) {
  const uint64_t limit = max_files_limit();
  auto dirs = co_await on_pool([&] {
    return base::fs::list_empty_dirs(a.dir, a.include_hidden, static_cast<size_t>(limit));
  });
  std::optional<std::string> failure;
  if (!dirs) {
    failure = dirs.error();
  } else if (!*dirs) {
    failure = dirs->error().message;
  } else if (auto ok = check_max_files((*dirs)->size(), limit); !ok) {
    failure = ok.error().message;
  }
  // The peer waits for an answer: a failed search is told, not passed over.
  if (failure) {
    answer_error(sender, 0, std::move(*failure), -1);
    co_return;
  }
  message::ReadEmptyDirsResponse found;
  found.path = a.dir;
  found.empty_dirs = std::move(**dirs);
  message::FileResponse r;
  r.set_empty_dirs(std::move(found));
  send_peer_message(file_response(std::move(r)), sender);
}

asio::awaitable<void> write_block(ipc::FS::WriteBlock& a, std::vector<TransferJob>& write_jobs,
                                  const CmSender& sender) {
  TransferJob* job = find_job(write_jobs, a.id);
  if (!job) co_return;
  message::FileTransferBlock block;
  block.id = a.id;
  block.file_num = a.file_num;
  block.data = base::wire::Bytes(std::span<const uint8_t>(a.data.data(), a.data.size()));
  block.compressed = a.compressed;
  block.blk_id = 0;
  auto written = co_await on_pool([&] { return job->write_block(block); });
  std::optional<std::string> failure;
  if (!written) {
    failure = std::move(written.error());
  } else if (!*written) {
    failure = written->error().message;
  }
  if (!failure) co_return;
  // The job ends with its error: the peer's later blocks and its WriteDone find
  // nothing, so the write is answered once, and no staging file stays behind.
  if (auto ended = base::fs::remove_job(a.id, write_jobs)) {
    (void)co_await on_pool([&] {
      ended->remove_download_file();
      return 0;
    });
  }
  answer_error(sender, a.id, std::move(*failure), a.file_num);
}

asio::awaitable<void> reply_file_result(Task<Result<void>> outcome, int32_t id, int32_t file_num,
                                        const CmSender& sender) {
  if (!outcome) {
    answer_error(sender, id, std::move(outcome.error()), file_num);
  } else if (!*outcome) {
    answer_error(sender, id, outcome->error().message, file_num);
  } else {
    send_peer_message(base::fs::new_done(id, file_num), sender);
  }
  co_return;
}

}  // namespace

asio::awaitable<void> handle_file_action(ipc::FS action, std::vector<base::fs::TransferJob>& write_jobs,
                                         std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender) {
  using FS = ipc::FS;
  auto& v = action.value;
  if (auto* a = std::get_if<FS::ReadDir>(&v)) {
    message::ReadDir request;
    request.path = a->dir;
    request.include_hidden = a->include_hidden;
    auto r = co_await on_pool([&] { return base::fs::answer_read_dir(request); });
    if (r) {
      send_peer_message(file_response(std::move(*r)), sender);
    } else {
      answer_error(sender, 0, r.error(), -1);
    }
  } else if (auto* a = std::get_if<FS::ReadEmptyDirs>(&v)) {
    co_await read_empty_dirs(*a, sender);
  } else if (auto* a = std::get_if<FS::RemoveDir>(&v)) {
    const std::string path = a->path;
    const bool recursive = a->recursive;
    const uint64_t limit = max_files_limit();
    auto r = co_await on_pool([&] {
      return recursive ? base::fs::remove_dir_tree(path, static_cast<size_t>(limit)) : remove_empty_dir(path);
    });
    co_await reply_file_result(std::move(r), a->id, 0, sender);
  } else if (auto* a = std::get_if<FS::RemoveFile>(&v)) {
    const std::string path = a->path;
    auto r = co_await on_pool([&] { return base::fs::remove_file(path); });
    co_await reply_file_result(std::move(r), a->id, a->file_num, sender);
  } else if (auto* a = std::get_if<FS::CreateDir>(&v)) {
    const std::string path = a->path;
    auto r = co_await on_pool([&] { return base::fs::create_dir(path); });
    co_await reply_file_result(std::move(r), a->id, 0, sender);
  } else if (auto* a = std::get_if<FS::Rename>(&v)) {
    const std::string path = a->path;
    const std::string name = a->new_name;
    auto r = co_await on_pool([&] { return base::fs::rename_file(path, name); });
    co_await reply_file_result(std::move(r), a->id, 0, sender);
  } else if (auto* a = std::get_if<FS::NewWrite>(&v)) {
    co_await new_write(*a, write_jobs, sender);
  } else if (auto* a = std::get_if<FS::CancelWrite>(&v)) {
    if (auto job = base::fs::remove_job(a->id, write_jobs)) {
      (void)co_await on_pool([&] {
        job->remove_download_file();
        return 0;
      });
    }
  } else if (auto* a = std::get_if<FS::WriteBlock>(&v)) {
    co_await write_block(*a, write_jobs, sender);
  } else if (auto* a = std::get_if<FS::WriteDone>(&v)) {
    if (auto job = base::fs::remove_job(a->id, write_jobs)) {
      auto committed = co_await on_pool([&] {
        auto ok = job->commit_download();
        if (!ok) job->remove_download_file();
        return ok;
      });
      co_await reply_file_result(std::move(committed), a->id, a->file_num, sender);
    }
  } else if (auto* a = std::get_if<FS::WriteError>(&v)) {
    if (base::fs::remove_job(a->id, write_jobs)) answer_error(sender, a->id, a->err, a->file_num);
  } else if (auto* a = std::get_if<FS::CheckDigest>(&v)) {
    co_await check_digest(*a, write_jobs, sender);
  } else if (auto* a = std::get_if<FS::SendConfirm>(&v)) {
    auto request = message::FileTransferSendConfirmRequest::parse_from_bytes(
        std::span<const uint8_t>(a->value.data(), a->value.size()));
    if (request) {
      if (TransferJob* job = find_job(write_jobs, request->id)) job->confirm(*request);
    }
  } else if (auto* a = std::get_if<FS::ReadFile>(&v)) {
    co_await read_file(*a, read_jobs, sender);
  } else if (auto* a = std::get_if<FS::CancelRead>(&v)) {
    (void)base::fs::remove_job(a->id, read_jobs);
  } else if (auto* a = std::get_if<FS::SendConfirmForRead>(&v)) {
    if (TransferJob* job = find_job(read_jobs, a->id)) {
      job->confirm(a->skip ? base::fs::confirm_skip(a->id, job->file_num)
                           : base::fs::confirm_from(a->id, job->file_num, a->offset_blk));
    }
  } else if (auto* a = std::get_if<FS::ReadAllFiles>(&v)) {
    co_await read_all_files(*a, sender);
  }
  // WriteOffset needs nothing.
}

asio::awaitable<void> run_job_pass(std::vector<base::fs::TransferJob>& read_jobs, const CmSender& sender,
                                   int32_t conn_id) {
  std::vector<int32_t> finished;
  auto fail = [&](TransferJob& job, std::string text) {
    push_logged(sender, ipc::Data{D::FileReadError{job.id, job.file_num, std::move(text), conn_id}}, "FileReadError");
    finished.push_back(job.id);
  };
  for (auto& job : read_jobs) {
    if (job.is_last_job) continue;
    auto opened = co_await on_pool([&] { return job.open_current_file(); });
    if (!opened || !*opened) {
      fail(job, opened ? opened->error().message : opened.error());
      continue;
    }
    const bool done = **opened;
    if (!done && job.type == base::fs::JobType::Generic && job.enable_overwrite_detection && !job.file_confirmed &&
        !job.file_is_waiting) {
      auto stamp = job.current_digest();
      if (!stamp) {
        fail(job, stamp.error().message);
        continue;
      }
      job.file_is_waiting = true;
      push_logged(sender,
                  ipc::Data{D::FileDigestFromCM{job.id, job.file_num, stamp->modified, stamp->size, job.is_resume,
                                                conn_id}},
                  "FileDigestFromCM");
    }
    // A job waiting for the peer's answer must not hold back the jobs behind it.
    if (!done && base::fs::awaits_confirmation(job)) continue;
    auto block = co_await on_pool([&] { return job.read_block(); });
    if (!block || !*block) {
      fail(job, block ? block->error().message : block.error());
    } else if (**block) {
      auto& b = ***block;
      auto bytes = b.data.span();
      push_logged(sender,
                  ipc::Data{D::FileBlockFromCM{b.id, b.file_num, ipc::Bytes(bytes.begin(), bytes.end()), b.compressed,
                                               conn_id}},
                  "FileBlockFromCM");
    } else if (!job.enable_overwrite_detection || (!job.file_confirmed && !job.file_is_waiting)) {
      finished.push_back(job.id);
      if (auto note = job.skipped_note()) {
        push_logged(sender, ipc::Data{D::FileReadError{job.id, job.file_num, *note, conn_id}}, "FileReadError");
      } else {
        push_logged(sender, ipc::Data{D::FileReadDone{job.id, job.file_num, conn_id}}, "FileReadDone");
      }
    }
    break;
  }
  for (int32_t id : finished) (void)base::fs::remove_job(id, read_jobs);
}

}  // namespace ui_cm_interface

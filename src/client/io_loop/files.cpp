// File transfer on the viewer's side: the peer's replies to its jobs, the file
// panel's commands and the pass over the jobs this side sends.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/digest.h"
#include "base/fs/file_ops.h"
#include "base/fs/listing.h"
#include "base/fs/names.h"
#include "base/fs/read_jobs.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/state.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace client::io_loop {
namespace {
constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";
constexpr auto kReadJobPace = std::chrono::milliseconds(1);
constexpr auto kProgressPeriod = std::chrono::milliseconds(1000);

using base::fs::TransferJob;

TransferJob* find_job(std::vector<TransferJob>& jobs, int32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

bool file_in_range(const TransferJob& job, int32_t file_num) {
  return file_num >= 0 && static_cast<size_t>(file_num) < job.files.size();
}

bool in_memory(const TransferJob& job) { return std::holds_alternative<base::fs::JobMemory>(job.data_source); }

base::fs::OverwriteStrategy strategy_of(const TransferJob& job) {
  if (!job.default_overwrite_strategy) return base::fs::OverwriteStrategy::Ask;
  return *job.default_overwrite_strategy ? base::fs::OverwriteStrategy::Overwrite : base::fs::OverwriteStrategy::Skip;
}

message::Message action_message(message::FileAction action) {
  message::Message msg;
  msg.set_file_action(std::move(action));
  return msg;
}

// A file command the peer carries out: the action `kind` for the command's id and
// path, its other fields set by `rest`.
template <class Action, class Rest>
message::Message path_action(Action& (message::FileAction::*kind)(), int32_t id, const std::string& path, Rest rest) {
  message::FileAction action;
  Action& a = (action.*kind)();
  a.id = id;
  a.path = path;
  rest(a);
  return action_message(std::move(action));
}

// The job status of a file command done here: none, or what went wrong.
std::optional<std::string> failure_of(const wyq_common::Result<void>& done) {
  if (done) return std::nullopt;
  return done.error().message;
}

std::string local_path(const TransferJob& job, const message::FileEntry& entry) {
  const auto* p = std::get_if<base::fs::JobPath>(&job.data_source);
  if (!p) return {};
  if (entry.name.empty()) return p->path;
  return job.join(p->path, entry.name).value_or(p->path);
}

int64_t version_number(std::string_view v) { return wyq_common::version_to_number(v); }

}  // namespace

void IoLoop::handle_job_status(int32_t id, int32_t file_num, std::optional<std::string> error) {
  if (error) {
    session_.ui().show_job_result(id, std::string_view(*error), file_num);
  } else {
    session_.ui().show_job_result(id, std::nullopt, file_num);
  }
}

void IoLoop::update_progress() {
  auto& st = *state_;
  const auto now = clock_->now();
  if (now - st.last_job_progress < kProgressPeriod) return;
  const double secs = std::chrono::duration<double>(now - st.last_job_progress).count();
  st.last_job_progress = now;
  for (auto* jobs : {&st.read_jobs, &st.write_jobs}) {
    for (const auto& job : *jobs) {
      if (job.is_last_job) continue;
      session_.ui().show_job_progress(job.id, job.file_num, secs > 0 ? job.transferred / secs : 0.0,
                                      static_cast<double>(job.finished_size));
    }
  }
}

void IoLoop::hurry_read_jobs() {
  const auto now = clock_->now();
  state_->file_timer = PacedInterval(kReadJobPace, now, now);
}

asio::awaitable<void> IoLoop::cancel_job(int32_t id, wyq_common::Stream& stream) {
  auto& st = *state_;
  message::FileAction action;
  action.mut_cancel().id = id;
  co_await send_logged(stream, action_message(std::move(action)));
  if (auto job = base::fs::remove_job(id, st.write_jobs)) job->remove_download_file();
  (void)base::fs::remove_job(id, st.read_jobs);
}

asio::awaitable<void> IoLoop::handle_file_action(const message::FileAction& action) {
  if (!action.has_send_confirm()) co_return;
  const auto& confirm = action.send_confirm();
  auto* job = find_job(state_->read_jobs, confirm.id);
  if (!job || !file_in_range(*job, confirm.file_num)) co_return;
  job->confirm(confirm);
  hurry_read_jobs();
}

asio::awaitable<void> IoLoop::handle_file_response(message::FileResponse response, wyq_common::Stream& stream) {
  auto& st = *state_;
  using C = message::FileResponse::UnionCase;
  const bool windows = session_.peer_platform() == "Windows";
  switch (response.union_case()) {
    case C::kDir: {
      auto& dir = response.mut_dir();
      if (windows) base::fs::backslashes_to_slashes(dir.entries);
      if (dir.id <= 0) {
        if (auto ok = base::fs::validate_listing_entries(dir.entries, windows); !ok) {
          handle_job_status(dir.id, -1, ok.error().message);
          co_return;
        }
      }
      if (auto* job = find_job(st.write_jobs, dir.id)) {
        WLOG_INFO("job set_files: {} ({} entries)", dir.path, dir.entries.size());
        if (auto ok = job->set_files(dir.entries); !ok) {
          // Nothing of the job is written: a name could lead outside the target.
          auto text = fmt::format("Rejected unsafe file list from remote peer for job {}: {}", dir.id,
                                  ok.error().message);
          WLOG_WARN("{}", text);
          co_await cancel_job(dir.id, stream);
          handle_job_status(dir.id, -1, std::move(text));
          co_return;
        }
        job->recompute_finished_size();
        session_.ui().show_folder_files(dir.id, job->files, dir.path, false);
        co_return;
      }
      if (auto it = st.dir_reads.find(dir.id); it != st.dir_reads.end()) it->second.files = dir.entries;
      session_.ui().show_folder_files(dir.id, dir.entries, dir.path, false);
      co_return;
    }
    case C::kBlock: {
      const auto& block = response.block();
      auto* job = find_job(st.write_jobs, block.id);
      if (!job) co_return;
      const bool printer = job->type == base::fs::JobType::Printer;
      const bool memory = in_memory(*job);
      std::optional<std::string> error;
      if (!file_in_range(*job, block.file_num) && !(memory && job->files.empty() && block.file_num == 0)) {
        error = "Wrong file number";
      } else if (memory && job->finished_size >= kMaxMemoryJob) {
        error = fmt::format("print job larger than {} bytes", kMaxMemoryJob);
      } else if (auto ok = job->write_block(block); !ok) {
        error = ok.error().message;
      } else if (memory && job->finished_size > kMaxMemoryJob) {
        error = fmt::format("print job larger than {} bytes", kMaxMemoryJob);
      }
      if (printer) {
        // A print job shows nothing; one past the size limit is stopped, other write errors wait for its end.
        if (error && memory && job->finished_size >= kMaxMemoryJob) {
          WLOG_ERROR("Receive print job failed, error {}", *error);
          co_await cancel_job(block.id, stream);
        }
        co_return;
      }
      update_progress();
      if (error) {
        co_await cancel_job(block.id, stream);
        handle_job_status(block.id, -1, std::move(*error));
      }
      co_return;
    }
    case C::kDigest: {
      auto digest = response.digest();
      if (digest.is_upload) {
        auto* job = find_job(st.read_jobs, digest.id);
        if (!job || !file_in_range(*job, digest.file_num)) co_return;
        const std::string path = local_path(*job, job->files[static_cast<size_t>(digest.file_num)]);
        auto decision = base::fs::decide_on_digest(digest, job->is_resume, strategy_of(*job));
        if (std::holds_alternative<base::fs::AskUser>(decision)) {
          session_.ui().ask_overwrite_confirm(digest.id, digest.file_num, path, true);
          co_return;
        }
        auto& confirm = std::get<message::FileTransferSendConfirmRequest>(decision);
        job->confirm(confirm);
        co_await send_logged(stream, base::fs::new_send_confirm(confirm));
        hurry_read_jobs();
        co_return;
      }
      auto* job = find_job(st.write_jobs, digest.id);
      if (!job || !file_in_range(*job, digest.file_num)) co_return;
      job->digest_size = digest.file_size;
      job->digest_modified = digest.last_modified;
      const int64_t peer = session_.config()->read([](const SessionConfig& c) { return c.version; });
      auto checked = job->check_partial_download(peer >= version_number("1.4.2"), digest);
      if (!checked) {
        co_await cancel_job(digest.id, stream);
        handle_job_status(digest.id, -1, checked.error().message);
        co_return;
      }
      std::optional<message::FileTransferSendConfirmRequest> confirm;
      if (!*checked) {
        // Nothing of the file is held here: it comes from its start.
        confirm = base::fs::confirm_from(digest.id, digest.file_num, 0);
      } else {
        auto local = std::move(**checked);
        local.is_upload = false;
        auto decision = base::fs::decide_on_digest(local, job->is_resume, strategy_of(*job));
        if (std::holds_alternative<base::fs::AskUser>(decision)) {
          const std::string path = local_path(*job, job->files[static_cast<size_t>(digest.file_num)]);
          session_.ui().ask_overwrite_confirm(digest.id, digest.file_num, path, false);
          co_return;
        }
        confirm = std::get<message::FileTransferSendConfirmRequest>(decision);
      }
      job->confirm(*confirm);
      co_await send_logged(stream, base::fs::new_send_confirm(*confirm));
      co_return;
    }
    case C::kError: {
      const auto& e = response.error();
      auto job = base::fs::remove_job(e.id, st.write_jobs);
      if (!job) job = base::fs::remove_job(e.id, st.read_jobs);
      if (job && job->type == base::fs::JobType::Printer) {
        WLOG_ERROR("Printer job error: {}", e.error);
        co_return;
      }
      handle_job_status(e.id, e.file_num, e.error);
      co_return;
    }
    case C::kDone: {
      const auto& d = response.done();
      auto job = base::fs::remove_job(d.id, st.write_jobs);
      if (!job) {
        handle_job_status(d.id, d.file_num, std::nullopt);
        co_return;
      }
      std::optional<std::string> error;
      if (job->type == base::fs::JobType::Printer) {
        auto data = TransferJob::take_memory_data(std::move(*job));
        if (!data) {
          WLOG_ERROR("Failed to get the printer data: {}", data.error().message);
          WLOG_ERROR("Receive print job failed, error {}", data.error().message);
        } else {
          WLOG_INFO("Receive print job done, data len: {}", *data ? (*data)->size() : 0);
        }
        co_return;
      }
      if (job->stream) {
        if (auto ok = job->stream->flush(); !ok) error = ok.error().message;
      }
      if (!error) {
        if (auto ok = job->finish_download(); !ok) error = ok.error().message;
      }
      const auto note = job->skipped_note();
      job->stream.reset();
      if (error) {
        job->remove_download_file();
        handle_job_status(d.id, d.file_num, std::move(error));
      } else {
        handle_job_status(d.id, d.file_num, note);
      }
      co_return;
    }
    default:
      co_return;  // empty-directory answers are not used here
  }
}

asio::awaitable<void> IoLoop::drive_read_jobs(wyq_common::Stream& stream) {
  auto& st = *state_;
  if (st.read_jobs.empty()) co_return;
  auto done = co_await base::fs::handle_read_jobs(st.read_jobs, stream);
  if (!done) WLOG_DEBUG("Failed to send file blocks: {}", done.error().message);
  update_progress();
  if (!base::fs::read_jobs_can_progress(st.read_jobs)) {
    const auto now = clock_->now();
    st.file_timer = PacedInterval(kFileTimerPeriod, now + kFileTimerPeriod, now);
  }
}

asio::awaitable<void> IoLoop::handle_file_command(SessionCommand& command, wyq_common::Stream& stream) {
  auto& st = *state_;
  const bool windows = session_.peer_platform() == "Windows";
  const int64_t peer = session_.config()->read([](const SessionConfig& c) { return c.version; });
  const bool overwrite_detection = peer >= version_number("1.1.10");

  if (auto* c = std::get_if<cmd::SendFiles>(&command); c || std::holds_alternative<cmd::AddJob>(command)) {
    const bool waiting = c == nullptr;
    cmd::SendFiles f = waiting ? static_cast<cmd::SendFiles&>(std::get<cmd::AddJob>(command)) : *c;
    const auto type = static_cast<base::fs::JobType>(f.job_type);
    if (!waiting) WLOG_INFO("send files, is remote {}", f.is_remote);
    if (f.is_remote) {
      if (type == base::fs::JobType::Generic) {
        if (auto ok = base::fs::validate_transfer_path(f.path, windows); !ok) {
          handle_job_status(f.id, -1, ok.error().message);
          co_return;
        }
      }
      if (waiting) {
        WLOG_DEBUG("new write waiting job {}, write to {} from remote {}", f.id, f.to, f.path);
      } else {
        WLOG_DEBUG("New job {}, write to {} from remote {}", f.id, f.to, f.path);
      }
      base::fs::JobSource target = type == base::fs::JobType::Generic ? base::fs::JobSource(base::fs::JobPath{f.to})
                                                                      : base::fs::JobSource(base::fs::JobMemory{});
      auto job = TransferJob::new_write(f.id, type, f.path, std::move(target), f.file_num, f.include_hidden, true,
                                        overwrite_detection);
      job.is_last_job = waiting;
      (void)base::fs::remove_job(f.id, st.write_jobs);
      st.write_jobs.push_back(std::move(job));
      if (!waiting) co_await send_logged(stream, base::fs::new_send(f.id, type, f.path, f.file_num, f.include_hidden));
      co_return;
    }
    auto job = TransferJob::new_read(f.id, type, f.to, base::fs::JobPath{f.path}, f.file_num, f.include_hidden, false,
                                     overwrite_detection);
    if (!job) {
      handle_job_status(f.id, -1, job.error().message);
      co_return;
    }
    WLOG_DEBUG("{} {}, read {} to remote {}, {} files", waiting ? "new read waiting job" : "New job", f.id, f.path,
               f.to, job->files.size());
    session_.ui().show_folder_files(f.id, job->files, f.path, true);
    auto files = job->files;
    const uint64_t total = job->total_size;
    job->is_last_job = waiting;
    (void)base::fs::remove_job(f.id, st.read_jobs);
    st.read_jobs.push_back(std::move(*job));
    hurry_read_jobs();
    if (!waiting) co_await send_logged(stream, base::fs::new_receive(f.id, f.to, f.file_num, std::move(files), total));
    co_return;
  }
  if (auto* c = std::get_if<cmd::ResumeJob>(&command)) {
    if (c->is_remote) {
      auto* job = find_job(st.write_jobs, c->id);
      if (!job) co_return;
      job->is_last_job = false;
      job->is_resume = true;
      co_await send_logged(stream, base::fs::new_send(c->id, base::fs::JobType::Generic, job->remote, job->file_num,
                                                      job->show_hidden));
      co_return;
    }
    auto* job = find_job(st.read_jobs, c->id);
    if (!job) co_return;
    if (in_memory(*job)) {
      WLOG_ERROR("Resume job with memory cursor");
      co_return;
    }
    job->is_last_job = false;
    job->is_resume = true;
    job->recompute_finished_size();
    hurry_read_jobs();
    co_await send_logged(stream,
                         base::fs::new_receive(c->id, job->remote, job->file_num, job->files, job->total_size));
    co_return;
  }
  if (auto* c = std::get_if<cmd::RemoveDirAll>(&command)) {  // a recursive listing
    if (c->is_remote) {
      co_await send_logged(stream, path_action(&message::FileAction::mut_all_files, c->id, c->path,
                                               [&](auto& r) { r.include_hidden = c->include_hidden; }));
      st.dir_reads[c->id] = DirRead{{}, c->path, windows ? "\\" : "/", true, false, std::chrono::steady_clock::now()};
      co_return;
    }
    auto files = base::fs::list_job_files(c->path, c->include_hidden);
    if (!files) {
      handle_job_status(c->id, -1, files.error().message);
      co_return;
    }
    session_.ui().show_folder_files(c->id, *files, c->path, true);
    st.dir_reads[c->id] = DirRead{std::move(*files), c->path, "/", false, false, std::chrono::steady_clock::now()};
    co_return;
  }
  if (auto* c = std::get_if<cmd::SetNoConfirm>(&command)) {
    if (auto it = st.dir_reads.find(c->id); it != st.dir_reads.end()) it->second.no_confirm = true;
    co_return;
  }
  if (auto* c = std::get_if<cmd::RemoveDir>(&command)) {
    co_await send_logged(
        stream, path_action(&message::FileAction::mut_remove_dir, c->id, c->path, [](auto& r) { r.recursive = true; }));
    co_return;
  }
  if (auto* c = std::get_if<cmd::RemoveFile>(&command)) {
    if (c->is_remote) {
      co_await send_logged(stream, path_action(&message::FileAction::mut_remove_file, c->id, c->path,
                                               [&](auto& r) { r.file_num = c->file_num; }));
      co_return;
    }
    handle_job_status(c->id, c->file_num, failure_of(base::fs::remove_file(c->path)));
    co_return;
  }
  if (auto* c = std::get_if<cmd::CreateDir>(&command)) {
    if (c->is_remote) {
      co_await send_logged(stream, path_action(&message::FileAction::mut_create, c->id, c->path, [](auto&) {}));
      co_return;
    }
    handle_job_status(c->id, -1, failure_of(base::fs::create_dir(c->path)));
    co_return;
  }
  if (auto* c = std::get_if<cmd::RenameFile>(&command)) {
    if (c->is_remote) {
      co_await send_logged(stream, path_action(&message::FileAction::mut_rename, c->id, c->path,
                                               [&](auto& r) { r.new_name = c->new_name; }));
      co_return;
    }
    handle_job_status(c->id, -1, failure_of(base::fs::rename_file(c->path, c->new_name)));
    co_return;
  }
  if (auto* c = std::get_if<cmd::CancelJob>(&command)) {
    co_await cancel_job(c->id, stream);
    co_return;
  }
  if (auto* c = std::get_if<cmd::SetConfirmOverrideFile>(&command)) {
    auto confirm = c->need_override ? base::fs::confirm_from(c->id, c->file_num, 0)
                                    : base::fs::confirm_skip(c->id, c->file_num);
    auto* job = find_job(c->is_upload ? st.read_jobs : st.write_jobs, c->id);
    if (!job || !file_in_range(*job, c->file_num)) co_return;
    if (c->remember) job->default_overwrite_strategy = c->need_override;
    job->confirm(confirm);
    if (c->is_upload) {
      hurry_read_jobs();
    } else {
      co_await send_logged(stream, base::fs::new_send_confirm(confirm));
    }
    co_return;
  }
  // ConfirmDeleteFile: nothing to do here.
}

}  // namespace client::io_loop

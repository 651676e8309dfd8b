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
// The quick pace of the file timer while jobs are being sent; drive_read_jobs falls back to
// kFileTimerPeriod when none can move.
constexpr auto kReadJobPace = std::chrono::milliseconds(1);
constexpr auto kProgressPeriod = std::chrono::milliseconds(1000);

using base::fs::TransferJob;

// Null when no job has the id. The pointer goes into the vector, so adding or removing a job ends
// its use; look the job up again after that.
TransferJob* find_job(std::vector<TransferJob>& jobs, int32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// Must hold before a file number from the peer or the panel indexes `files`: with three files, 0
// to 2 pass while -1 and 3 do not.
bool file_in_range(const TransferJob& job, int32_t file_num) {
  return file_num >= 0 && static_cast<size_t>(file_num) < job.files.size();
}

bool in_memory(const TransferJob& job) { return std::holds_alternative<base::fs::JobMemory>(job.data_source); }

// Three states in an optional bool: unset asks the user, true overwrites, false skips.
// confirm_override sets it when the user wants the answer remembered.
base::fs::OverwriteStrategy strategy_of(const TransferJob& job) {
  if (!job.default_overwrite_strategy) return base::fs::OverwriteStrategy::Ask;
  return *job.default_overwrite_strategy ? base::fs::OverwriteStrategy::Overwrite : base::fs::OverwriteStrategy::Skip;
}

message::Message action_message(message::FileAction action) {
  message::Message msg;
  msg.set_file_action(std::move(action));
  return msg;
}

// The path named in the overwrite question. An entry without a name stands for the job's path
// itself, which is also used when joining fails; a job in memory has no path and gives an empty
// string.
std::string local_path(const TransferJob& job, const message::FileEntry& entry) {
  const auto* p = std::get_if<base::fs::JobPath>(&job.data_source);
  if (!p) return {};
  if (entry.name.empty()) return p->path;
  return job.join(p->path, entry.name).value_or(p->path);
}

int64_t version_number(std::string_view v) { return wyq_common::version_to_number(v); }

}  // namespace

// A text is not always a failure: on_done also passes the note about skipped files this way.
// Callers give -1 as the file number when the result belongs to no single file.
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
  // Returning before the time is stored lets the next report divide by the whole span since the
  // last one. With 3,000,000 in `transferred` after 1.5 seconds, the speed shown is 2,000,000 per
  // second.
  if (now - st.last_job_progress < kProgressPeriod) return;
  const double secs = std::chrono::duration<double>(now - st.last_job_progress).count();
  st.last_job_progress = now;
  for (auto* jobs : {&st.read_jobs, &st.write_jobs}) {
    for (const auto& job : *jobs) {
      // Jobs queued as waiting carry this flag until resume_job clears it, so they report no
      // progress.
      if (job.is_last_job) continue;
      session_.ui().show_job_progress(job.id, job.file_num, secs > 0 ? job.transferred / secs : 0.0,
                                      static_cast<double>(job.finished_size));
    }
  }
}

// Makes the file timer due now and then every millisecond. Called whenever a read job may have
// become able to move, as drive_read_jobs may have slowed the timer.
void IoLoop::hurry_read_jobs() {
  const auto now = clock_->now();
  state_->file_timer = PacedInterval(kReadJobPace, now, now);
}

// The peer is told even when no job here has the id. Afterwards the job is gone from both lists,
// so a caller must not use a pointer or reference to it.
asio::awaitable<void> IoLoop::cancel_job(int32_t id, wyq_common::Stream& stream) {
  auto& st = *state_;
  message::FileAction action;
  action.mut_cancel().id = id;
  co_await send_logged(stream, action_message(std::move(action)));
  // Only a write job has a file on this side to clear away; a read job's file is the user's source
  // and stays.
  if (auto job = base::fs::remove_job(id, st.write_jobs)) job->remove_download_file();
  (void)base::fs::remove_job(id, st.read_jobs);
}

asio::awaitable<void> IoLoop::handle_file_action(const message::FileAction& action) {
  // Of the peer's file actions, only its decision on a file this side sends has a meaning here.
  if (!action.has_send_confirm()) co_return;
  const auto& confirm = action.send_confirm();
  auto* job = find_job(state_->read_jobs, confirm.id);
  if (!job || !file_in_range(*job, confirm.file_num)) co_return;
  job->confirm(confirm);
  // The job may have been waiting for this answer with the timer at its slow pace.
  hurry_read_jobs();
}

// The file panel's work of one message or command: each reply kind and each
// command a member, over the loop's jobs and the peer stream.
class IoLoop::FileWork {
 public:
  // Built for one message or command: the platform and version are read once here and stay fixed
  // for its steps. The loop and the stream are held by reference and must outlive the awaits.
  FileWork(IoLoop& loop, wyq_common::Stream& stream)
      : loop_(loop),
        st_(*loop.state_),
        stream_(stream),
        windows_(loop.session_.peer_platform() == "Windows"),
        peer_version_(loop.session_.config()->read([](const SessionConfig& c) { return c.version; })) {}

  // ---- the peer's replies ----

  asio::awaitable<void> on_dir(message::FileDirectory& dir) {
    // Comes first, so the checks, the job's file list and the panel below all see names with
    // forward slashes.
    if (windows_) base::fs::backslashes_to_slashes(dir.entries);
    // One refused entry drops the whole listing: the reason is shown for the id and no entry
    // reaches the panel.
    if (dir.id <= 0) {
      if (auto ok = base::fs::validate_listing_entries(dir.entries, windows_); !ok) {
        loop_.handle_job_status(dir.id, -1, ok.error().message);
        co_return;
      }
    }
    // A write job with this id takes the listing as its file list, and set_job_files then does the
    // checking and showing.
    if (auto* job = find_job(st_.write_jobs, dir.id)) {
      co_await set_job_files(*job, dir);
      co_return;
    }
    // Fills the record that list_all left empty when it asked the peer for a recursive listing.
    if (auto it = st_.dir_reads.find(dir.id); it != st_.dir_reads.end()) it->second.files = dir.entries;
    ui().show_folder_files(dir.id, dir.entries, dir.path, false);
  }

  asio::awaitable<void> on_block(const message::FileTransferBlock& block) {
    auto* job = find_job(st_.write_jobs, block.id);
    // Blocks may still arrive after a job was cancelled here; they are dropped without a message.
    if (!job) co_return;
    const bool memory = in_memory(*job);
    std::optional<std::string> error = write_block(*job, block);
    if (job->type == base::fs::JobType::Printer) {
      // A print job shows nothing; one past the size limit is stopped, other write errors wait for its end.
      if (error && memory && job->finished_size >= kMaxMemoryJob) {
        WLOG_ERROR("Receive print job failed, error {}", *error);
        // This erases the job, so `job` must not be used past this point.
        co_await loop_.cancel_job(block.id, stream_);
      }
      co_return;
    }
    loop_.update_progress();
    // Print jobs have returned by now, so this failure is one the user sees; fail_job also erases
    // the job.
    if (error) co_await fail_job(block.id, std::move(*error));
  }

  // The peer's digest of a file this side sends: overwrite, skip or ask.
  asio::awaitable<void> on_upload_digest(const message::FileTransferDigest& digest) {
    auto* job = find_job(st_.read_jobs, digest.id);
    if (!job || !file_in_range(*job, digest.file_num)) co_return;
    const std::string path = local_path(*job, job->files[static_cast<size_t>(digest.file_num)]);
    auto decision = base::fs::decide_on_digest(digest, job->is_resume, strategy_of(*job));
    // Nothing is confirmed yet: the job keeps waiting until the user's answer arrives through
    // confirm_override.
    if (std::holds_alternative<base::fs::AskUser>(decision)) {
      ui().ask_overwrite_confirm(digest.id, digest.file_num, path, true);
      co_return;
    }
    auto& confirm = std::get<message::FileTransferSendConfirmRequest>(decision);
    // The job takes the decision before the peer is told and before the timer is hurried, so the
    // next read pass already finds it.
    job->confirm(confirm);
    co_await send_logged(stream_, base::fs::new_send_confirm(confirm));
    loop_.hurry_read_jobs();
  }

  // The digest of a file the peer sends: compared with what is here already.
  asio::awaitable<void> on_download_digest(const message::FileTransferDigest& digest) {
    auto* job = find_job(st_.write_jobs, digest.id);
    if (!job || !file_in_range(*job, digest.file_num)) co_return;
    // The job keeps the size and date the peer announced, stored before the check of what is
    // already on disk.
    job->digest_size = digest.file_size;
    job->digest_modified = digest.last_modified;
    // Three outcomes: an error stops the job, an empty result means nothing to compare with, and a
    // digest describes what is held here. The first argument says whether the peer is at least
    // 1.4.2.
    auto checked = job->check_partial_download(peer_version_ >= version_number("1.4.2"), digest);
    if (!checked) {
      co_await fail_job(digest.id, checked.error().message);
      co_return;
    }
    std::optional<message::FileTransferSendConfirmRequest> confirm;
    if (!*checked) {
      // Nothing of the file is held here: it comes from its start.
      confirm = base::fs::confirm_from(digest.id, digest.file_num, 0);
    } else {
      auto local = std::move(**checked);
      // The digest built from local data is marked as a download before the decision, matching the
      // direction of this job.
      local.is_upload = false;
      auto decision = base::fs::decide_on_digest(local, job->is_resume, strategy_of(*job));
      if (std::holds_alternative<base::fs::AskUser>(decision)) {
        const std::string path = local_path(*job, job->files[static_cast<size_t>(digest.file_num)]);
        ui().ask_overwrite_confirm(digest.id, digest.file_num, path, false);
        co_return;
      }
      confirm = std::get<message::FileTransferSendConfirmRequest>(decision);
    }
    // Recorded in the job before sending, so it is ready when the first blocks answer the
    // confirmation.
    job->confirm(*confirm);
    co_await send_logged(stream_, base::fs::new_send_confirm(*confirm));
  }

  void on_error(const message::FileTransferError& e) {
    auto job = base::fs::remove_job(e.id, st_.write_jobs);
    // The peer names only an id, so both lists are tried, downloads first. An id found in neither
    // is still reported to the user.
    if (!job) job = base::fs::remove_job(e.id, st_.read_jobs);
    if (job && job->type == base::fs::JobType::Printer) {
      WLOG_ERROR("Printer job error: {}", e.error);
      return;
    }
    loop_.handle_job_status(e.id, e.file_num, e.error);
  }

  void on_done(const message::FileTransferDone& d) {
    auto job = base::fs::remove_job(d.id, st_.write_jobs);
    // No write job has this id, as when the peer finishes receiving a file this side sent: its
    // word is shown as success.
    if (!job) {
      loop_.handle_job_status(d.id, d.file_num, std::nullopt);
      return;
    }
    if (job->type == base::fs::JobType::Printer) {
      take_print_job(std::move(*job));
      return;
    }
    std::optional<std::string> error;
    // Flushing comes before finish_download, so a write error surfaces first; finishing is skipped
    // if flushing failed.
    if (job->stream) {
      if (auto ok = job->stream->flush(); !ok) error = ok.error().message;
    }
    if (!error) {
      if (auto ok = job->finish_download(); !ok) error = ok.error().message;
    }
    const auto note = job->skipped_note();
    // The stream is let go before the file may be removed below, as some systems refuse to delete
    // a file that is still open.
    job->stream.reset();
    if (error) {
      job->remove_download_file();
      loop_.handle_job_status(d.id, d.file_num, std::move(error));
    } else {
      // Without skipped files the note is empty and the job is shown as a plain success.
      loop_.handle_job_status(d.id, d.file_num, note);
    }
  }

  // ---- the file panel's commands ----

  // A job to start now, or (`waiting`) one queued behind the running ones.
  asio::awaitable<void> add_job(const cmd::SendFiles& f, bool waiting) {
    if (!waiting) WLOG_INFO("send files, is remote {}", f.is_remote);
    // `is_remote` says where the files lie: at the peer they are downloaded by a write job here,
    // otherwise a read job uploads them.
    if (f.is_remote) {
      co_await add_write_job(f, waiting);
    } else {
      co_await add_read_job(f, waiting);
    }
  }

  asio::awaitable<void> resume_job(const cmd::ResumeJob& c) {
    if (c.is_remote) {
      auto* job = find_job(st_.write_jobs, c.id);
      if (!job) co_return;
      // Clearing the flag brings the job back into the progress reports, and `is_resume` lets the
      // digest decision take the earlier part into account. The peer is then asked to send from
      // the job's stored file number.
      job->is_last_job = false;
      job->is_resume = true;
      co_await send_logged(stream_, base::fs::new_send(c.id, base::fs::JobType::Generic, job->remote, job->file_num,
                                                       job->show_hidden));
      co_return;
    }
    auto* job = find_job(st_.read_jobs, c.id);
    if (!job) co_return;
    // A job fed from memory is not resumed and is left as it was.
    if (in_memory(*job)) {
      WLOG_ERROR("Resume job with memory cursor");
      co_return;
    }
    job->is_last_job = false;
    job->is_resume = true;
    // Brings the finished size in line before the pass runs again, so progress does not start from
    // a stale figure. The peer then gets the file list and the starting file once more.
    job->recompute_finished_size();
    loop_.hurry_read_jobs();
    co_await send_logged(stream_,
                         base::fs::new_receive(c.id, job->remote, job->file_num, job->files, job->total_size));
  }

  // A recursive listing, kept for the deletion that follows.
  asio::awaitable<void> list_all(const cmd::RemoveDirAll& c) {
    if (c.is_remote) {
      co_await send_action(
          path_request(c, &message::FileAction::mut_all_files, [&](auto& r) { r.include_hidden = c.include_hidden; }));
      // Kept with no files yet; on_dir puts them in when the peer answers under the same id. The
      // separator follows the peer's platform, since the paths are the peer's.
      st_.dir_reads[c.id] = DirRead{{}, c.path, windows_ ? "\\" : "/", true, false, std::chrono::steady_clock::now()};
      co_return;
    }
    auto files = base::fs::list_job_files(c.path, c.include_hidden);
    if (!files) {
      loop_.handle_job_status(c.id, -1, files.error().message);
      co_return;
    }
    ui().show_folder_files(c.id, *files, c.path, true);
    // The panel was given the list first because it is moved away here. A listing that failed
    // above leaves no record.
    st_.dir_reads[c.id] = DirRead{std::move(*files), c.path, "/", false, false, std::chrono::steady_clock::now()};
  }

  void set_no_confirm(const cmd::SetNoConfirm& c) {
    // Affects only a listing already kept by list_all; an unknown id changes nothing.
    if (auto it = st_.dir_reads.find(c.id); it != st_.dir_reads.end()) it->second.no_confirm = true;
  }

  asio::awaitable<void> remove_dir(const cmd::RemoveDir& c) {
    co_await send_action(path_request(c, &message::FileAction::mut_remove_dir, [](auto& r) { r.recursive = true; }));
  }

  asio::awaitable<void> remove_file(const cmd::RemoveFile& c) {
    // The file number goes both into the request and into the local result, so either way the
    // outcome can be tied to the file it concerns.
    co_await at_peer_or_here(
        c, c.file_num, [&] { return base::fs::remove_file(c.path); }, &message::FileAction::mut_remove_file,
        [&](auto& r) { r.file_num = c.file_num; });
  }

  asio::awaitable<void> create_dir(const cmd::CreateDir& c) {
    co_await at_peer_or_here(
        c, -1, [&] { return base::fs::create_dir(c.path); }, &message::FileAction::mut_create);
  }

  asio::awaitable<void> rename_file(const cmd::RenameFile& c) {
    co_await at_peer_or_here(
        c, -1, [&] { return base::fs::rename_file(c.path, c.new_name); }, &message::FileAction::mut_rename,
        [&](auto& r) { r.new_name = c.new_name; });
  }

  asio::awaitable<void> confirm_override(const cmd::SetConfirmOverrideFile& c) {
    // Overwriting means confirming from block 0, so the file comes whole; otherwise the file is
    // skipped.
    auto confirm = c.need_override ? base::fs::confirm_from(c.id, c.file_num, 0)
                                   : base::fs::confirm_skip(c.id, c.file_num);
    auto* job = find_job(c.is_upload ? st_.read_jobs : st_.write_jobs, c.id);
    if (!job || !file_in_range(*job, c.file_num)) co_return;
    // A remembered answer becomes the job's strategy, so strategy_of no longer returns Ask for its
    // later files.
    if (c.remember) job->default_overwrite_strategy = c.need_override;
    job->confirm(confirm);
    // For an upload the sending happens here, so the read pass only has to wake up. For a download
    // the peer holds the file and must be told before it sends or skips.
    if (c.is_upload) {
      loop_.hurry_read_jobs();
    } else {
      co_await send_logged(stream_, base::fs::new_send_confirm(confirm));
    }
  }

 private:
  client::session::SessionUiHandler& ui() { return loop_.session_.ui(); }

  asio::awaitable<void> send_action(message::FileAction action) {
    co_await send_logged(stream_, action_message(std::move(action)));
  }

  // The request that takes a command on one path to the peer: of the kind `kind`, with
  // the command's job and path, and what `rest` sets of its own.
  template <class Cmd, class Request, class... Rest>
  static message::FileAction path_request(const Cmd& c, Request& (message::FileAction::*kind)(), Rest... rest) {
    message::FileAction action;
    // `kind` is one of the action's mut_ accessors: calling it picks the request's kind and
    // returns the part to fill. `rest` may be absent, as for create_dir, and then only the id and
    // path are set.
    auto& r = (action.*kind)();
    r.id = c.id;
    r.path = c.path;
    (rest(r), ...);
    return action;
  }

  // A command on a path of the peer's goes to the peer as `path_request` builds it; one
  // on this side's is done here (`here`) and its outcome shown as the job's.
  template <class Cmd, class Here, class Request, class... Rest>
  asio::awaitable<void> at_peer_or_here(const Cmd& c, int32_t file_num, Here here,
                                        Request& (message::FileAction::*kind)(), Rest... rest) {
    if (c.is_remote) {
      co_await send_action(path_request(c, kind, std::move(rest)...));
      co_return;
    }
    // `here` runs only for a path on this side and its result is known at once. For a peer's path
    // the method has returned after sending, with no result shown yet.
    const wyq_common::Result<void> done = here();
    loop_.handle_job_status(c.id, file_num, done ? std::nullopt : std::optional<std::string>(done.error().message));
  }

  // Stops the job at the peer and shows why.
  asio::awaitable<void> fail_job(int32_t id, std::string text) {
    // `id` and `text` are taken by value because cancelling erases the job they may have come
    // from.
    co_await loop_.cancel_job(id, stream_);
    loop_.handle_job_status(id, -1, std::move(text));
  }

  asio::awaitable<void> set_job_files(TransferJob& job, const message::FileDirectory& dir) {
    WLOG_INFO("job set_files: {} ({} entries)", dir.path, dir.entries.size());
    if (auto ok = job.set_files(dir.entries); !ok) {
      // Nothing of the job is written: a name could lead outside the target.
      auto text =
          fmt::format("Rejected unsafe file list from remote peer for job {}: {}", dir.id, ok.error().message);
      WLOG_WARN("{}", text);
      co_await fail_job(dir.id, std::move(text));
      co_return;
    }
    // Needs the new file list, so it follows set_files; the panel then gets the list as the job
    // holds it.
    job.recompute_finished_size();
    ui().show_folder_files(dir.id, job.files, dir.path, false);
  }

  // The block written, or why not; a job in memory stops at its size limit.
  static std::optional<std::string> write_block(TransferJob& job, const message::FileTransferBlock& block) {
    const bool memory = in_memory(job);
    // A print job may have no file list at all, so file 0 is let through for an empty one; any
    // other number outside the list is refused.
    if (!file_in_range(job, block.file_num) && !(memory && job.files.empty() && block.file_num == 0)) {
      return "Wrong file number";
    }
    if (memory && job.finished_size >= kMaxMemoryJob) return fmt::format("print job larger than {} bytes", kMaxMemoryJob);
    if (auto ok = job.write_block(block); !ok) return ok.error().message;
    // The check before writing stops a job already at the limit; this one catches the block that
    // crosses it. At 5 below the limit, a block adding 10 is written and then reported, while one
    // adding 5 passes and the next block is refused.
    if (memory && job.finished_size > kMaxMemoryJob) return fmt::format("print job larger than {} bytes", kMaxMemoryJob);
    return std::nullopt;
  }

  static void take_print_job(TransferJob job) {
    auto data = TransferJob::take_memory_data(std::move(job));
    if (!data) {
      WLOG_ERROR("Failed to get the printer data: {}", data.error().message);
      WLOG_ERROR("Receive print job failed, error {}", data.error().message);
    } else {
      // A successful result may still hold no data, which is logged as length 0.
      WLOG_INFO("Receive print job done, data len: {}", *data ? (*data)->size() : 0);
    }
  }

  // Compared as numbers because as text "1.1.10" would sort before "1.1.9". The answer is handed
  // to each new job, read or write.
  bool overwrite_detection() const { return peer_version_ >= version_number("1.1.10"); }

  // The peer sends: a job that writes here (or into memory for a print job).
  asio::awaitable<void> add_write_job(const cmd::SendFiles& f, bool waiting) {
    const auto type = static_cast<base::fs::JobType>(f.job_type);
    if (type == base::fs::JobType::Generic) {
      // The peer's path is checked before a job exists, so a refusal leaves the lists untouched
      // and sends nothing. Only generic jobs are checked, as the others write to memory.
      if (auto ok = base::fs::validate_transfer_path(f.path, windows_); !ok) {
        loop_.handle_job_status(f.id, -1, ok.error().message);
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
                                      overwrite_detection());
    job.is_last_job = waiting;
    (void)base::fs::remove_job(f.id, st_.write_jobs);
    // An older job with the same id has just been removed, which keeps ids unique within the list;
    // find_job would otherwise return the older one.
    st_.write_jobs.push_back(std::move(job));
    // A waiting job is only recorded. resume_job sends this request later, from the remote path
    // and file number kept in the job.
    if (!waiting) co_await send_logged(stream_, base::fs::new_send(f.id, type, f.path, f.file_num, f.include_hidden));
  }

  // This side sends: a job that reads here.
  asio::awaitable<void> add_read_job(const cmd::SendFiles& f, bool waiting) {
    const auto type = static_cast<base::fs::JobType>(f.job_type);
    auto job = TransferJob::new_read(f.id, type, f.to, base::fs::JobPath{f.path}, f.file_num, f.include_hidden, false,
                                     overwrite_detection());
    // The file list is read from disk when the job is made, so a path that cannot be read fails
    // here and leaves no job behind.
    if (!job) {
      loop_.handle_job_status(f.id, -1, job.error().message);
      co_return;
    }
    WLOG_DEBUG("{} {}, read {} to remote {}, {} files", waiting ? "new read waiting job" : "New job", f.id, f.path,
               f.to, job->files.size());
    ui().show_folder_files(f.id, job->files, f.path, true);
    // The list and the total are copied out because the job is moved into the vector before the
    // request to the peer is sent.
    auto files = job->files;
    const uint64_t total = job->total_size;
    job->is_last_job = waiting;
    (void)base::fs::remove_job(f.id, st_.read_jobs);
    st_.read_jobs.push_back(std::move(*job));
    loop_.hurry_read_jobs();
    // As with write jobs, a waiting one tells the peer nothing until resume_job does.
    if (!waiting) co_await send_logged(stream_, base::fs::new_receive(f.id, f.to, f.file_num, std::move(files), total));
  }

  IoLoop& loop_;
  State& st_;
  wyq_common::Stream& stream_;
  const bool windows_;
  const int64_t peer_version_;
};

// The response is taken by value so that the references handed to the handlers stay valid across
// their awaits.
asio::awaitable<void> IoLoop::handle_file_response(message::FileResponse response, wyq_common::Stream& stream) {
  FileWork work(*this, stream);
  using C = message::FileResponse::UnionCase;
  switch (response.union_case()) {
    case C::kDir:
      co_await work.on_dir(response.mut_dir());
      break;
    case C::kBlock:
      co_await work.on_block(response.block());
      break;
    case C::kDigest:
      // The flag is seen from this side: set, the digest concerns a file being sent from here and
      // a read job; clear, one being fetched and a write job.
      if (response.digest().is_upload) {
        co_await work.on_upload_digest(response.digest());
      } else {
        co_await work.on_download_digest(response.digest());
      }
      break;
    case C::kError:
      work.on_error(response.error());
      break;
    case C::kDone:
      work.on_done(response.done());
      break;
    default:
      break;  // empty-directory answers are not used here
  }
}

asio::awaitable<void> IoLoop::drive_read_jobs(wyq_common::Stream& stream) {
  auto& st = *state_;
  if (st.read_jobs.empty()) co_return;
  auto done = co_await base::fs::handle_read_jobs(st.read_jobs, stream);
  // A failed pass is only logged; progress and the timer are still brought up to date.
  if (!done) WLOG_DEBUG("Failed to send file blocks: {}", done.error().message);
  update_progress();
  // With every job held up there is no use in waking each millisecond. The next tick is put one
  // full slow period from now, until hurry_read_jobs sets it back.
  if (!base::fs::read_jobs_can_progress(st.read_jobs)) {
    const auto now = clock_->now();
    st.file_timer = PacedInterval(kFileTimerPeriod, now + kFileTimerPeriod, now);
  }
}

// The command holds one alternative, so at most one branch runs, and a command of another kind
// falls through without effect. The handlers keep references into `command`, which must live until
// this coroutine ends.
asio::awaitable<void> IoLoop::handle_file_command(SessionCommand& command, wyq_common::Stream& stream) {
  FileWork work(*this, stream);
  if (auto* c = std::get_if<cmd::SendFiles>(&command)) {
    co_await work.add_job(*c, false);
  } else if (auto* c = std::get_if<cmd::AddJob>(&command)) {
    co_await work.add_job(*c, true);
  } else if (auto* c = std::get_if<cmd::ResumeJob>(&command)) {
    co_await work.resume_job(*c);
  } else if (auto* c = std::get_if<cmd::RemoveDirAll>(&command)) {
    co_await work.list_all(*c);
  } else if (auto* c = std::get_if<cmd::SetNoConfirm>(&command)) {
    work.set_no_confirm(*c);
  } else if (auto* c = std::get_if<cmd::RemoveDir>(&command)) {
    co_await work.remove_dir(*c);
  } else if (auto* c = std::get_if<cmd::RemoveFile>(&command)) {
    co_await work.remove_file(*c);
  } else if (auto* c = std::get_if<cmd::CreateDir>(&command)) {
    co_await work.create_dir(*c);
  } else if (auto* c = std::get_if<cmd::RenameFile>(&command)) {
    co_await work.rename_file(*c);
  } else if (auto* c = std::get_if<cmd::CancelJob>(&command)) {
    co_await cancel_job(c->id, stream);
  } else if (auto* c = std::get_if<cmd::SetConfirmOverrideFile>(&command)) {
    co_await work.confirm_override(*c);
  }
  // ConfirmDeleteFile: nothing to do here.
}

}  // namespace client::io_loop

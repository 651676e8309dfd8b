// The sending side of a transfer job.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "base/fs/block.h"
#include "base/fs/file_ops.h"
#include "base/fs/read_jobs.h"
#include "base/fs/transfer_job.h"
#include "beneath.h"
#include "base/wire/debug.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";

using wyq_common::make_error;
using wyq_common::Result;

// A source file, opened without blocking on a special file and refused unless it is
// a regular file; below a directory source no link is passed.
Result<platform::UniqueFd> open_source(const std::string& root, const std::string& name) {
  platform::UniqueFd fd;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (name.empty()) {
    fd.reset(::open(root.c_str(), flags | O_CLOEXEC));
    if (!fd) return make_error(beneath::os_error(errno));
  } else {
    auto at = beneath::locate({root, beneath::components(name)}, false);
    if (!at) return std::unexpected(at.error());
    if (!*at) return make_error(beneath::os_error(ENOENT));
    auto opened = beneath::open_in((*at)->dir.get(), (*at)->leaf, flags);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return make_error(beneath::os_error(errno));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string last_component(const std::string& path) {
  auto parts = beneath::components(path);
  return parts.empty() ? std::string() : parts.back();
}

}  // namespace

Result<bool> TransferJob::open_current_file() {
  if (const auto* p = std::get_if<JobPath>(&data_source)) {
    if (file_num < 0 || static_cast<size_t>(file_num) >= files.size()) {
      stream.reset();
      return true;
    }
    if (!stream) {
      auto fd = open_source(p->path, files[static_cast<size_t>(file_num)].name);
      if (!fd) {
        ++file_num;
        file_confirmed = false;
        file_is_waiting = false;
        return std::unexpected(fd.error());
      }
      stream = JobStream::on_disk(std::move(*fd));
      file_confirmed = false;
      file_is_waiting = false;
    }
    return false;
  }
  if (!stream) stream = JobStream::in_memory(std::get<JobMemory>(data_source));
  return false;
}

Result<FileStamp> TransferJob::current_digest() const {
  if (!stream) return make_error("file is None");
  if (!stream->is_on_disk()) return make_error("No digest for buf stream");
  struct stat st{};
  if (::fstat(stream->fd(), &st) != 0) return make_error(beneath::os_error(errno));
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000)
    return make_error("invalid timestamp");
  return FileStamp{static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_size)};
}

Result<std::optional<message::FileTransferBlock>> TransferJob::read_block() {
  using Block = std::optional<message::FileTransferBlock>;
  if (type == JobType::Generic && enable_overwrite_detection && !file_confirmed) return Block();
  const bool on_path = std::holds_alternative<JobPath>(data_source);
  std::string name;
  if (on_path) {
    if (file_num < 0 || static_cast<size_t>(file_num) >= files.size()) {
      stream.reset();
      return Block();
    }
    name = files[static_cast<size_t>(file_num)].name;
    if (files.size() == 1 && name.empty()) name = last_component(std::get<JobPath>(data_source).path);
  }
  const int32_t block_file = file_num;

  std::span<uint8_t> buf = block_scratch();
  if (!stream) return make_error("data stream is None");
  size_t filled = 0;
  while (filled < buf.size()) {
    auto n = stream->read(buf.subspan(filled));
    if (!n) {
      ++file_num;
      stream.reset();
      file_confirmed = false;
      file_is_waiting = false;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    filled += *n;
  }
  buf = buf.first(filled);

  message::FileTransferBlock block;
  block.id = id;
  block.file_num = block_file;
  block.blk_id = 0;
  if (filled > 0) {
    finished_size += filled;
    if (on_path) {
      pack_block(buf, name, block);
    } else {
      block.data = base::wire::Bytes(std::span<const uint8_t>(buf));
    }
    transferred += block.data.size();
  } else {
    if (!on_path) {
      stream.reset();
      return Block();
    }
    ++file_num;
    stream.reset();
    file_confirmed = false;
    file_is_waiting = false;
    block.data = base::wire::Bytes();
  }
  return Block(std::move(block));
}

namespace {

// Runs one blocking job step on `blocking` when given, else in place.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_step(const std::optional<asio::any_io_executor>& blocking, F f) {
  if (!blocking) co_return f();
  co_return co_await asio::co_spawn(
      *blocking, [&f]() -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); }, asio::use_awaitable);
}

}  // namespace

bool awaits_confirmation(const TransferJob& job) {
  return job.type == JobType::Generic && job.enable_overwrite_detection && !job.file_confirmed && job.file_is_waiting;
}

bool read_jobs_can_progress(const std::vector<TransferJob>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(),
                     [](const TransferJob& j) { return !j.is_last_job && !awaits_confirmation(j); });
}

asio::awaitable<Result<std::string>> handle_read_jobs(std::vector<TransferJob>& jobs, const MessageSink& send,
                                                      std::optional<asio::any_io_executor> blocking) {
  // An error is the job's last answer: the peer drops the job when it reads one, so
  // a "done" after it would report a failed download as finished.
  std::string status;
  std::vector<int32_t> finished;
  const auto end_failed = [&](const TransferJob& job, const std::string& message) {
    status = job_status_json(job, false, false, message);
    finished.push_back(job.id);
  };

  // Phase one: every active job has its current file open, and its digest out when
  // the peer is to confirm the file first.
  for (auto& job : jobs) {
    if (job.is_last_job) continue;
    auto opened = co_await run_step(blocking, [&job] { return job.open_current_file(); });
    if (!opened) {
      end_failed(job, opened.error().message);
      if (auto sent = co_await send(new_error(job.id, opened.error().message, job.file_num)); !sent)
        co_return std::unexpected(sent.error());
      continue;
    }
    if (*opened) continue;
    if (job.type != JobType::Generic || !job.enable_overwrite_detection || job.file_confirmed || job.file_is_waiting)
      continue;
    auto stamp = job.current_digest();
    if (!stamp) {
      if (auto sent = co_await send(new_error(job.id, stamp.error().message, job.file_num)); !sent)
        co_return std::unexpected(sent.error());
      continue;
    }
    message::FileResponse r;
    auto& d = r.mut_digest();
    d.id = job.id;
    d.file_num = job.file_num;
    d.last_modified = stamp->modified;
    d.file_size = stamp->size;
    d.is_resume = job.is_resume;
    message::Message msg = response_message(std::move(r));
    if (auto sent = co_await send(msg); !sent) {
      if (auto err = co_await send(new_error(job.id, sent.error().message, job.file_num)); !err)
        co_return std::unexpected(err.error());
      continue;
    }
    WLOG_INFO("id: {}, file_num: {}, digest message is sent. waiting for confirm. msg: {}", job.id, job.file_num,
              base::wire::debug_text(msg));
    job.file_is_waiting = true;
  }

  // Phase two: one block of the first active job. A job waiting for the peer's
  // confirmation is passed over, so that it holds up no job behind it.
  const auto failed = [&](const TransferJob& j) {
    return std::find(finished.begin(), finished.end(), j.id) != finished.end();
  };
  auto first = std::find_if(jobs.begin(), jobs.end(), [&](const TransferJob& j) {
    return !j.is_last_job && !awaits_confirmation(j) && !failed(j);
  });
  if (first != jobs.end()) {
    TransferJob& job = *first;
    auto block = co_await run_step(blocking, [&job] { return job.read_block(); });
    if (!block) {
      end_failed(job, block.error().message);
      if (auto sent = co_await send(new_error(job.id, block.error().message, job.file_num)); !sent)
        co_return std::unexpected(sent.error());
    } else if (*block) {
      message::FileResponse r;
      r.set_block(std::move(**block));
      if (auto sent = co_await send(response_message(std::move(r))); !sent) co_return std::unexpected(sent.error());
    } else if (!job.enable_overwrite_detection || (!job.file_confirmed && !job.file_is_waiting)) {
      status = job_status_json(job, true, false, "");
      finished.push_back(job.id);
      if (auto note = job.skipped_note()) {
        status = job_status_json(job, false, false, *note);
        if (auto sent = co_await send(new_error(job.id, *note, job.file_num)); !sent)
          co_return std::unexpected(sent.error());
      } else if (auto sent = co_await send(new_done(job.id, job.file_num)); !sent) {
        co_return std::unexpected(sent.error());
      }
    }
  }
  for (int32_t id : finished) (void)remove_job(id, jobs);
  co_return status;
}

asio::awaitable<Result<std::string>> handle_read_jobs(std::vector<TransferJob>& jobs, wyq_common::Stream& stream,
                                                      std::optional<asio::any_io_executor> blocking) {
  MessageSink sink = [&stream](const message::Message& m) -> asio::awaitable<Result<void>> {
    co_return co_await stream.send(m);
  };
  co_return co_await handle_read_jobs(jobs, sink, std::move(blocking));
}

}  // namespace base::fs

// The receiving side: blocks written into staging files, and confirmations applied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/block.h"
#include "target_path.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";

using download::kDigestSuffix;
using download::kStagingSuffix;
using wyq_common::make_error;
using wyq_common::Result;

std::string with(const std::string& leaf, std::string_view suffix) { return leaf + std::string(suffix); }

Result<void> write_text(int dir, const std::string& name, const std::string& text) {
  auto fd = beneath::open_in(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  auto stream = JobStream::on_disk(std::move(*fd));
  return stream.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A staging file that may be continued at `offset`: a plain file of exactly that
// length with no second name.
Result<void> check_resumable(int fd, uint64_t offset) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return make_error(beneath::os_error(errno));
  if (!S_ISREG(st.st_mode)) return make_error("download resume staging path is not a regular file");
  if (st.st_nlink != 1) return make_error("hard-linked download resume staging file is not allowed");
  if (static_cast<uint64_t>(st.st_size) != offset)
    return make_error("download resume offset does not match staging file size");
  return {};
}

}  // namespace

namespace {

// Writes the block's content; a block that does not expand ends the job.
Result<void> write_content(TransferJob& job, const message::FileTransferBlock& block) {
  std::vector<uint8_t> expanded;
  std::span<const uint8_t> content = block.data.span();
  if (block.compressed) {
    auto out = expand_block(block.data.span());
    if (!out) {
      // A short file must not be reported complete: the file goes, and so does the job.
      job.remove_download_file();
      job.stream.reset();
      job.failure = out.error().message;
      return std::unexpected(out.error());
    }
    expanded = std::move(*out);
    content = expanded;
  }
  if (!job.stream) {
    if (job.tracked()) return make_error("download file stream is missing");
    return make_error(block.compressed ? "data stream is None" : "file is None");
  }
  if (auto ok = job.stream->write_all(content); !ok) return ok;
  if (job.tracked()) {
    if (auto ok = job.stream->flush(); !ok) return ok;
  }
  job.finished_size += content.size();
  job.transferred += block.data.size();
  return {};
}

}  // namespace

namespace {

// A job of an older peer: the file at its plain name (a print job's at the
// destination itself), its staging file written without confirmation.
Result<void> open_untracked_file(TransferJob& job, const JobPath& dest, const message::FileEntry& entry) {
  if (job.type == JobType::Printer) {
    const std::string& path = dest.path;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return make_error(beneath::os_error(errno));
    job.stream = JobStream::on_disk(std::move(fd));
    return {};
  }
  auto t = download::joined_target(dest.path, entry.name);
  if (!t) return std::unexpected(t.error());
  auto at = beneath::locate(t->walk, true);
  if (!at) return std::unexpected(at.error());
  if (!*at) return make_error(beneath::os_error(ENOENT));
  const int dir = (*at)->dir.get();
  const std::string& leaf = (*at)->leaf;
  // A directory at the target's name would refuse the commit after the whole file.
  if (auto st = beneath::stat_in(dir, leaf); st && *st && S_ISDIR((*st)->st_mode)) {
    return make_error(beneath::os_error(EISDIR));
  }
  if (auto ok = beneath::remove_in(dir, with(leaf, kDigestSuffix)); !ok) return ok;
  // Whatever lies at the staging name is replaced, never written through.
  if (auto ok = beneath::remove_in(dir, with(leaf, kStagingSuffix)); !ok) return ok;
  auto fd = beneath::open_in(dir, with(leaf, kStagingSuffix), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  job.stream = JobStream::on_disk(std::move(*fd));
  (void)write_text(dir, with(leaf, kDigestSuffix), download::digest_record(job.digest_size, job.digest_modified, false));
  return {};
}

Result<void> write_untracked(TransferJob& job, const JobPath* dest, bool in_range,
                             const message::FileTransferBlock& block) {
  if (!dest) {
    if (!job.stream) job.stream = JobStream::in_memory(std::get<JobMemory>(job.data_source));
    return write_content(job, block);
  }
  if (!in_range) return make_error("Wrong file number");
  if (block.file_num == job.file_num && job.stream) return write_content(job, block);
  if (job.stream && job.stream->is_on_disk()) {
    // The previous file is complete on disk before it takes its name.
    if (auto ok = job.stream->sync(); !ok) return ok;
    auto committed = job.commit_download();
    job.stream.reset();
    if (!committed) return committed;
  }
  job.file_num = block.file_num;
  if (auto ok = open_untracked_file(job, *dest, job.files[static_cast<size_t>(job.file_num)]); !ok) return ok;
  return write_content(job, block);
}

// Anything at the target's name or its side names is overwritten only when confirmed.
Result<void> refuse_unconfirmed_overwrite(const std::optional<beneath::Located>& at, bool confirmed) {
  if (!at) return {};
  for (auto suffix : {std::string_view(), kStagingSuffix, kDigestSuffix}) {
    auto st = beneath::stat_in(at->dir.get(), with(at->leaf, suffix));
    if (!st) return std::unexpected(st.error());
    if (*st) {
      if (!confirmed) return make_error("download overwrite requires confirmation");
      break;
    }
  }
  return {};
}

// Continues the staging file of an earlier try at the confirmed offset.
Result<void> resume_staging(TransferJob& job, const std::optional<beneath::Located>& at, uint64_t offset,
                            int32_t file_num) {
  if (!at) return make_error(beneath::os_error(ENOENT));
  const int dir = at->dir.get();
  const std::string& leaf = at->leaf;
  auto target = beneath::stat_in(dir, leaf);
  if (!target) return std::unexpected(target.error());
  if (*target) return make_error("download overwrite requires confirmation");
  auto side = beneath::stat_in(dir, with(leaf, kDigestSuffix));
  if (!side) return std::unexpected(side.error());
  if (!*side) return make_error(beneath::os_error(ENOENT));
  if (!S_ISREG((*side)->st_mode)) return make_error("download resume metadata is not a regular file");
  auto fd = beneath::open_in(dir, with(leaf, kStagingSuffix), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = check_resumable(fd->get(), offset); !ok) return ok;
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  auto s = JobStream::on_disk(std::move(*fd));
  if (auto ok = s.seek(offset); !ok) return ok;
  WLOG_INFO("id: {}, file_num: {}, resumed at offset {}", job.id, file_num, offset);
  job.file_num = file_num;
  job.stream = std::move(s);
  job.transferred += offset;
  job.finished_size += offset;
  return {};
}

// A fresh staging file, with the side record of the digest it is checked against.
Result<void> start_staging(TransferJob& job, const beneath::Walk& walk, int32_t file_num) {
  auto created = beneath::locate(walk, true);
  if (!created) return std::unexpected(created.error());
  if (!*created) return make_error(beneath::os_error(ENOENT));
  const int dir = (*created)->dir.get();
  const std::string& leaf = (*created)->leaf;
  if (auto ok = beneath::remove_in(dir, with(leaf, kStagingSuffix)); !ok) return ok;
  auto fd = beneath::open_in(dir, with(leaf, kStagingSuffix), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  job.file_num = file_num;
  job.stream = JobStream::on_disk(std::move(*fd));
  if (auto ok = beneath::remove_in(dir, with(leaf, kDigestSuffix)); !ok) return ok;
  return write_text(dir, with(leaf, kDigestSuffix), download::digest_record(job.digest_size, job.digest_modified, true));
}

// The next file of a tracked job: the last one finished, this one resumed or started.
Result<void> open_tracked_file(TransferJob& job, const JobPath* dest, int32_t file_num) {
  auto finished = job.finish_download();
  job.stream.reset();
  if (!finished) return finished;
  if (!dest) return make_error("download destination is not a file path");
  const auto& entry = job.files[static_cast<size_t>(file_num)];
  auto t = download::resolve_target(dest->path, entry.name);
  if (!t) return std::unexpected(t.error());
  const auto& confirmation = job.confirmation;
  const bool confirmed = confirmation.state == Confirmation::State::accepted && confirmation.file_num == file_num;
  const uint64_t offset = confirmed ? confirmation.offset : 0;
  auto at = beneath::locate(t->walk, false);
  if (!at) return std::unexpected(at.error());
  if (auto ok = refuse_unconfirmed_overwrite(*at, confirmed); !ok) return ok;
  if (offset != 0) return resume_staging(job, *at, offset, file_num);
  return start_staging(job, t->walk, file_num);
}

}  // namespace

Result<void> TransferJob::write_block(const message::FileTransferBlock& block) {
  if (failure) return make_error(*failure);
  if (block.id != id) return make_error("Wrong id");
  const auto* dest = std::get_if<JobPath>(&data_source);
  const bool in_range = block.file_num >= 0 && static_cast<size_t>(block.file_num) < files.size();
  if (!tracked()) return write_untracked(*this, dest, in_range, block);
  if (!in_range) return make_error("Wrong file number");
  if (block.file_num == file_num && stream) return write_content(*this, block);
  if (auto ok = open_tracked_file(*this, dest, block.file_num); !ok) return ok;
  return write_content(*this, block);
}

void TransferJob::confirm(const message::FileTransferSendConfirmRequest& request) {
  using State = Confirmation::State;
  const bool has_offset = request.has_offset_blk();
  const bool has_skip = request.has_skip();
  if (tracked()) {
    if (request.id == id) {
      confirmation.file_num = request.file_num;
      const bool valid = request.file_num >= 0 && static_cast<size_t>(request.file_num) < files.size();
      if (valid && ((has_skip && !request.skip()) || has_offset)) {
        confirmation.state = State::accepted;
        confirmation.offset = has_offset ? request.offset_blk() : 0;
      } else {
        confirmation.state = State::refused;
      }
    }
    // The resume itself happens when the file's first block arrives.
    if (has_offset && request.offset_blk() != 0) return;
  }
  if (request.file_num != file_num) {
    WLOG_INFO("file num truncated, ignoring");
    return;
  }
  if (has_skip && request.skip()) {
    skip_current_file();
    return;
  }
  if (!has_skip && !has_offset) return;
  WLOG_INFO("id: {}, file_confirmed: {}", id, true);
  file_confirmed = true;
  file_skipped = false;
  if (!has_offset || request.offset_blk() == 0) return;

  const uint64_t offset = request.offset_blk();
  const auto* src = std::get_if<JobPath>(&data_source);
  if (!src || request.file_num < 0 || static_cast<size_t>(request.file_num) >= files.size()) return;
  auto t = download::job_target(*this, src->path, files[static_cast<size_t>(request.file_num)].name);
  if (!t) return;
  auto at = beneath::locate(t->walk, false);
  if (!at || !*at) {
    WLOG_WARN("File {} not found, cannot seek to offset {}", t->text, offset);
    return;
  }
  const int dir = (*at)->dir.get();
  const std::string& leaf = (*at)->leaf;
  const int quiet = O_NONBLOCK | O_NOCTTY;
  std::optional<platform::UniqueFd> opened;
  std::string opened_name;
  if (reads) {
    // A read job continues its source file; it never opens anything for writing.
    auto st = beneath::stat_in(dir, leaf);
    if (!st || !*st) {
      WLOG_WARN("File {} not found, cannot seek to offset {}", t->text, offset);
      return;
    }
    opened_name = t->text;
    auto fd = beneath::open_in(dir, leaf, O_RDONLY | quiet);
    if (!fd) {
      WLOG_WARN("Failed to open file {}: {}", opened_name, fd.error().message);
      return;
    }
    struct stat fst{};
    if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      WLOG_WARN("Failed to open file {}: {}", opened_name, "not a regular file");
      return;
    }
    opened = std::move(*fd);
  } else {
    auto staging = beneath::stat_in(dir, with(leaf, kStagingSuffix));
    auto side = beneath::stat_in(dir, with(leaf, kDigestSuffix));
    if (!staging || !*staging || !side || !*side) {
      WLOG_WARN("File {} not found, cannot seek to offset {}", t->text, offset);
      return;
    }
    opened_name = t->text + std::string(kStagingSuffix);
    auto fd = beneath::open_in(dir, with(leaf, kStagingSuffix), O_WRONLY | quiet);
    if (!fd) {
      WLOG_WARN("Failed to open file {}: {}", opened_name, fd.error().message);
      return;
    }
    // Continuing anything but the own partial copy would corrupt it or another file.
    if (auto ok = check_resumable(fd->get(), offset); !ok) {
      WLOG_WARN("Failed to open file {}: {}", opened_name, ok.error().message);
      return;
    }
    opened = std::move(*fd);
  }
  ::fcntl(opened->get(), F_SETFL, ::fcntl(opened->get(), F_GETFL) & ~O_NONBLOCK);
  auto s = JobStream::on_disk(std::move(*opened));
  if (!s.seek(offset)) return;
  stream = std::move(s);
  transferred += offset;
  finished_size += offset;
}

}  // namespace base::fs

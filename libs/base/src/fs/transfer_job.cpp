#include "base/fs/transfer_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "beneath.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";
constexpr size_t kMemoryBuffer = 8192;

using wyq_common::make_error;
using wyq_common::Result;

std::string source_text(const JobSource& source) {
  if (const auto* p = std::get_if<JobPath>(&source)) return "File: " + text::utf8_lossy(p->path);
  return "Bytes";
}

void write_at(std::vector<uint8_t>& bytes, uint64_t& position, std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t end = static_cast<size_t>(position) + data.size();
  if (bytes.size() < end) bytes.resize(end, 0);
  std::memcpy(bytes.data() + position, data.data(), data.size());
  position = end;
}

TransferJob base_job(int32_t id, JobType type, std::string remote, JobSource source, int32_t file_num,
                     bool show_hidden, bool is_remote, bool enable_overwrite_detection) {
  TransferJob job;
  job.id = id;
  job.type = type;
  job.remote = std::move(remote);
  job.data_source = std::move(source);
  job.file_num = file_num;
  job.show_hidden = show_hidden;
  job.is_remote = is_remote;
  job.enable_overwrite_detection = enable_overwrite_detection;
  return job;
}

}  // namespace

// --- JobStream ------------------------------------------------------------------

JobStream JobStream::on_disk(platform::UniqueFd fd) {
  JobStream s;
  s.v_ = std::move(fd);
  return s;
}

JobStream JobStream::in_memory(JobMemory& source) {
  JobStream s;
  Memory m;
  m.bytes = std::exchange(source.bytes, {});
  m.position = std::exchange(source.position, 0);
  s.v_ = std::move(m);
  return s;
}

int JobStream::fd() const {
  const auto* f = std::get_if<platform::UniqueFd>(&v_);
  return f ? f->get() : -1;
}

Result<void> JobStream::write_all(std::span<const uint8_t> data) {
  if (auto* f = std::get_if<platform::UniqueFd>(&v_)) {
    while (!data.empty()) {
      ssize_t n = ::write(f->get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error(beneath::os_error(errno));
      if (n == 0) return make_error("failed to write whole buffer");
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  auto& m = std::get<Memory>(v_);
  if (m.pending.size() + data.size() > kMemoryBuffer) {
    write_at(m.bytes, m.position, m.pending);
    m.pending.clear();
  }
  if (data.size() >= kMemoryBuffer) {
    write_at(m.bytes, m.position, data);
  } else {
    m.pending.insert(m.pending.end(), data.begin(), data.end());
  }
  return {};
}

Result<size_t> JobStream::read(std::span<uint8_t> out) {
  if (auto* f = std::get_if<platform::UniqueFd>(&v_)) {
    for (;;) {
      ssize_t n = ::read(f->get(), out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error(beneath::os_error(errno));
      return static_cast<size_t>(n);
    }
  }
  auto& m = std::get<Memory>(v_);
  if (m.position >= m.bytes.size()) return size_t{0};
  const size_t n = std::min(out.size(), m.bytes.size() - static_cast<size_t>(m.position));
  std::memcpy(out.data(), m.bytes.data() + m.position, n);
  m.position += n;
  return n;
}

Result<void> JobStream::flush() {
  if (auto* m = std::get_if<Memory>(&v_)) {
    write_at(m->bytes, m->position, m->pending);
    m->pending.clear();
  }
  return {};
}

Result<void> JobStream::sync() {
  if (auto* f = std::get_if<platform::UniqueFd>(&v_)) {
    if (::fsync(f->get()) != 0) return make_error(beneath::os_error(errno));
  }
  return {};
}

Result<void> JobStream::seek(uint64_t offset) {
  if (auto* f = std::get_if<platform::UniqueFd>(&v_)) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || ::lseek(f->get(), static_cast<off_t>(offset), SEEK_SET) < 0)
      return make_error(beneath::os_error(errno ? errno : EINVAL));
    return {};
  }
  if (auto ok = flush(); !ok) return ok;
  std::get<Memory>(v_).position = offset;
  return {};
}

std::optional<std::vector<uint8_t>> JobStream::take_bytes() {
  auto* m = std::get_if<Memory>(&v_);
  if (!m) return std::nullopt;
  (void)flush();
  return std::exchange(m->bytes, {});
}

// --- creation -------------------------------------------------------------------

Result<TransferJob> TransferJob::new_read(int32_t id, JobType type, std::string remote, JobSource source,
                                          int32_t file_num, bool show_hidden, bool is_remote,
                                          bool enable_overwrite_detection, size_t max_files) {
  WLOG_INFO("new read {}", source_text(source));
  std::vector<message::FileEntry> files;
  uint64_t total = 0;
  if (const auto* p = std::get_if<JobPath>(&source)) {
    if (!text::is_valid_utf8(p->path)) return make_error("Invalid path");
    auto listed = list_job_files(p->path, show_hidden, max_files);
    if (!listed) return std::unexpected(listed.error());
    files = std::move(*listed);
    for (const auto& f : files) total += f.size;
  } else {
    total = std::get<JobMemory>(source).bytes.size();
  }
  TransferJob job = base_job(id, type, std::move(remote), std::move(source), file_num, show_hidden, is_remote,
                             enable_overwrite_detection);
  job.files = std::move(files);
  job.total_size = total;
  job.reads = true;
  return job;
}

TransferJob TransferJob::new_write(int32_t id, JobType type, std::string remote, JobSource source, int32_t file_num,
                                   bool show_hidden, bool is_remote, bool enable_overwrite_detection) {
  WLOG_INFO("new write {}", source_text(source));
  TransferJob job = base_job(id, type, std::move(remote), std::move(source), file_num, show_hidden, is_remote,
                             enable_overwrite_detection);
  if (type == JobType::Generic && is_remote) job.confirmation.state = Confirmation::State::refused;
  return job;
}

void TransferJob::skip_current_file() {
  WLOG_DEBUG("skip file {} in job {}", file_num, id);
  stream.reset();
  WLOG_INFO("id: {}, file_confirmed: {}", id, false);
  file_confirmed = false;
  file_skipped = false;
  ++file_num;
  file_skipped = true;
  file_is_waiting = false;
}

std::optional<std::string> TransferJob::skipped_note() const {
  if (file_skipped && files.size() == 1) return std::string("skipped");
  return std::nullopt;
}

Result<std::optional<std::vector<uint8_t>>> TransferJob::take_memory_data(TransferJob job) {
  if (!job.stream || job.stream->is_on_disk()) return std::optional<std::vector<uint8_t>>();
  if (auto ok = job.stream->flush(); !ok) return std::unexpected(ok.error());
  return job.stream->take_bytes();
}

void TransferJob::recompute_finished_size() {
  if (!is_resume || file_num <= 0) return;
  uint64_t sum = 0;
  const size_t done = std::min(files.size(), static_cast<size_t>(file_num));
  for (size_t i = 0; i < done; ++i) sum += files[i].size;
  finished_size = sum;
}

// --- lists and JSON ---------------------------------------------------------------

std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& j) { return j.id == id; });
  if (it == jobs.end()) return std::nullopt;
  TransferJob job = std::move(*it);
  jobs.erase(it);
  return job;
}

std::optional<TransferJob> job_or_remove(std::optional<TransferJob> job, int32_t id, std::vector<TransferJob>& jobs) {
  if (job) return job;
  return remove_job(id, jobs);
}

nlohmann::json job_to_json(const TransferJob& job) {
  std::string data_source;
  if (const auto* p = std::get_if<JobPath>(&job.data_source)) {
    if (text::is_valid_utf8(p->path)) data_source = p->path;
  }
  nlohmann::json j = nlohmann::json::object();
  j["id"] = job.id;
  j["type"] = job.type == JobType::Printer ? "Printer" : "Generic";
  j["remote"] = job.remote;
  j["dataSource"] = data_source;
  j["showHidden"] = job.show_hidden;
  j["isRemote"] = job.is_remote;
  j["isLastJob"] = job.is_last_job;
  j["isResume"] = job.is_resume;
  j["fileNum"] = job.file_num;
  j["connId"] = job.conn_id;
  j["totalSize"] = job.total_size;
  j["finishedSize"] = job.finished_size;
  j["transferred"] = job.transferred;
  j["enableOverwriteDetection"] = job.enable_overwrite_detection;
  j["fileConfirmed"] = job.file_confirmed;
  j["fileSkipped"] = job.file_skipped;
  j["fileIsWaiting"] = job.file_is_waiting;
  j["defaultOverwriteStrategy"] =
      job.default_overwrite_strategy ? nlohmann::json(*job.default_overwrite_strategy) : nlohmann::json(nullptr);
  return j;
}

std::string job_status_json(const TransferJob& job, bool done, bool cancel, const std::string& error) {
  nlohmann::json j = job_to_json(job);
  j["done"] = done;
  j["cancel"] = cancel;
  j["error"] = error;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a remote path that is not UTF-8
  }
}

std::string serialize_jobs(const std::vector<TransferJob>& jobs) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& job : jobs) arr.push_back(job_to_json(job));
  try {
    return arr.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

SavedTransferJob SavedTransferJob::from_job(const TransferJob& job) {
  SavedTransferJob s;
  s.id = job.id;
  s.remote = job.remote;
  if (const auto* p = std::get_if<JobPath>(&job.data_source)) s.to = text::utf8_lossy(p->path);
  s.show_hidden = job.show_hidden;
  s.file_num = job.file_num;
  s.is_remote = job.is_remote;
  return s;
}

Result<std::string> SavedTransferJob::to_json_string() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["remote"] = remote;
  j["to"] = to;
  j["show_hidden"] = show_hidden;
  j["file_num"] = file_num;
  j["is_remote"] = is_remote;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace base::fs

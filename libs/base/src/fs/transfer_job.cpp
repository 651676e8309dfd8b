#include "base/fs/transfer_job.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/listing.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace base::fs {
namespace {

constexpr std::string_view kLogTarget = "base::fs";

std::string source_text(const JobSource& source) {
  if (const auto* p = std::get_if<JobPath>(&source)) return "File: " + text::utf8_lossy(p->path);
  return "Bytes";
}

}  // namespace

wyq_common::Result<TransferJob> TransferJob::new_read(int32_t id, JobType type, std::string remote, JobSource source,
                                                      int32_t file_num, bool show_hidden, bool is_remote,
                                                      bool enable_overwrite_detection, size_t max_files) {
  WLOG_INFO("new read {}", source_text(source));
  TransferJob job;
  if (const auto* p = std::get_if<JobPath>(&source)) {
    if (!text::is_valid_utf8(p->path)) return wyq_common::make_error("Invalid path");
    auto files = list_job_files(p->path, show_hidden, max_files);
    if (!files) return std::unexpected(files.error());
    job.files = std::move(*files);
    for (const auto& f : job.files) job.total_size += f.size;
  } else {
    job.total_size = std::get<JobMemory>(source).bytes.size();
  }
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

void TransferJob::skip_current_file() {
  WLOG_DEBUG("skip file {} in job {}", file_num, id);
  resume_offset = 0;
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

void TransferJob::continue_from_block(uint32_t offset_blk) {
  resume_offset = offset_blk;
  finished_size += resume_offset;
  transferred += resume_offset;
  file_confirmed = true;
  file_is_waiting = false;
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

std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& j) { return j.id == id; });
  if (it == jobs.end()) return std::nullopt;
  TransferJob job = std::move(*it);
  jobs.erase(it);
  return job;
}

}  // namespace base::fs

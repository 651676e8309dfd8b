// The peer's file actions, handed to the connection manager or read here, and the
// manager's read-job results turned into answers for the peer.

#include "server/connection/files/file_handler.h"

#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "base/fs/listing.h"
#include "base/fs/max_files.h"
#include "base/fs/read_jobs.h"
#include "common/identity/app.h"
#include "ipc/server.h"
#include "server/core/audit_post.h"
#include "server/core/cm_channel.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace server {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using D = ipc::Data;
using wyq_common::config::Config;
constexpr const char* kOneWayTip = "one-way-file-transfer-tip";
constexpr const char* kRemotePrint = "Remote print";

std::atomic<FileHandler::DownloadReader> g_download_reader{FileHandler::DownloadReader::Auto};

bool downloads_via_manager() {
  switch (g_download_reader.load()) {
    case FileHandler::DownloadReader::Local: return false;
    case FileHandler::DownloadReader::Manager: return true;
    case FileHandler::DownloadReader::Auto: break;
  }
  return ::geteuid() == 0;
}

message::Message file_response(message::FileResponse r) {
  message::Message msg;
  msg.set_file_response(std::move(r));
  return msg;
}

message::Message error_answer(int32_t id, std::string text, int32_t file_num) {
  return file_response(base::fs::new_error_response(id, std::move(text), file_num));
}

message::Message dir_answer(message::FileDirectory dir) {
  message::FileResponse r;
  r.set_dir(std::move(dir));
  return file_response(std::move(r));
}

void send_log(const CmSender& to_cm, std::string kind, std::string json) {
  ipc::Data data;
  data.value = D::FileTransferLog{{std::move(kind), std::move(json)}};
  if (!to_cm.push(std::move(data))) WLOG_DEBUG("file log to the connection manager dropped");
}

// Opening and reading the files of downloads, off the connection's task.
asio::thread_pool& read_job_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The file timer's paces: a step per millisecond while a download can go on, the
// idle period while none runs or every one waits for the peer's confirmation.
constexpr auto kReadJobPace = std::chrono::milliseconds(1);
constexpr auto kFileTimerIdle = std::chrono::seconds(30);

// A peer at least this old understands a digest before each file.
bool overwrite_detection_for(const std::optional<message::LoginRequest>& login) {
  static const int64_t since = wyq_common::version_to_number("1.1.10");
  return login && wyq_common::version_to_number(login->version) >= since;
}

wyq_common::Result<message::FileDirectory> decode_directory(const ipc::Bytes& bytes) {
  auto dir = message::FileDirectory::parse_from_bytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
  if (!dir) return wyq_common::make_error(dir.error().message());
  return std::move(*dir);
}

std::vector<AuditFile> audit_files(const std::vector<message::FileEntry>& entries) {
  std::vector<AuditFile> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.emplace_back(e.name, e.size);
  return files;
}

// The id of an action that changes files, which a one-way transfer refuses.
std::optional<int32_t> changing_action_id(const message::FileAction& action) {
  using C = message::FileAction::UnionCase;
  switch (action.union_case()) {
    case C::kSend: return action.send().id;
    case C::kCreate: return action.create().id;
    case C::kRemoveDir: return action.remove_dir().id;
    case C::kRemoveFile: return action.remove_file().id;
    case C::kRename: return action.rename().id;
    default: return std::nullopt;
  }
}

}  // namespace

FileHandler::FileHandler(ConnectionPort& port, ConnId id) : port_(port) {
  state_.file_remove_log.since = incoming::ConnClock::now();
  state_.file_remove_log.conn_id = id;
}

void FileHandler::set_download_reader(DownloadReader reader) { g_download_reader = reader; }

std::string FileHandler::rename_log_json(ConnId conn_id, const std::string& path, const std::string& new_name) {
  // Built by hand: the members keep this order, which a name-ordered object would not.
  nlohmann::ordered_json j;
  j["connId"] = conn_id;
  j["path"] = path;
  j["newName"] = new_name;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

void FileHandler::pace_fast() {
  const auto now = incoming::ConnClock::now();
  timer_ = PacedInterval(kReadJobPace, now, now);
}

void FileHandler::pace_idle() {
  const auto now = incoming::ConnClock::now();
  timer_ = PacedInterval(kFileTimerIdle, now + kFileTimerIdle, now);
}

asio::awaitable<bool> FileHandler::refuse_one_way(const message::FileAction& action) {
  if (common::get_builtin_option("one-way-file-transfer") != "Y") co_return false;
  const auto refused = changing_action_id(action);
  if (!refused) co_return false;
  co_await port_.send(error_answer(*refused, kOneWayTip, 0));
  co_return true;
}

asio::awaitable<bool> FileHandler::on_file_action(message::FileAction action) {
  using C = message::FileAction::UnionCase;
  const auto kind = action.union_case();
  const bool print_job = kind == C::kSend && action.send().file_type == base::fs::JobType::Printer;
  if (!state_.file_transfer && !print_job) co_return true;
  if (co_await refuse_one_way(action)) co_return true;

  switch (kind) {
    case C::kReadDir: read_dir(action.read_dir()); break;
    case C::kReadEmptyDirs: read_empty_dirs(action.read_empty_dirs()); break;
    case C::kSend: co_await send_files(action.mut_send(), print_job); break;
    case C::kReceive: receive_files(action.receive()); break;
    case C::kCreate: create_dir(action.create()); break;
    case C::kRemoveDir: remove_dir(action.remove_dir()); break;
    case C::kRemoveFile: remove_file(action.remove_file()); break;
    case C::kRename: rename(action.rename()); break;
    case C::kAllFiles: co_await all_files(action.all_files()); break;
    case C::kCancel: cancel(action.cancel().id); break;
    case C::kSendConfirm: send_confirm(action.send_confirm()); break;
    case C::kNone: break;
  }
  co_return true;
}

void FileHandler::read_dir(const message::ReadDir& r) { request_read_dir(port_.to_cm(), r.path, r.include_hidden); }

void FileHandler::read_empty_dirs(const message::ReadEmptyDirs& r) {
  request_read_empty_dirs(port_.to_cm(), r.path, r.include_hidden);
}

asio::awaitable<void> FileHandler::send_files(message::FileTransferSendRequest& r, bool print_job) {
  const bool overwrite = overwrite_detection_for(port_.login_request());
  if (print_job) {
    // Printing a document the peer sends is not available on this side.
    WLOG_WARN("print job {} refused: printing is not supported", r.id);
    co_await port_.send(error_answer(r.id, "Printing is not supported", 0));
  } else if (downloads_via_manager()) {
    // Known before the request leaves, so none of the manager's answers is stale.
    state_.cm_read_jobs.insert(r.id);
    send_fs(port_.to_cm(), ipc::FS{ipc::FS::ReadFile{r.path, r.id, r.file_num, r.include_hidden,
                                                     static_cast<int32_t>(port_.id()), overwrite}});
  } else {
    co_await start_download(r.id, r.file_type, std::move(r.path), r.file_num, r.include_hidden, overwrite, true);
  }
}

void FileHandler::receive_files(const message::FileTransferReceiveRequest& r) {
  ipc::FS::NewWrite w;
  w.path = r.path;
  w.id = r.id;
  w.file_num = r.file_num;
  for (const auto& f : r.files) w.files.emplace_back(f.name, f.modified_time);
  w.overwrite_detection = overwrite_detection_for(port_.login_request());
  w.total_size = r.total_size;
  w.conn_id = static_cast<int32_t>(port_.id());
  send_fs(port_.to_cm(), ipc::FS{std::move(w)});
  post_file_audit(kFileAuditUpload, r.path, audit_files(r.files), nlohmann::json::object());
  state_.file_transferred = true;
}

void FileHandler::create_dir(const message::FileDirCreate& r) {
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::CreateDir{r.path, r.id}});
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["connId"] = static_cast<int32_t>(port_.id());
  j["path"] = r.path;
  send_log(port_.to_cm(), "create_dir", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void FileHandler::remove_dir(const message::FileRemoveDir& r) {
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::RemoveDir{r.path, r.id, r.recursive}});
  (void)port_.to_cm().push(state_.file_remove_log.on_remove_dir(r));
}

void FileHandler::remove_file(const message::FileRemoveFile& r) {
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::RemoveFile{r.path, r.id, r.file_num}});
  (void)port_.to_cm().push(state_.file_remove_log.on_remove_file(r));
}

void FileHandler::rename(const message::FileRename& r) {
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::Rename{r.id, r.path, r.new_name}});
  send_log(port_.to_cm(), "rename", rename_log_json(port_.id(), r.path, r.new_name));
}

asio::awaitable<void> FileHandler::all_files(const message::ReadAllFiles& r) {
  const uint64_t limit = base::fs::max_files_limit();
  if (downloads_via_manager()) {
    send_fs(port_.to_cm(),
            ipc::FS{ipc::FS::ReadAllFiles{r.path, r.id, r.include_hidden, static_cast<int32_t>(port_.id())}});
    co_return;
  }
  auto job = base::fs::TransferJob::new_read(r.id, base::fs::JobType::Generic, r.path, base::fs::JobPath{r.path}, 0,
                                             r.include_hidden, false, false, static_cast<size_t>(limit));
  if (!job) {
    WLOG_ERROR("Failed to get recursive files for {}", r.path);
    co_await port_.send(error_answer(r.id, job.error().message, 0));
    co_return;
  }
  if (auto ok = base::fs::check_max_files(job->files.size(), limit); !ok) {
    co_await port_.send(error_answer(r.id, ok.error().message, 0));
    co_return;
  }
  message::FileDirectory dir;
  dir.id = r.id;
  dir.path = r.path;
  dir.entries = std::move(job->files);
  co_await port_.send(dir_answer(std::move(dir)));
}

void FileHandler::cancel(int32_t job_id) {
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::CancelWrite{job_id}});
  state_.cm_read_jobs.erase(job_id);
  send_fs(port_.to_cm(), ipc::FS{ipc::FS::CancelRead{job_id, static_cast<int32_t>(port_.id())}});
  if (auto job = base::fs::remove_job(job_id, state_.read_jobs)) {
    send_log(port_.to_cm(), "transfer", base::fs::job_status_json(*job, false, true, ""));
  }
}

void FileHandler::send_confirm(const message::FileTransferSendConfirmRequest& r) {
  auto local =
      std::find_if(state_.read_jobs.begin(), state_.read_jobs.end(), [&](const auto& j) { return j.id == r.id; });
  if (local != state_.read_jobs.end()) {
    local->confirm(r);
    pace_fast();
  } else if (state_.cm_read_jobs.contains(r.id)) {
    send_fs(port_.to_cm(),
            ipc::FS{ipc::FS::SendConfirmForRead{r.id, r.file_num, r.has_skip() && r.skip(),
                                                r.has_offset_blk() ? r.offset_blk() : 0u,
                                                static_cast<int32_t>(port_.id())}});
  } else {
    const auto bytes = r.write_to_bytes();
    send_fs(port_.to_cm(), ipc::FS{ipc::FS::SendConfirm{ipc::Bytes(bytes.begin(), bytes.end())}});
  }
}

asio::awaitable<bool> FileHandler::on_file_response(message::FileResponse response) {
  using C = message::FileResponse::UnionCase;
  auto& to_cm = port_.to_cm();
  switch (response.union_case()) {
    case C::kBlock: {
      const auto& b = response.block();
      ipc::FS::WriteBlock w;
      w.id = b.id;
      w.file_num = b.file_num;
      w.data.assign(b.data.data(), b.data.data() + b.data.size());
      w.compressed = b.compressed;
      send_fs(to_cm, ipc::FS{std::move(w)});
      break;
    }
    case C::kError: {
      const auto& e = response.error();
      send_fs(to_cm, ipc::FS{ipc::FS::WriteError{e.id, e.file_num, e.error}});
      break;
    }
    case C::kDone: {
      const auto& d = response.done();
      send_fs(to_cm, ipc::FS{ipc::FS::WriteDone{d.id, d.file_num}});
      break;
    }
    case C::kDigest: {
      const auto& d = response.digest();
      send_fs(to_cm, ipc::FS{ipc::FS::CheckDigest{d.id, d.file_num, d.file_size, d.last_modified, true, d.is_resume}});
      break;
    }
    default: break;  // listings are answers this side never asked for
  }
  co_return true;
}

bool FileHandler::is_cm_file_result(const ipc::Data& data) {
  return std::holds_alternative<D::ReadJobInitResult>(data.value) ||
         std::holds_alternative<D::FileBlockFromCM>(data.value) ||
         std::holds_alternative<D::FileReadDone>(data.value) || std::holds_alternative<D::FileReadError>(data.value) ||
         std::holds_alternative<D::FileDigestFromCM>(data.value) ||
         std::holds_alternative<D::AllFilesResult>(data.value);
}

asio::awaitable<void> FileHandler::on_cm_file_result(ipc::Data data) {
  if (auto* r = std::get_if<D::ReadJobInitResult>(&data.value)) {
    if (!state_.cm_read_jobs.contains(r->id)) {
      WLOG_WARN("Received ReadJobInitResult for unknown or stale job id={}, ignoring", r->id);
      co_return;
    }
    if (auto* err = std::get_if<1>(&r->result.value)) {
      state_.cm_read_jobs.erase(r->id);
      co_await port_.send(error_answer(r->id, *err, r->file_num));
      co_return;
    }
    auto dir = decode_directory(std::get<0>(r->result.value));
    if (!dir) {
      WLOG_ERROR("Failed to parse FileDirectory: {}", dir.error().message);
      // The job cannot go on without its file list: the peer hears of it instead of waiting.
      state_.cm_read_jobs.erase(r->id);
      co_await port_.send(error_answer(r->id, dir.error().message, r->file_num));
      co_return;
    }
    const std::string path = dir->path;
    auto files = audit_files(dir->entries);
    co_await port_.send(dir_answer(std::move(*dir)));
    post_file_audit(kFileAuditDownload, path, std::move(files), nlohmann::json::object());
    state_.file_transferred = true;
  } else if (auto* b = std::get_if<D::FileBlockFromCM>(&data.value)) {
    if (!state_.cm_read_jobs.contains(b->id)) {
      WLOG_DEBUG("Dropping file block for cancelled/unknown job id={}, file_num={}", b->id, b->file_num);
      co_return;
    }
    message::FileResponse r;
    auto& block = r.mut_block();
    block.id = b->id;
    block.file_num = b->file_num;
    block.data = base::wire::Bytes(b->data.data(), b->data.size());
    block.compressed = b->compressed;
    co_await port_.send(file_response(std::move(r)));
  } else if (auto* d = std::get_if<D::FileReadDone>(&data.value)) {
    if (!state_.cm_read_jobs.erase(d->id)) {
      WLOG_DEBUG("Dropping FileReadDone for cancelled/unknown job id={}, file_num={}", d->id, d->file_num);
      co_return;
    }
    message::FileResponse r;
    auto& done = r.mut_done();
    done.id = d->id;
    done.file_num = d->file_num;
    co_await port_.send(file_response(std::move(r)));
  } else if (auto* e = std::get_if<D::FileReadError>(&data.value)) {
    if (!state_.cm_read_jobs.erase(e->id)) {
      WLOG_DEBUG("Dropping FileReadError for cancelled/unknown job id={}, file_num={}", e->id, e->file_num);
      co_return;
    }
    co_await port_.send(error_answer(e->id, e->err, e->file_num));
  } else if (auto* g = std::get_if<D::FileDigestFromCM>(&data.value)) {
    if (!state_.cm_read_jobs.contains(g->id)) {
      WLOG_DEBUG("Dropping digest for cancelled/unknown job id={}, file_num={}", g->id, g->file_num);
      co_return;
    }
    message::FileResponse r;
    auto& digest = r.mut_digest();
    digest.id = g->id;
    digest.file_num = g->file_num;
    digest.last_modified = g->last_modified;
    digest.file_size = g->file_size;
    digest.is_resume = g->is_resume;
    co_await port_.send(file_response(std::move(r)));
  } else if (auto* a = std::get_if<D::AllFilesResult>(&data.value)) {
    if (auto* err = std::get_if<1>(&a->result.value)) {
      co_await port_.send(error_answer(a->id, *err, 0));
      co_return;
    }
    auto dir = decode_directory(std::get<0>(a->result.value));
    if (!dir) {
      WLOG_ERROR("Failed to parse FileDirectory: {}", dir.error().message);
      co_await port_.send(error_answer(a->id, dir.error().message, 0));
      co_return;
    }
    co_await port_.send(dir_answer(std::move(*dir)));
  }
}

asio::awaitable<void> FileHandler::start_download(int32_t job_id, base::fs::JobType type, std::string path,
                                                  int32_t file_num, bool include_hidden, bool overwrite_detection,
                                                  bool check_limit) {
  const uint64_t limit = check_limit ? base::fs::max_files_limit() : std::numeric_limits<uint64_t>::max();
  auto job = base::fs::TransferJob::new_read(job_id, type, path, base::fs::JobPath{path}, file_num, include_hidden,
                                             false, overwrite_detection, static_cast<size_t>(limit));
  if (!job) {
    co_await port_.send(error_answer(job_id, job.error().message, 0));
    co_return;
  }
  if (check_limit) {
    if (auto ok = base::fs::check_max_files(job->files.size(), limit); !ok) {
      co_await port_.send(error_answer(job_id, ok.error().message, 0));
      co_return;
    }
  }
  message::FileDirectory dir;
  dir.id = job_id;
  dir.path = job->remote;
  dir.entries = job->files;
  co_await port_.send(dir_answer(std::move(dir)));

  job->is_remote = true;
  job->conn_id = static_cast<int32_t>(port_.id());
  const bool printer = job->type == base::fs::JobType::Printer;
  auto files = audit_files(job->files);
  state_.read_jobs.push_back(std::move(*job));
  pace_fast();

  if (printer) {
    for (auto& f : files) f.first = kRemotePrint;
    path = kRemotePrint;
  }
  post_file_audit(kFileAuditDownload, path, std::move(files), nlohmann::json::object());
}

void FileHandler::post_file_audit(int type, const std::string& path, std::vector<AuditFile> files,
                                  nlohmann::json info) {
  if (state_.file_audit_url.empty()) return;
  FileAuditFacts facts;
  facts.device_id = Config::get_id();
  facts.uuid_base64 = wyq_common::base64_encode(wyq_common::get_uuid());
  if (const auto& login = port_.login_request()) {
    facts.peer_id = login->my_id;
    facts.peer_name = login->my_name;
  }
  facts.ip = port_.peer_ip();
  facts.conn_id = port_.id();
  auto record = file_audit_record(state_.file_audit_url, facts, type, path, std::move(files), std::move(info),
                                  ipc::format_uuid(ipc::new_uuid_v4()));
  if (!record) return;
  post_audit_task(state_.file_audit_url, std::move(*record));
}

asio::awaitable<bool> FileHandler::on_tick() {
  if (state_.read_jobs.empty()) {
    pace_idle();
    co_return true;
  }
  send_log(port_.to_cm(), "transfer", base::fs::serialize_jobs(state_.read_jobs));
  auto done =
      co_await base::fs::handle_read_jobs(state_.read_jobs, port_.peer_stream(), read_job_pool().get_executor());
  if (!done) {
    co_await port_.close(done.error().message, false);
    co_return false;
  }
  if (!done->empty()) send_log(port_.to_cm(), "transfer", std::move(*done));
  // Jobs that all wait for the peer would only spin the loop; a confirmation or a
  // new job brings the fast pace back.
  if (!base::fs::read_jobs_can_progress(state_.read_jobs)) pace_idle();
  co_return true;
}

void FileHandler::report_removals(incoming::ConnClock::time_point now) {
  using namespace std::chrono_literals;
  auto& log = state_.file_remove_log;
  if (now - log.since < 1s || (log.removed_files.empty() && log.removed_dirs.empty())) return;
  auto report = [&](std::vector<FileRemoveEntry>& entries, bool dir) {
    for (const auto& e : entries) {
      ipc::Data data;
      data.value = ipc::Data::FileTransferLog{{"remove", file_remove_json(e, log.conn_id, dir)}};
      (void)port_.to_cm().push(std::move(data));
    }
    entries.clear();
  };
  report(log.removed_files, false);
  report(log.removed_dirs, true);
}

}  // namespace server

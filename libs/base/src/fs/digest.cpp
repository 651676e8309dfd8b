#include "base/fs/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/file_names.h"
#include "base/fs/names.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "wyq_common/version.h"

namespace base::fs {
namespace {

using message::FileTransferDigest;
using message::FileTransferSendConfirmRequest;
using wyq_common::make_error;
using wyq_common::Result;

// A real side file holds a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxDigestRecord = 4096;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool absent_error(int e) { return e == ENOENT || e == ENOTDIR; }

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxDigestRecord) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<uint64_t> unsigned_value(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

// A non-empty staging file that belongs to the announced sender file: its length.
std::optional<uint64_t> resumable_length(const std::string& target, const FileTransferDigest& announced) {
  auto staging = stat_of(staging_path(target));
  auto side = stat_of(digest_side_path(target));
  if (!staging || !side || !S_ISREG(staging->st_mode)) return std::nullopt;
  auto text = read_small_file(digest_side_path(target));
  if (!text) return std::nullopt;
  auto record = parse_digest_record(*text);
  if (!record || record->size != announced.file_size || record->modified != announced.last_modified)
    return std::nullopt;
  if (staging->st_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(staging->st_size);
}

message::FileResponse error_response(int32_t id, std::string text, int32_t file_num) {
  message::FileTransferError error;
  error.id = id;
  error.error = std::move(text);
  error.file_num = file_num;
  message::FileResponse r;
  r.set_error(std::move(error));
  return r;
}

}  // namespace

std::optional<FileDigest> parse_digest_record(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Count the top-level members, so that a repeated one is refused instead of overwritten.
  int sizes = 0;
  int times = 0;
  auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "size") ++sizes;
      if (k == "modified") ++times;
    }
    return true;
  };
  auto j = nlohmann::json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  std::optional<uint64_t> size;
  std::optional<uint64_t> modified;
  if (j.is_object()) {
    if (sizes != 1 || times != 1) return std::nullopt;
    size = unsigned_value(j["size"]);
    modified = unsigned_value(j["modified"]);
  } else if (j.is_array() && j.size() == 2) {
    size = unsigned_value(j[0]);
    modified = unsigned_value(j[1]);
  }
  if (!size || !modified) return std::nullopt;
  return FileDigest{*size, *modified};
}

std::string staging_path(const std::string& target) { return target + ".download"; }
std::string digest_side_path(const std::string& target) { return target + ".digest"; }

bool peer_detects_overwrite(std::string_view peer_version) {
  return wyq_common::version_to_number(peer_version) >= wyq_common::version_to_number("1.1.10");
}

bool peer_resumes_downloads(std::string_view peer_version) {
  return wyq_common::version_to_number(peer_version) >= wyq_common::version_to_number("1.4.2");
}

Result<FileTransferDigest> announce_digest(const std::string& path, int32_t id, int32_t file_num,
                                           bool job_is_resume) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error(errno));
  FileTransferDigest d;
  d.id = id;
  d.file_num = file_num;
  d.last_modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  d.file_size = static_cast<uint64_t>(st.st_size);
  d.is_resume = job_is_resume;
  return d;
}

Result<std::optional<FileTransferDigest>> check_target(const std::string& target,
                                                       const FileTransferDigest& announced,
                                                       bool look_for_staging) {
  FileTransferDigest local;
  local.id = announced.id;
  local.file_num = announced.file_num;
  if (look_for_staging) {
    if (auto held = resumable_length(target, announced)) {
      local.last_modified = announced.last_modified;
      local.file_size = announced.file_size;
      local.transferred_size = *held;
      local.is_identical = true;
      return local;
    }
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    int e = errno;
    if (absent_error(e)) return std::nullopt;
    return make_error(fmt::format("cannot read the status of {}: {}", quoted_path(target), os_error(e)));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const struct timespec& t = st.st_mtim;
  if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000) return make_error("invalid timestamp");
  if (t.tv_sec < 0) return make_error(fmt::format("modification time of {} lies before 1970", quoted_path(target)));
  local.last_modified = static_cast<uint64_t>(t.tv_sec);
  local.file_size = static_cast<uint64_t>(st.st_size);
  // A time with a fraction of a second was not set by a transfer, so it never matches.
  local.is_identical = local.file_size == announced.file_size && local.last_modified == announced.last_modified &&
                       t.tv_nsec == 0;
  return local;
}

UploadDigestReply answer_upload_digest(const std::string& target, const FileTransferDigest& digest) {
  auto local = check_target(target, digest, digest.is_resume);
  if (!local) return error_response(digest.id, local.error().message, digest.file_num);
  if (!*local) {
    message::FileAction action;
    action.set_send_confirm(confirm_from(digest.id, digest.file_num, 0));
    return action;
  }
  FileTransferDigest answer = std::move(**local);
  answer.is_upload = true;
  message::FileResponse r;
  r.set_digest(std::move(answer));
  return r;
}

FileTransferSendConfirmRequest confirm_from(int32_t id, int32_t file_num, uint32_t offset) {
  FileTransferSendConfirmRequest c;
  c.id = id;
  c.file_num = file_num;
  c.set_offset_blk(offset);
  return c;
}

FileTransferSendConfirmRequest confirm_skip(int32_t id, int32_t file_num) {
  FileTransferSendConfirmRequest c;
  c.id = id;
  c.file_num = file_num;
  c.set_skip(true);
  return c;
}

DigestDecision decide_on_digest(const FileTransferDigest& digest, bool job_is_resume, OverwriteStrategy strategy) {
  // The offset field is 32 bits wide: a larger partial copy cannot be resumed, and cutting
  // its length would make the sender continue at a wrong place.
  if (digest.is_identical && job_is_resume && digest.transferred_size != 0 &&
      digest.transferred_size <= std::numeric_limits<uint32_t>::max())
    return confirm_from(digest.id, digest.file_num, static_cast<uint32_t>(digest.transferred_size));
  switch (strategy) {
    case OverwriteStrategy::Skip: return confirm_skip(digest.id, digest.file_num);
    case OverwriteStrategy::Overwrite: return confirm_from(digest.id, digest.file_num, 0);
    case OverwriteStrategy::Ask: break;
  }
  return AskUser{digest.id, digest.file_num, digest.is_upload};
}

Result<DigestDecision> decide_on_announcement(const std::string& target, const FileTransferDigest& announced,
                                              std::string_view peer_version, bool job_is_resume,
                                              OverwriteStrategy strategy) {
  auto local = check_target(target, announced, peer_resumes_downloads(peer_version) && job_is_resume);
  if (!local) return std::unexpected(local.error());
  if (!*local) return DigestDecision{confirm_from(announced.id, announced.file_num, 0)};
  return decide_on_digest(**local, job_is_resume, strategy);
}

Result<void> accept_remote_listing(message::FileDirectory& dir, std::string_view peer_platform) {
  bool windows = peer_platform == "Windows";
  if (windows)
    for (auto& e : dir.entries) std::replace(e.name.begin(), e.name.end(), '\\', '/');
  if (dir.id >= 1) {
    auto checked = check_file_list(dir.entries);
    if (!checked)
      return make_error(
          fmt::format("Rejected unsafe file list from remote peer for job {}: {}", dir.id, checked.error().message));
    return {};
  }
  return validate_listing_entries(dir.entries, windows);
}

}  // namespace base::fs

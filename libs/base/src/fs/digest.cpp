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

std::optional<uint64_t> unsigned_value(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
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

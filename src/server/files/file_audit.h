#pragma once

// The file-audit record of one download or upload, posted to the management API.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/registries.h"

namespace server {

inline constexpr size_t kFileAuditKeptFiles = 10;
inline constexpr int kFileAuditDownload = 0;  // files sent to the peer
inline constexpr int kFileAuditUpload = 1;    // files received from the peer

// Who the record is about.
struct FileAuditFacts {
  std::string device_id;
  std::string uuid_base64;
  std::string peer_id;
  std::string peer_name;
  std::string ip;
  ConnId conn_id = 0;
};

using AuditFile = std::pair<std::string, uint64_t>;  // name, size

// The record (members in name order), or nothing when file audit is off (an
// empty address). The ten largest files are kept, largest first, ties in their
// given order; "num" counts them all.
std::optional<nlohmann::json> file_audit_record(const std::string& url, const FileAuditFacts& facts, int type,
                                                const std::string& path, std::vector<AuditFile> files,
                                                nlohmann::json info, const std::string& nonce);

}  // namespace server

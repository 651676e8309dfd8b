#include "server/files/file_audit.h"

#include <algorithm>

#include "text/utf8.h"

namespace server {

std::optional<nlohmann::json> file_audit_record(const std::string& url, const FileAuditFacts& facts, int type,
                                                const std::string& path, std::vector<AuditFile> files,
                                                nlohmann::json info, const std::string& nonce) {
  if (url.empty()) return std::nullopt;
  const size_t num = files.size();
  std::stable_sort(files.begin(), files.end(), [](const AuditFile& a, const AuditFile& b) { return a.second > b.second; });
  if (files.size() > kFileAuditKeptFiles) files.resize(kFileAuditKeptFiles);
  const bool is_file = files.size() == 1 && files.front().first.empty();

  if (!info.is_object()) info = nlohmann::json::object();
  info["ip"] = facts.ip;
  info["name"] = text::utf8_lossy(facts.peer_name);
  info["num"] = num;
  auto kept = nlohmann::json::array();
  for (const auto& [name, size] : files) kept.push_back(nlohmann::json::array({text::utf8_lossy(name), size}));
  info["files"] = std::move(kept);

  nlohmann::json record = nlohmann::json::object();
  record["id"] = facts.device_id;
  record["uuid"] = facts.uuid_base64;
  record["peer_id"] = text::utf8_lossy(facts.peer_id);
  record["conn_id"] = facts.conn_id;
  record["type"] = type;
  record["path"] = text::utf8_lossy(path);
  record["is_file"] = is_file;
  record["info"] = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  record["nonce"] = nonce;
  return record;
}

}  // namespace server

// Switching sides: the code stores, the answer check and the viewer's questions.

#include "ipc/switch_sides.h"

#include <sodium.h>

#include "base/session/login.h"
#include "ipc/connection.h"
#include "ipc/server.h"
#include "wyq_common/log.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

// Whole seconds; an entry stamped ahead of now stays.
template <typename Map, typename Stamp>
void purge(Map& entries, SwitchSidesClock::time_point now, Stamp stamp) {
  std::erase_if(entries, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - stamp(e.second)) >= kSwitchSidesLifetime;
  });
}

}  // namespace

std::optional<SwitchSidesCode> switch_code_from(std::span<const uint8_t> bytes) {
  if (bytes.size() != std::tuple_size_v<SwitchSidesCode>) return std::nullopt;
  SwitchSidesCode code{};
  std::copy(bytes.begin(), bytes.end(), code.begin());
  return code;
}

void SwitchSidesCodes::insert(std::string peer_id, const SwitchSidesCode& code, SwitchSidesClock::time_point now) {
  std::lock_guard lock(mu_);
  purge(entries_, now, [](const Entry& e) { return e.created; });
  entries_.insert_or_assign(std::move(peer_id), Entry{now, code});
}

std::optional<SwitchSidesCode> SwitchSidesCodes::take(const std::string& peer_id, SwitchSidesClock::time_point now) {
  std::lock_guard lock(mu_);
  purge(entries_, now, [](const Entry& e) { return e.created; });
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  auto code = it->second.code;
  entries_.erase(it);
  return code;
}

bool SwitchSidesRequests::accept(const std::string& peer_id, const SwitchSidesCode& code,
                                 SwitchSidesClock::time_point now) {
  return with_entries(now, [&](std::map<std::string, Entry>& entries) {
    auto it = entries.find(peer_id);
    if (it != entries.end() && it->second.code == code) return false;
    entries.insert_or_assign(peer_id, Entry{now, code, false});
    return true;
  });
}

bool SwitchSidesRequests::check(const std::string& peer_id, const SwitchSidesCode& code, SwitchSidesUuidMode mode,
                                SwitchSidesClock::time_point now) {
  return with_entries(now, [&](std::map<std::string, Entry>& entries) {
    auto it = entries.find(peer_id);
    if (it == entries.end() || it->second.used || it->second.code != code) return false;
    if (mode == SwitchSidesUuidMode::Consume) it->second.used = true;
    return true;
  });
}

void SwitchSidesRequests::purge(Clock::time_point now) {
  ipc::purge(entries_, now, [](const Entry& e) { return e.received; });
}

SwitchSidesCodes& SWITCH_SIDES_CODES() {
  static SwitchSidesCodes store;
  return store;
}

SwitchSidesRequests& SWITCH_SIDES_REQUESTS() {
  static SwitchSidesRequests store;
  return store;
}

void new_switch_sides_uuid(std::string peer_id, const SwitchSidesCode& code) {
  SWITCH_SIDES_CODES().insert(std::move(peer_id), code, SwitchSidesClock::now());
}

std::optional<SwitchSidesCode> take_switch_sides_uuid(const std::string& peer_id) {
  return SWITCH_SIDES_CODES().take(peer_id, SwitchSidesClock::now());
}

bool accept_switch_sides_request(const std::string& peer_id, const SwitchSidesCode& code) {
  return SWITCH_SIDES_REQUESTS().accept(peer_id, code, SwitchSidesClock::now());
}

wyq_common::Result<bool> check_switch_sides_uuid(std::string_view code_text, const std::string& peer_id,
                                                 SwitchSidesUuidMode mode) {
  const auto code = parse_uuid(code_text);
  if (!code) return wyq_common::make_error("invalid switch sides code: not a UUID");
  return SWITCH_SIDES_REQUESTS().check(peer_id, *code, mode, SwitchSidesClock::now());
}

SwitchSidesVerdict check_switch_sides_response(const message::SwitchSidesResponse& response, std::string_view peer_id,
                                               const std::optional<SwitchSidesCode>& held_code) {
  WLOG_INFO("switch sides response from {}, code pending: {}", peer_id, held_code.has_value());
  // The code logs a peer in without a password: compare in constant time.
  if (!held_code || response.uuid.size() != held_code->size() ||
      sodium_memcmp(response.uuid.data(), held_code->data(), held_code->size()) != 0) {
    return SwitchSidesVerdict::Drop;
  }
  if (base::session::session_kind(response.lr.get()) != base::session::SessionKind::RemoteDesktop) {
    WLOG_WARN("Rejected switch sides response for non-remote-desktop session; closing connection");
    return SwitchSidesVerdict::RejectKind;
  }
  return SwitchSidesVerdict::Accept;
}

asio::awaitable<wyq_common::Result<std::optional<SwitchSidesCode>>> request_switch_sides_code(std::string peer_id,
                                                                                              uint64_t timeout_ms) {
  auto conn = co_await connect(timeout_ms, "");
  if (!conn) co_return std::unexpected(conn.error());
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const Data request{Data::SwitchSidesRequest{std::move(peer_id)}};
  if (!co_await conn->send(request)) co_return std::nullopt;
  auto reply = co_await conn->next_timeout(timeout_ms);
  if (!reply || !*reply) co_return std::nullopt;
  const auto* code = std::get_if<Data::SwitchSidesRequest>(&(*reply)->value);
  if (!code) co_return std::nullopt;
  co_return parse_uuid(code->value);
}

asio::awaitable<bool> confirm_switch_sides_uuid(std::string peer_id, std::string uuid, SwitchSidesUuidMode mode,
                                                uint64_t timeout_ms) {
  auto conn = co_await connect(timeout_ms, "");
  if (!conn) co_return false;
  const Data question{Data::SwitchSidesUuid{uuid, peer_id, mode, std::nullopt}};
  auto sent = co_await conn->send(question);
  if (!sent) co_return false;
  auto answer = co_await conn->next_timeout(timeout_ms);
  if (!answer || !*answer) co_return false;
  const auto* su = std::get_if<Data::SwitchSidesUuid>(&(**answer).value);
  co_return su && su->uuid == uuid && su->peer_id == peer_id && su->mode == mode && su->result == true;
}

}  // namespace ipc

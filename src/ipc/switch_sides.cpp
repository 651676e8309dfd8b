// The switch-sides code stores.

#include "ipc/switch_sides.h"

#include "ipc/server.h"

namespace ipc {

namespace {

// Whole seconds; an entry stamped ahead of now stays.
template <typename Map, typename Stamp>
void purge(Map& entries, SwitchSidesClock::time_point now, Stamp stamp) {
  std::erase_if(entries, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - stamp(e.second)) >= kSwitchSidesLifetime;
  });
}

}  // namespace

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

}  // namespace ipc

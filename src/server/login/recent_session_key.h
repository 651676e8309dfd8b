#pragma once

// A hash of the recent-session key, and the one store operation that the
// session removal guard needs.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "server/login/recent_sessions.h"

namespace server {

struct RecentSessionKeyHash {
  size_t operator()(const RecentSessionKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.id);
    h ^= std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(k.session_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Runs under the store's lock for the whole call: false when `key` has no entry;
// otherwise true, and the entry is removed when `remove_now()` (called with the
// lock held) answers true.
using RecentSessionRemoveIf =
    std::function<bool(const RecentSessionKey& key, const std::function<bool()>& remove_now)>;

}  // namespace server

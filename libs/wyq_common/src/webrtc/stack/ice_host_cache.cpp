#include "ice_host_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace wyq_common::webrtc::stack {

namespace {

std::optional<std::string> resolve_ice_host_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);
  return std::string(ip);
}

}  // namespace

IceHostCache& IceHostCache::process() {
  // Never destroyed: a peer connection may be set up while the process exits.
  static auto* cache = new IceHostCache(resolve_ice_host_ipv4);
  return *cache;
}

std::optional<std::string> IceHostCache::address_of(const std::string& host) {
  // The lookup runs under the lock: offers that come together wait for one lookup.
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (auto it = entries_.find(host); it != entries_.end() && now < it->second.until) return it->second.address;
  if (entries_.size() >= kMaxNames) std::erase_if(entries_, [&](const auto& e) { return now >= e.second.until; });
  auto address = resolve_(host);
  if (entries_.size() < kMaxNames) {
    entries_[host] = Entry{address, now + (address ? Clock::duration(kKeep) : Clock::duration(kKeepFailure))};
  }
  return address;
}

}  // namespace wyq_common::webrtc::stack

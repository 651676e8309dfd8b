// The table of incoming connections that have not logged in yet.

#include "incoming/unauthenticated.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace incoming {

bool EvictionSignal::evict() {
  // Of several evictors racing on one entry only the first notifies.
  if (evicted_.exchange(true)) return false;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (wake_) {
      wake = wake_;
    } else {
      pending_ = true;
    }
  }
  // Outside the lock: the waker may post, or even call set_waker itself.
  if (wake) wake();
  return true;
}

void EvictionSignal::set_waker(std::function<void()> wake) {
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    if (wake_ && (pending_ || evicted_.load())) {
      pending_ = false;
      now = wake_;
    }
  }
  if (now) now();
}

UnauthenticatedConns& UNAUTHENTICATED_CONNS() {
  static UnauthenticatedConns table;
  return table;
}

UnauthenticatedConnGuard::UnauthenticatedConnGuard(ConnId id, std::shared_ptr<EvictionSignal> signal)
    : id_(id), signal_(std::move(signal)) {}

UnauthenticatedConnGuard::UnauthenticatedConnGuard(UnauthenticatedConnGuard&& other) noexcept
    : id_(other.id_), signal_(std::move(other.signal_)) {
  other.signal_.reset();
}

UnauthenticatedConnGuard& UnauthenticatedConnGuard::operator=(UnauthenticatedConnGuard&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    signal_ = std::move(other.signal_);
    other.signal_.reset();
  }
  return *this;
}

UnauthenticatedConnGuard::~UnauthenticatedConnGuard() { release(); }

void UnauthenticatedConnGuard::release() {
  if (!signal_) return;
  remove_conn_entries(id_);
  signal_.reset();
}

asio::ip::address limit_key(const asio::ip::address& ip) {
  if (!ip.is_v6() || ip.to_v6().is_v4_mapped()) return ip;
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

wyq_common::Result<UnauthenticatedConnGuard> admit_unauthenticated(ConnId id, const asio::ip::address& ip) {
  auto& table = UNAUTHENTICATED_CONNS();
  const auto key = limit_key(ip);
  const auto now = ConnClock::now();
  std::shared_ptr<EvictionSignal> victim;
  std::optional<UnauthenticatedConnGuard> admitted;
  {
    std::lock_guard lock(table.mu);
    if (auto held = table.held_off.find(key); held != table.held_off.end() && now < held->second.until) {
      return wyq_common::make_error(
          fmt::format("unauthenticated connections from {} are held off after an eviction", ip.to_string()));
    }
    const auto from_key = std::count_if(table.entries.begin(), table.entries.end(),
                                        [&](const UnauthenticatedConn& e) { return e.ip == key; });
    if (static_cast<size_t>(from_key) < MAX_UNAUTHENTICATED_PER_IP) {
      if (table.entries.size() < MAX_UNAUTHENTICATED_CONNS) {
        auto signal = std::make_shared<EvictionSignal>();
        table.entries.push_back(UnauthenticatedConn{id, key, signal});
        return UnauthenticatedConnGuard(id, std::move(signal));
      }
      // A stream that has sent nothing goes before a handshake under way.
      auto it = std::find_if(table.entries.begin(), table.entries.end(),
                             [](const UnauthenticatedConn& e) { return !e.eviction->progressed(); });
      if (it == table.entries.end()) it = table.entries.begin();
      if (!it->eviction->evicted()) {
        victim = it->eviction;
        const auto victim_ip = it->ip;
        // The newcomer takes the evicted entry's place at once: a place freed for
        // a later arrival goes to whoever reconnects fastest, which is the flood.
        table.entries.erase(it);
        auto signal = std::make_shared<EvictionSignal>();
        table.entries.push_back(UnauthenticatedConn{id, key, signal});
        // The evicted address waits before its next stream, longer each time it is
        // evicted again soon after.
        auto& hold = table.held_off[victim_ip];
        const bool again = hold.until + kEvictionHoldOffMost > now && hold.last.count() > 0;
        hold.last = again ? std::min<ConnClock::duration>(hold.last * 2, kEvictionHoldOffMost) : kEvictionHoldOffFirst;
        hold.until = now + hold.last;
        if (table.held_off.size() > 4 * MAX_UNAUTHENTICATED_CONNS) {
          std::erase_if(table.held_off, [&](const auto& h) { return h.second.until + kEvictionHoldOffMost < now; });
        }
        admitted = UnauthenticatedConnGuard(id, std::move(signal));
      }
    }
  }
  // Signalled outside the table's lock: the evicted connection's waker may remove
  // its entry at once.
  if (victim) victim->evict();
  if (admitted) return std::move(*admitted);
  return wyq_common::make_error(fmt::format("too many unauthenticated connections from {}", ip.to_string()));
}

void remove_conn_entries(ConnId id) {
  auto& table = UNAUTHENTICATED_CONNS();
  std::vector<UnauthenticatedConn> removed;
  std::lock_guard lock(table.mu);
  auto keep = std::stable_partition(table.entries.begin(), table.entries.end(),
                                    [&](const UnauthenticatedConn& e) { return e.conn_id != id; });
  std::move(keep, table.entries.end(), std::back_inserter(removed));
  table.entries.erase(keep, table.entries.end());
}

size_t unauthenticated_count(const asio::ip::address& ip) {
  auto& table = UNAUTHENTICATED_CONNS();
  std::lock_guard lock(table.mu);
  return static_cast<size_t>(
      std::count_if(table.entries.begin(), table.entries.end(),
                    [key = limit_key(ip)](const UnauthenticatedConn& e) { return e.ip == key; }));
}

size_t unauthenticated_total() {
  auto& table = UNAUTHENTICATED_CONNS();
  std::lock_guard lock(table.mu);
  return table.entries.size();
}

}  // namespace incoming

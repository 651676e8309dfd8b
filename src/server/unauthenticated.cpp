// The table of incoming connections that have not logged in yet.

#include "server/unauthenticated.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace server {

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

wyq_common::Result<UnauthenticatedConnGuard> admit_unauthenticated(ConnId id, const asio::ip::address& ip) {
  auto& table = UNAUTHENTICATED_CONNS();
  std::shared_ptr<EvictionSignal> oldest;
  {
    std::lock_guard lock(table.mu);
    const auto from_ip =
        std::count_if(table.entries.begin(), table.entries.end(), [&](const UnauthenticatedConn& e) { return e.ip == ip; });
    if (static_cast<size_t>(from_ip) < MAX_UNAUTHENTICATED_PER_IP) {
      if (table.entries.size() < MAX_UNAUTHENTICATED_CONNS) {
        auto signal = std::make_shared<EvictionSignal>();
        table.entries.push_back(UnauthenticatedConn{id, ip, signal});
        return UnauthenticatedConnGuard(id, std::move(signal));
      }
      oldest = table.entries.front().eviction;
    }
  }
  // Signalled outside the table's lock: the evicted connection's waker may remove
  // its entry at once.
  if (oldest) oldest->evict();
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
      std::count_if(table.entries.begin(), table.entries.end(), [&](const UnauthenticatedConn& e) { return e.ip == ip; }));
}

size_t unauthenticated_total() {
  auto& table = UNAUTHENTICATED_CONNS();
  std::lock_guard lock(table.mu);
  return table.entries.size();
}

}  // namespace server

#pragma once

// The process-wide table of incoming connections that have not logged in yet, and
// its limits: 16 from one address, 64 in all. When the table is full the oldest
// entry is told to give up, which frees its place for a later arrival.

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/queues.h"
#include "wyq_common/error.h"

namespace server {

inline constexpr size_t MAX_UNAUTHENTICATED_PER_IP = 16;
inline constexpr size_t MAX_UNAUTHENTICATED_CONNS = 64;

// Shared by the table entry and the connection's guard. A notification given while
// nobody waits is kept for the next wait; only the first evictor notifies.
class EvictionSignal {
 public:
  bool evicted() const { return evicted_.load(); }
  // Sets the flag; true (and the waiter is woken) only when it was clear before.
  bool evict();
  // Called (on the evicting thread) when the signal is notified; also at once when
  // the flag is already set. One waiter at a time; an empty function removes it.
  void set_waker(std::function<void()> wake);

 private:
  std::atomic<bool> evicted_{false};
  std::mutex mu_;
  std::function<void()> wake_;
  bool pending_ = false;
};

struct UnauthenticatedConn {
  ConnId conn_id = 0;
  asio::ip::address ip;
  std::shared_ptr<EvictionSignal> eviction;
};

struct UnauthenticatedConns {
  std::mutex mu;
  std::vector<UnauthenticatedConn> entries;  // oldest first
};
UnauthenticatedConns& UNAUTHENTICATED_CONNS();

// Keeps the connection's entry; releasing it removes every entry of its id.
class UnauthenticatedConnGuard {
 public:
  UnauthenticatedConnGuard() = default;
  UnauthenticatedConnGuard(ConnId id, std::shared_ptr<EvictionSignal> signal);
  UnauthenticatedConnGuard(UnauthenticatedConnGuard&& other) noexcept;
  UnauthenticatedConnGuard& operator=(UnauthenticatedConnGuard&& other) noexcept;
  ~UnauthenticatedConnGuard();

  ConnId conn_id() const { return id_; }
  // Never null for an admitted connection.
  const std::shared_ptr<EvictionSignal>& eviction() const { return signal_; }
  void release();

 private:
  ConnId id_ = 0;
  std::shared_ptr<EvictionSignal> signal_;
};

// Admits `ip` (already canonical) under the limits, or refuses it with
// "too many unauthenticated connections from {ip}"; a full table evicts its oldest
// entry once before refusing.
wyq_common::Result<UnauthenticatedConnGuard> admit_unauthenticated(ConnId id, const asio::ip::address& ip);
// Removes every entry of `id`, keeping the order of the others.
void remove_conn_entries(ConnId id);
// Entries from `ip` (tests and diagnostics).
size_t unauthenticated_count(const asio::ip::address& ip);
size_t unauthenticated_total();

}  // namespace server

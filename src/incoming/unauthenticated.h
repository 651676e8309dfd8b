#pragma once

// The process-wide table of incoming connections that have not logged in yet, and
// its limits: 16 from one address (an IPv6 /64 counts as one), 64 in all. When the
// table is full the oldest entry that has sent nothing yet (else the oldest) is
// told to give up and the newcomer takes its place; the address it came from is
// then held off for a while, doubling from 1 s while it keeps being evicted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/ip/address.hpp>

#include "incoming/conn_clock.h"
#include "wyq_common/error.h"

namespace incoming {

// The number of an incoming stream, as the server counts its connections.
using ConnId = int32_t;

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
  // The peer has answered (its handshake is under way): evicted only when no
  // silent entry is left.
  void mark_progress() { progressed_ = true; }
  bool progressed() const { return progressed_.load(); }

 private:
  std::atomic<bool> evicted_{false};
  std::atomic<bool> progressed_{false};
  std::mutex mu_;
  std::function<void()> wake_;
  bool pending_ = false;
};

struct UnauthenticatedConn {
  ConnId conn_id = 0;
  asio::ip::address ip;  // the limit's key: an IPv6 address is cut to its /64
  std::shared_ptr<EvictionSignal> eviction;
};

inline constexpr std::chrono::seconds kEvictionHoldOffFirst{1};
inline constexpr std::chrono::seconds kEvictionHoldOffMost{64};

struct UnauthenticatedConns {
  std::mutex mu;
  std::vector<UnauthenticatedConn> entries;  // oldest first
  struct HoldOff {
    ConnClock::time_point until;
    ConnClock::duration last;
  };
  std::map<asio::ip::address, HoldOff> held_off;  // by limit key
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

// The key an address counts under: itself, an IPv6 address cut to its /64.
asio::ip::address limit_key(const asio::ip::address& ip);

// Admits `ip` (already canonical) under the limits, or refuses it with
// "too many unauthenticated connections from {ip}"; in a full table the newcomer
// takes the place of an entry it evicts (an entry already told to go is not
// evicted twice: the newcomer is refused then). An address held off after an eviction is refused with
// "unauthenticated connections from {ip} are held off after an eviction".
wyq_common::Result<UnauthenticatedConnGuard> admit_unauthenticated(ConnId id, const asio::ip::address& ip);
// Removes every entry of `id`, keeping the order of the others.
void remove_conn_entries(ConnId id);
// Entries from `ip` (tests and diagnostics).
size_t unauthenticated_count(const asio::ip::address& ip);
size_t unauthenticated_total();

}  // namespace incoming

// Name lookups of the STUN and TURN servers, away from the stack's GLib thread.
//
// Threads: each lookup runs on a detached thread of its own, so that a resolver
// that hangs holds no WebRTC thread; the caller waits at most the deadline. The
// answer cache is behind one mutex, taken alone.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/signal.h"
#include "channel/slot.h"
#include "platform/thread.h"
#include "wyq_common/log.h"
#include "wyq_common/webrtc/stack/peer_connection.h"

namespace wyq_common::webrtc::stack {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc::stack";
// A failed lookup is kept for a shorter time than an answer, so a name that failed briefly is soon
// tried again.
constexpr std::chrono::minutes kIceAnswerLife{5};
constexpr std::chrono::seconds kIceFailureLife{30};

std::vector<std::string> getaddrinfo_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

// The mutex guards both the resolver and the answers; an answer with no addresses records a failed
// lookup.
struct IceLookupState {
  std::mutex mu;
  IceHostResolver resolver;
  struct Answer {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> addresses;
  };
  std::map<std::string, Answer> answers;
};
// Allocated on first use and never deleted, so a call made while static destructors run still
// finds it.
IceLookupState& ice_lookup_state() {
  static IceLookupState* s = new IceLookupState();
  return *s;
}

bool is_numeric_ice_host(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The first IPv4 and the first IPv6 address, in that order.
std::vector<std::string> one_ice_address_per_family(const std::vector<std::string>& addresses) {
  // Two IPv4 addresses and one IPv6 address give two entries. A colon marks IPv6, as the text form
  // of IPv4 has none.
  std::vector<std::string> out;
  for (bool want_v6 : {false, true}) {
    for (const auto& a : addresses) {
      if ((a.find(':') != std::string::npos) == want_v6) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

// One pending lookup, shared with its thread, which may outlive the wait.
struct PendingLookup {
  channel::Slot<std::vector<std::string>> addresses;
  // Lookups are waited for one after another, so a thread may notify before its turn comes; the
  // signal has to keep that until the wait.
  channel::Signal done{channel::Signal::Reset::Latched};
};

}  // namespace

void set_ice_host_resolver(IceHostResolver resolver) {
  auto& s = ice_lookup_state();
  std::lock_guard lock(s.mu);
  s.resolver = std::move(resolver);
  // The kept answers came from the previous resolver. An empty resolver brings getaddrinfo back.
  s.answers.clear();
}

std::vector<IceServerAddress> resolve_ice_servers(const std::vector<IceServerAddress>& servers,
                                                  std::chrono::milliseconds deadline) {
  auto& state = ice_lookup_state();
  const auto now = std::chrono::steady_clock::now();
  // One point in time for all the lookups: with 2000 ms, three hanging names hold the caller for
  // about 2000 ms, not 6000.
  const auto until = now + deadline;
  std::map<std::string, std::shared_ptr<PendingLookup>> pending;
  std::map<std::string, std::vector<std::string>> known;
  IceHostResolver resolver;
  {
    std::lock_guard lock(state.mu);
    // Copied under the lock and called outside it, so a slow lookup does not block other callers.
    resolver = state.resolver ? state.resolver : IceHostResolver(getaddrinfo_addresses);
    for (const auto& s : servers) {
      // Servers that share a host name share one lookup.
      if (is_numeric_ice_host(s.host) || known.contains(s.host) || pending.contains(s.host)) continue;
      if (auto it = state.answers.find(s.host); it != state.answers.end()) {
        // At 40 seconds old, an answer with addresses is still used, while an empty one is looked
        // up again.
        const auto life = it->second.addresses.empty() ? std::chrono::steady_clock::duration(kIceFailureLife)
                                                       : std::chrono::steady_clock::duration(kIceAnswerLife);
        if (now - it->second.at < life) {
          known[s.host] = it->second.addresses;
          continue;
        }
      }
      pending[s.host] = std::make_shared<PendingLookup>();
    }
  }
  for (auto& [host, lookup] : pending) {
    // The thread owns copies of the name and the resolver and a share of the lookup, so it can
    // finish after this function has returned.
    auto started = platform::try_spawn_detached_thread([host = host, lookup = lookup, resolver] {
      // The addresses must be set before the signal, because the waiter reads them as soon as it
      // wakes.
      lookup->addresses.set(resolver(host));
      lookup->done.notify();
    });
    // With no thread to signal, the wait below would otherwise run to the deadline.
    if (!started) lookup->done.notify();
  }
  for (auto& [host, lookup] : pending) {
    if (!lookup->done.wait_until(until)) {
      WLOG_WARN("ICE server {} not resolved within {} ms; left out", host, deadline.count());
      // Neither used nor cached: the next call starts a fresh lookup, and a late answer goes away
      // with its PendingLookup.
      continue;
    }
    known[host] = lookup->addresses.get();
    // Taken only to store the answer, not during the wait. Its age counts from here, and empty
    // answers are stored as well.
    std::lock_guard cache(state.mu);
    state.answers[host] = {std::chrono::steady_clock::now(), known[host]};
  }
  std::vector<IceServerAddress> out;
  for (const auto& s : servers) {
    if (is_numeric_ice_host(s.host)) {
      out.push_back(s);
      continue;
    }
    auto it = known.find(s.host);
    // Timed out, and already logged above.
    if (it == known.end()) continue;
    if (it->second.empty()) {
      WLOG_WARN("cannot resolve ICE server {}", s.host);
      continue;
    }
    for (const auto& address : one_ice_address_per_family(it->second)) {
      // The copy keeps the server's other fields. A name with both families yields two entries,
      // IPv4 first, in the place of the original.
      IceServerAddress resolved = s;
      resolved.host = address;
      out.push_back(std::move(resolved));
    }
  }
  return out;
}

}  // namespace wyq_common::webrtc::stack

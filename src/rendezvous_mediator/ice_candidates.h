#pragma once

// ICE candidates of the controlled side's WebRTC sessions. The peer's candidates
// come in through the registration loops and are routed by session key to the
// session's queue; candidates that come before their session is registered wait
// in a small buffer. The own candidates go to the rendezvous server over a TCP
// connection of their own.
//
// Locks: the registry's lock is a leaf except for the pushes into the session
// queues it makes while held (the queue's lock, then its consumer's wake-up).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "channel/loop_waker.h"
#include "channel/mailbox.h"
#include "rendezvous.wyq.h"
#include "rendezvous_mediator/mediator.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/error.h"
#include "wyq_common/stream/stream.h"

namespace rendezvous_mediator {

inline constexpr size_t REMOTE_CANDIDATE_QUEUE = 64;
// Candidates of a session key not (yet) registered: kept a while, so that a peer
// that trickles before the answer is registered is not cut off.
inline constexpr size_t EARLY_CANDIDATES_PER_KEY = 16;
inline constexpr size_t EARLY_CANDIDATE_KEYS = 64;
inline constexpr std::chrono::seconds EARLY_CANDIDATE_LIFETIME{10};
inline constexpr uint32_t ICE_SEND_ATTEMPTS = 2;

using CandidateQueue = channel::MailboxReceiver<std::string>;
using CandidateSender = channel::MailboxSender<std::string>;

// The bounded queue of remote candidate texts of one answered session.
struct RemoteCandidateQueue {
  CandidateQueue rx{REMOTE_CANDIDATE_QUEUE, "WebRTC remote candidate"};
  CandidateSender tx = rx.sender();
};

// Waits for the items of a mailbox on the caller's executor.
class QueueReader {
 public:
  // Runs on the executor of the coroutine that awaits next(), which must run one
  // handler at a time (a strand, or a loop of one thread): the waker's wake-up is
  // posted there and must not run beside the wait it ends.
  QueueReader(CandidateQueue queue, const asio::any_io_executor& ex);
  ~QueueReader();
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;
  // The next item; nothing once the queue is drained and every sender is gone.
  asio::awaitable<std::optional<std::string>> next();

 private:
  CandidateQueue queue_;
  std::shared_ptr<channel::LoopWaker<asio::steady_timer>> waker_;
};

// The remote candidate queues of the answered sessions, by session key.
class PendingIceSessions {
 public:
  enum class Routed { Queued, Refused, Buffered, Unknown };

  // Registers the session, replacing (and so closing) the queue of an earlier one
  // with the same key; candidates that came early for the key are queued. The token
  // names this entry for remove().
  uint64_t insert(const std::string& key, CandidateSender queue, Clock::time_point now = Clock::now());
  // Removes the entry only while it is still the one `token` names.
  bool remove(const std::string& key, uint64_t token);
  // Offers the candidate to the session's queue without waiting. Refused: the queue
  // is full or closed. Unknown: no session and no room among the early candidates.
  Routed route(const std::string& key, std::string candidate, Clock::time_point now = Clock::now());

  bool contains(const std::string& key) const;
  size_t early_keys(Clock::time_point now = Clock::now());
  size_t early_candidates(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    uint64_t token;
    CandidateSender queue;
  };
  struct Early {
    Clock::time_point first;
    std::vector<std::string> candidates;
  };
  void forget_stale_locked(Clock::time_point now);

  mutable std::mutex mu_;
  uint64_t next_token_ = 0;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, Early> early_;
};
PendingIceSessions& PENDING_ICE_SESSIONS();

// The registration loops' hand-off of an IceCandidate: routed, drops logged
// (throttled). Never waits.
void route_ice_candidate(const rendezvous::IceCandidate& candidate);
// What route_ice_candidate would log for `routed`, or nothing (routed or throttled).
std::optional<std::string> route_drop_text_at(PendingIceSessions::Routed routed, const std::string& key,
                                              Clock::time_point now);

// ---- the own candidates, to the rendezvous server ----

// The next local candidate; nothing at the end of gathering.
using NextCandidate = std::function<asio::awaitable<std::optional<std::string>>()>;

// How the sender reaches the server; tests replace parts.
struct IceSenderIo {
  std::function<asio::awaitable<wyq_common::Result<wyq_common::Stream>>(std::string host, uint64_t timeout_ms)> connect;
  // True once the connection is secured.
  std::function<asio::awaitable<wyq_common::Result<bool>>(wyq_common::Stream&, std::string key)> secure;
  std::function<asio::awaitable<std::string>()> server_key;
  uint64_t connect_timeout_ms = wyq_common::config::CONNECT_TIMEOUT_MS;
};
IceSenderIo default_ice_sender_io();

// Sends each local candidate as IceCandidate{session_key, socket_addr} over one
// connection (key-exchanged unless "allow-websocket" is "Y"), reconnecting after a
// send error; a candidate gets at most two attempts and none after a failed connect.
asio::awaitable<void> send_ice_candidates(std::string session_key, std::string server, NextCandidate candidates,
                                          std::vector<uint8_t> socket_addr, IceSenderIo io = default_ice_sender_io());

// ---- the peer's candidates, to the local endpoint ----

using AddRemoteCandidate = std::function<asio::awaitable<wyq_common::Result<void>>(std::string)>;

// Adds each queued remote candidate until the queue closes, on a strand of the
// caller's executor; failures are counted and logged at most once a minute.
asio::awaitable<void> apply_remote_ice_candidates(AddRemoteCandidate add, CandidateQueue queue);
// The failure line for one more failure with `error`, or nothing while throttled.
std::optional<std::string> remote_candidate_failure_text_at(const std::string& error, Clock::time_point now);

}  // namespace rendezvous_mediator

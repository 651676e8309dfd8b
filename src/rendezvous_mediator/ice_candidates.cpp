// ICE candidates of the answered WebRTC sessions: the registry the registration
// loops route the peer's candidates through, the sender of the own candidates and
// the applier of the peer's.

#include "rendezvous_mediator/ice_candidates.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/rendezvous/secure_tcp.h"
#include "rendezvous_mediator/requests.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyq_common/socket_client/socket_client.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::Result;
using wyq_common::config::Config;

struct IceThrottles {
  wyq_common::LogThrottle refused{std::chrono::seconds(60)};
  wyq_common::LogThrottle unknown{std::chrono::seconds(60)};
  wyq_common::LogThrottle apply{std::chrono::seconds(60)};
};
IceThrottles& ICE_THROTTLES() {
  static IceThrottles t;
  return t;
}

rendezvous::RendezvousMessage candidate_message(const std::string& session_key, const std::vector<uint8_t>& addr,
                                                std::string candidate) {
  rendezvous::RendezvousMessage msg;
  auto& ice = msg.mut_ice_candidate();
  ice.socket_addr = base::wire::Bytes(std::span<const uint8_t>(addr));
  ice.session_key = session_key;
  ice.candidate = std::move(candidate);
  return msg;
}

// A new connection to the server, secured unless "allow-websocket" is "Y";
// nothing (logged) when either step fails.
asio::awaitable<std::optional<wyq_common::Stream>> open_candidate_stream(const IceSenderIo& io,
                                                                         const std::string& server,
                                                                         const std::string& key) {
  auto stream = co_await io.connect(server, io.connect_timeout_ms);
  if (!stream) {
    WLOG_WARN("failed to connect for WebRTC ICE candidate: {}", stream.error().message);
    co_return std::nullopt;
  }
  if (Config::get_option("allow-websocket") == "Y") co_return std::move(*stream);
  auto secured = co_await io.secure(*stream, key);
  if (auto failure = key_exchange_failure(secured)) {
    WLOG_WARN("failed to secure the WebRTC ICE candidate connection: {}", *failure);
    co_return std::nullopt;
  }
  co_return std::move(*stream);
}

}  // namespace

// ---- queue reader ----

QueueReader::QueueReader(CandidateQueue queue, const asio::any_io_executor& ex)
    : queue_(std::move(queue)), waker_(std::make_shared<channel::LoopWaker<asio::steady_timer>>(ex)) {
  const auto wake = [w = std::weak_ptr(waker_)] {
    if (auto s = w.lock()) s->wake();
  };
  queue_.set_on_push(wake);
  queue_.set_on_closed(wake);
}

QueueReader::~QueueReader() {
  queue_.set_on_push(nullptr);
  queue_.set_on_closed(nullptr);
  waker_->close();
}

asio::awaitable<std::optional<std::string>> QueueReader::next() {
  for (;;) {
    if (auto item = queue_.try_pop()) co_return item;
    if (queue_.closed()) co_return std::nullopt;
    co_await waker_->wait();
  }
}

// ---- registry ----

void PendingIceSessions::forget_stale_locked(Clock::time_point now) {
  std::erase_if(early_, [&](const auto& kv) { return now - kv.second.first >= EARLY_CANDIDATE_LIFETIME; });
}

uint64_t PendingIceSessions::insert(const std::string& key, CandidateSender queue, Clock::time_point now) {
  std::optional<Entry> replaced;
  uint64_t token = 0;
  {
    std::lock_guard lock(mu_);
    forget_stale_locked(now);
    token = ++next_token_;
    if (auto early = early_.find(key); early != early_.end()) {
      for (auto& c : early->second.candidates) (void)queue.push(std::move(c));
      early_.erase(early);
    }
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = Entry{token, std::move(queue)};
    } else {
      sessions_.emplace(key, Entry{token, std::move(queue)});
    }
  }
  // Dropped outside the lock: the last sender gone closes that session's queue.
  replaced.reset();
  return token;
}

bool PendingIceSessions::remove(const std::string& key, uint64_t token) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.token != token) return false;
    removed.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  return true;
}

PendingIceSessions::Routed PendingIceSessions::route(const std::string& key, std::string candidate,
                                                     Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    return it->second.queue.push(std::move(candidate)) ? Routed::Queued : Routed::Refused;
  }
  forget_stale_locked(now);
  auto early = early_.find(key);
  if (early == early_.end()) {
    if (early_.size() >= EARLY_CANDIDATE_KEYS) return Routed::Unknown;
    early = early_.emplace(key, Early{now, {}}).first;
  }
  if (early->second.candidates.size() >= EARLY_CANDIDATES_PER_KEY) return Routed::Unknown;
  early->second.candidates.push_back(std::move(candidate));
  return Routed::Buffered;
}

bool PendingIceSessions::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(key);
}

size_t PendingIceSessions::early_keys(Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget_stale_locked(now);
  return early_.size();
}

size_t PendingIceSessions::early_candidates(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget_stale_locked(now);
  auto it = early_.find(key);
  return it == early_.end() ? 0 : it->second.candidates.size();
}

PendingIceSessions& PENDING_ICE_SESSIONS() {
  // Never destroyed: answerers on the WebRTC threads, which run until the
  // process ends, remove their entries during exit.
  static PendingIceSessions& registry = *new PendingIceSessions;
  return registry;
}

std::optional<std::string> route_drop_text_at(PendingIceSessions::Routed routed, const std::string& key,
                                              Clock::time_point now) {
  using R = PendingIceSessions::Routed;
  if (routed != R::Refused && routed != R::Unknown) return std::nullopt;
  auto& throttle = routed == R::Refused ? ICE_THROTTLES().refused : ICE_THROTTLES().unknown;
  auto [allowed, count] = throttle.should_log_at(now);
  if (!allowed) return std::nullopt;
  if (routed == R::Refused) return fmt::format("dropped {} ICE candidate(s): queue full or closed", count);
  return fmt::format("dropped {} ICE candidate(s) for unknown WebRTC session key, last: {}", count, key);
}

void route_ice_candidate(const rendezvous::IceCandidate& candidate) {
  const auto now = Clock::now();
  const auto routed = PENDING_ICE_SESSIONS().route(candidate.session_key, candidate.candidate, now);
  if (auto text = route_drop_text_at(routed, candidate.session_key, now)) WLOG_DEBUG("{}", *text);
}

// ---- sender ----

IceSenderIo default_ice_sender_io() {
  IceSenderIo io;
  io.connect = [](std::string host, uint64_t timeout_ms) -> asio::awaitable<Result<wyq_common::Stream>> {
    co_return co_await wyq_common::socket_client::connect_tcp(host, timeout_ms);
  };
  io.secure = [](wyq_common::Stream& stream, std::string key) -> asio::awaitable<Result<bool>> {
    co_return co_await common::secure_tcp_key_exchange(stream, key, true);
  };
  io.server_key = []() -> asio::awaitable<std::string> { co_return co_await common::get_rendezvous_key(true); };
  return io;
}

asio::awaitable<void> send_ice_candidates(std::string session_key, std::string server, NextCandidate candidates,
                                          std::vector<uint8_t> socket_addr, IceSenderIo io) {
  const std::string key = co_await io.server_key();
  std::optional<wyq_common::Stream> stream;
  while (auto candidate = co_await candidates()) {
    const auto msg = candidate_message(session_key, socket_addr, std::move(*candidate));
    for (uint32_t attempt = 0; attempt < ICE_SEND_ATTEMPTS; ++attempt) {
      if (!stream) {
        stream = co_await open_candidate_stream(io, server, key);
        if (!stream) break;  // a failed connect is not retried for this candidate
      }
      auto sent = co_await stream->send(msg);
      if (sent) break;
      WLOG_DEBUG("WebRTC ICE candidate send failed, reconnecting: {}", sent.error().message);
      stream.reset();
    }
  }
}

// ---- applier ----

std::optional<std::string> remote_candidate_failure_text_at(const std::string& error, Clock::time_point now) {
  auto [allowed, count] = ICE_THROTTLES().apply.should_log_at(now);
  if (!allowed) return std::nullopt;
  return fmt::format("failed to add {} remote WebRTC ICE candidate(s), last: {}", count, error);
}

namespace {

asio::awaitable<void> apply_in_turn(AddRemoteCandidate add, CandidateQueue queue) {
  QueueReader reader(std::move(queue), co_await asio::this_coro::executor);
  while (auto candidate = co_await reader.next()) {
    auto added = co_await add(std::move(*candidate));
    if (added) continue;
    if (auto text = remote_candidate_failure_text_at(added.error().message, Clock::now())) WLOG_WARN("{}", *text);
  }
}

}  // namespace

asio::awaitable<void> apply_remote_ice_candidates(AddRemoteCandidate add, CandidateQueue queue) {
  // The reader's wake-up is posted to the executor it waits on. On the server's
  // runtime of several threads it could run while the wait was being armed: that
  // wake-up was lost, every later one with it, and the session's candidates after
  // the first stayed queued. On a strand the two take turns.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, apply_in_turn(std::move(add), std::move(queue)), asio::use_awaitable);
}

}  // namespace rendezvous_mediator

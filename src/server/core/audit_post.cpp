// Audit records to the management API.

#include "server/core/audit_post.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "channel/run_to_completion.h"
#include "common/api/api_request.h"
#include "common/servers/servers.h"
#include "platform/thread.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

// The first `n` Unicode scalar values; a body that is not UTF-8 is cut after repair.
std::string first_chars(std::string_view s, size_t n) { return std::string(text::utf8_first_chars(text::utf8_lossy(s), n)); }

struct Outcome {
  std::optional<std::string> body;  // set on success
  std::string error;
  bool retryable = false;
};

Outcome classify(const wyq_common::Result<common::HttpAnswer>& r) {
  if (!r) return {std::nullopt, r.error().message, true};
  const auto& [status, body] = *r;
  if (status >= 200 && status <= 299) {
    if (text::trim_unicode_space(body).empty()) return {body, {}, false};
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return {std::nullopt, "server error: " + first_chars(it->get_ref<const std::string&>(), kAuditErrorChars),
                true};
      }
    }
    return {std::nullopt, "unexpected response body: " + first_chars(body, kAuditErrorChars), true};
  }
  const bool retryable = status == 408 || status == 429 || status >= 500;
  return {std::nullopt, fmt::format("status {}: {}", status, first_chars(body, kAuditErrorChars)), retryable};
}

std::chrono::steady_clock::duration since(const AuditPostClock& clock, std::chrono::steady_clock::time_point start) {
  auto d = clock.now() - start;
  return d < d.zero() ? d.zero() : d;  // a clock that went back counts as no time
}

asio::awaitable<void> timer_sleep(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

AuditPostClock complete(AuditPostClock c) {
  if (!c.now) c.now = [] { return std::chrono::steady_clock::now(); };
  if (!c.sleep) c.sleep = timer_sleep;
  return c;
}

}  // namespace

std::string audit_url(std::string_view api_server, std::string_view custom_rendezvous_server, std::string_view typ) {
  // The API address comes with one trailing "/" already removed.
  const auto api = common::get_api_server(api_server, custom_rendezvous_server);
  if (api.empty() || common::is_public_api_host(api)) return {};
  return fmt::format("{}/api/audit/{}", api, typ);
}

std::chrono::seconds audit_backoff(int failed_attempt) {
  return std::chrono::seconds(failed_attempt <= 1 ? 10 : 30);
}

asio::awaitable<wyq_common::Result<std::string>> post_audit_with_retry(std::string url, nlohmann::json value,
                                                                      AuditPostClock clock) {
  clock = complete(std::move(clock));
  const std::string body = value.dump();
  const auto start = clock.now();
  for (int attempt = 1;; ++attempt) {
    // The client sends the JSON content type itself.
    auto outcome = classify(co_await common::post_request_with_status(url, body, ""));
    if (outcome.body) co_return std::move(*outcome.body);
    const auto elapsed = since(clock, start);
    if (outcome.retryable && attempt < kAuditAttempts && elapsed < kAuditDeadline) {
      WLOG_WARN("Audit post failed (attempt {}/{}): {}", attempt, kAuditAttempts, outcome.error);
      co_await clock.sleep(audit_backoff(attempt));
      if (since(clock, start) >= kAuditDeadline) {
        WLOG_ERROR("Audit post dropped (attempt {}/{}, deadline passed during backoff): {}", attempt, kAuditAttempts,
                   outcome.error);
        co_return wyq_common::make_error(std::move(outcome.error));
      }
      continue;
    }
    const double secs = std::chrono::duration<double>(elapsed).count();
    WLOG_ERROR("Audit post dropped (attempt {}/{}, {:.3f}s elapsed): {}", attempt, kAuditAttempts, secs,
               outcome.error);
    co_return wyq_common::make_error(std::move(outcome.error));
  }
}

wyq_common::Result<std::string> post_audit_with_retry_blocking(std::string url, nlohmann::json value,
                                                               AuditPostClock clock) {
  auto out = channel::run_to_completion(post_audit_with_retry(std::move(url), std::move(value), std::move(clock)));
  if (!out) return wyq_common::make_error("the audit post ended unexpectedly");
  return std::move(*out);
}

void post_seq_loop(channel::MailboxReceiver<std::pair<std::string, nlohmann::json>> queue, AuditPostClock clock) {
  while (auto record = queue.pop_blocking()) {
    auto posted = post_audit_with_retry_blocking(std::move(record->first), std::move(record->second), clock);
    if (!posted) WLOG_DEBUG("{}", posted.error().message);
  }
  WLOG_DEBUG("post_seq_loop exited");
}

namespace {

struct QueuedAudit {
  std::string url;
  nlohmann::json value;
  AuditPostClock clock;
  int32_t conn_id = 0;
};

// Records wait in two lanes: those of connections that logged in go first and are
// never dropped for the others, whose lane alone fills up under a flood of
// handshakes. A connection's records keep their order: when it logs in, what it
// left in the other lane moves ahead with it.
class AuditLanes {
 public:
  explicit AuditLanes(size_t per_lane) : per_lane_(per_lane) {}

  // False when the record's lane is full.
  bool push(QueuedAudit record, ConnAuditLane lane) {
    std::lock_guard lock(mu_);
    if (lane == ConnAuditLane::LoggedIn) {
      auto it = std::stable_partition(pre_login_.begin(), pre_login_.end(),
                                      [&](const QueuedAudit& r) { return r.conn_id != record.conn_id; });
      for (auto moved = it; moved != pre_login_.end(); ++moved) logged_in_.push_back(std::move(*moved));
      pre_login_.erase(it, pre_login_.end());
    }
    auto& queue = lane == ConnAuditLane::LoggedIn ? logged_in_ : pre_login_;
    if (queue.size() >= per_lane_) return false;
    queue.push_back(std::move(record));
    return true;
  }
  std::optional<QueuedAudit> take() {
    std::lock_guard lock(mu_);
    for (auto* queue : {&logged_in_, &pre_login_}) {
      if (queue->empty()) continue;
      QueuedAudit r = std::move(queue->front());
      queue->pop_front();
      return r;
    }
    return std::nullopt;
  }

 private:
  const size_t per_lane_;
  std::mutex mu_;
  std::deque<QueuedAudit> logged_in_;
  std::deque<QueuedAudit> pre_login_;
};

class AuditPoster {
 public:
  // `what` names the records in the warning ("" or "connection "); a warning goes
  // out for the first drop and then for every `warn_every`th.
  AuditPoster(const char* what, size_t in_flight, size_t queued, size_t warn_every)
      : what_(what),
        queued_(queued),
        warn_every_(warn_every),
        work_(asio::make_work_guard(io_)),
        lanes_(queued),
        wake_(io_, in_flight) {
    for (size_t i = 0; i < in_flight; ++i) asio::co_spawn(io_, worker(), asio::detached);
    platform::spawn_detached_thread([this] { io_.run(); });
  }

  bool push(QueuedAudit record, ConnAuditLane lane) {
    {
      std::lock_guard lock(mu_);
      ++unfinished_;
    }
    if (lanes_.push(std::move(record), lane)) {
      (void)wake_.try_send(std::error_code{}, true);
      return true;
    }
    auto& dropped = lane == ConnAuditLane::LoggedIn ? dropped_logged_in_ : dropped_;
    const size_t n = ++dropped;
    if ((n - 1) % warn_every_ == 0) {
      WLOG_WARN("Audit post dropped: {} {}records{} are already waiting ({} dropped so far)", queued_, what_,
                lane == ConnAuditLane::LoggedIn && what_[0] ? " of logged-in connections" : "", n);
    }
    finished();
    return false;
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return unfinished_ == 0; });
  }

  size_t dropped() const { return dropped_ + dropped_logged_in_; }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    if (--unfinished_ == 0) idle_.notify_all();
  }

  asio::awaitable<void> worker() {
    for (;;) {
      auto record = lanes_.take();
      if (!record) {
        auto [ec, woken] = co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)woken;
        continue;
      }
      try {
        auto r =
            co_await post_audit_with_retry(std::move(record->url), std::move(record->value), std::move(record->clock));
        if (!r) WLOG_DEBUG("{}", r.error().message);
      } catch (const std::exception& e) {
        WLOG_DEBUG("the audit post ended unexpectedly: {}", e.what());
      }
      finished();
    }
  }

  const char* what_;
  size_t queued_;
  size_t warn_every_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  AuditLanes lanes_;
  // Tells an idle worker that a record waits.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> wake_;
  std::mutex mu_;
  // Not a channel::Signal: it waits for a count of unfinished posts to reach zero.
  std::condition_variable idle_;
  size_t unfinished_ = 0;  // queued or being posted
  std::atomic<size_t> dropped_{0};
  std::atomic<size_t> dropped_logged_in_{0};
};

AuditPoster& audit_poster() {
  // Never destroyed: posts may still be under way while the process exits.
  static auto* poster = new AuditPoster("", kAuditPostsInFlight, kAuditPostsQueued, 1);
  return *poster;
}

// One post at a time, so that the records of a connection keep their order. A
// handshake flood drops thousands: their warning is counted, not repeated.
AuditPoster& conn_audit_poster() {
  static auto* poster = new AuditPoster("connection ", 1, kConnAuditPostsQueued, kAuditDropsPerWarning);
  return *poster;
}

}  // namespace

namespace {

// The alarms posted in the last minute: by address and type, and all of them.
struct AlarmPosts {
  std::mutex mu;
  std::map<std::pair<std::string, uint8_t>, std::chrono::steady_clock::time_point> last;
  std::deque<std::chrono::steady_clock::time_point> recent;
};

AlarmPosts& alarm_posts() {
  static auto* posts = new AlarmPosts();
  return *posts;
}

}  // namespace

void forget_alarm_posts() {
  auto& posts = alarm_posts();
  std::lock_guard lock(posts.mu);
  posts.last.clear();
  posts.recent.clear();
}

bool alarm_post_due(const std::string& address, uint8_t typ, std::chrono::steady_clock::time_point now) {
  auto& posts = alarm_posts();
  auto* last = &posts.last;
  auto* recent = &posts.recent;
  constexpr auto kMinute = std::chrono::minutes(1);
  std::lock_guard lock(posts.mu);
  while (!recent->empty() && now - recent->front() >= kMinute) recent->pop_front();
  if (last->size() > 4 * kAlarmPostsPerMinute) std::erase_if(*last, [&](const auto& e) { return now - e.second >= kMinute; });
  auto key = std::make_pair(address, typ);
  if (auto it = last->find(key); it != last->end() && now - it->second < kMinute) return false;
  if (recent->size() >= kAlarmPostsPerMinute) return false;
  (*last)[std::move(key)] = now;
  recent->push_back(now);
  return true;
}

bool post_audit_task(std::string url, nlohmann::json value, AuditPostClock clock) {
  return audit_poster().push({std::move(url), std::move(value), std::move(clock)}, ConnAuditLane::PreLogin);
}

bool post_conn_audit_task(std::string url, nlohmann::json value, AuditPostClock clock) {
  return post_conn_audit_task(std::move(url), std::move(value), 0, ConnAuditLane::PreLogin, std::move(clock));
}

bool post_conn_audit_task(std::string url, nlohmann::json value, int32_t conn_id, ConnAuditLane lane,
                          AuditPostClock clock) {
  return conn_audit_poster().push({std::move(url), std::move(value), std::move(clock), conn_id}, lane);
}

void wait_audit_posts_idle() {
  audit_poster().wait_idle();
  conn_audit_poster().wait_idle();
}

size_t dropped_audit_posts() { return audit_poster().dropped() + conn_audit_poster().dropped(); }

}  // namespace server

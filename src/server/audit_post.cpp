// Audit records to the management API.

#include "server/audit_post.h"

#include <optional>

#include <fmt/format.h>

#include "common/api/api_request.h"
#include "common/servers.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

// The first `n` Unicode scalar values; a body that is not UTF-8 is cut after repair.
std::string first_chars(std::string_view s, size_t n) {
  std::string text = text::utf8_lossy(s);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return text.substr(0, i);
  }
  return text;
}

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
  asio::io_context io(1);
  std::optional<wyq_common::Result<std::string>> out;
  asio::co_spawn(io, post_audit_with_retry(std::move(url), std::move(value), std::move(clock)),
                 [&](std::exception_ptr e, wyq_common::Result<std::string> r) {
                   if (e) {
                     out = wyq_common::make_error("the audit post ended unexpectedly");
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  if (!out) return wyq_common::make_error("the audit post ended unexpectedly");
  return std::move(*out);
}

void post_seq_loop(MailboxReceiver<std::pair<std::string, nlohmann::json>> queue, AuditPostClock clock) {
  while (auto record = queue.pop_blocking()) {
    auto posted = post_audit_with_retry_blocking(std::move(record->first), std::move(record->second), clock);
    if (!posted) WLOG_DEBUG("{}", posted.error().message);
  }
  WLOG_DEBUG("post_seq_loop exited");
}

void post_audit_task(const asio::any_io_executor& ex, std::string url, nlohmann::json value, AuditPostClock clock) {
  asio::co_spawn(ex, post_audit_with_retry(std::move(url), std::move(value), std::move(clock)),
                 [](std::exception_ptr e, wyq_common::Result<std::string> r) {
                   if (e) {
                     WLOG_DEBUG("the audit post ended unexpectedly");
                   } else if (!r) {
                     WLOG_DEBUG("{}", r.error().message);
                   }
                 });
}

}  // namespace server

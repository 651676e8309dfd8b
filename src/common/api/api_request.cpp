// The direct POST with its TLS trials and the tunnel fall-back of the API requests.

#include "common/api/api_request.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "channel/run_blocking.h"
#include "channel/run_to_completion.h"
#include "channel/slot.h"
#include "common/api/tcp_proxy.h"
#include "common/identity/app.h"
#include "common/servers/servers.h"
#include "platform/thread.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"
#include "wyqs_http/curl_library.h"
#include "wyqs_http/tls_memory.h"

#ifndef PT_PUBLIC_API_DOMAIN
#define PT_PUBLIC_API_DOMAIN "pellamtarnovel.net"
#endif

namespace common {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::common";

namespace http = wyqs_http::http_client;
using wyq_common::config::Config;
using wyq_common::LogThrottle;

constexpr auto kThrottlePeriod = std::chrono::seconds(600);

// The threads of the blocking requests. A thread whose request is done waits for
// the next one and never ends, so that requests every few seconds (the heartbeats
// of a session) reuse one thread instead of starting one each; there are as many
// as requests ever ran at once. No request thread is ever still ending while its
// caller goes on or the process tears OpenSSL down (OpenSSL frees its state for a
// thread at the thread's exit).
class RequestThreads {
 public:
  // The thread counts as free again before the job hands its answer over, so
  // the caller's next request finds it.
  using Job = channel::BlockingJob;

  void run(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      // Each free thread takes one job; a request never waits for another.
      if (jobs_.size() <= free_) {
        ready_.notify_one();
        return;
      }
    }
    auto started = platform::try_spawn_detached_thread([this] { work(); });
    if (started) return;
    // Without a thread a job runs here, on the caller's thread, rather than never.
    WLOG_ERROR("No thread for an HTTP request: {}", started.error().message);
    Job here;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return;
      here = std::move(jobs_.back());
      jobs_.pop_back();
    }
    here()();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    ++free_;
    for (;;) {
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --free_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      auto deliver = job();
      lock.lock();
      ++free_;
      lock.unlock();
      deliver();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  size_t free_ = 0;  // threads waiting for a job or about to
};

RequestThreads& request_threads() {
  // Never destroyed: its threads may outlive every other static.
  static auto* threads = new RequestThreads;
  return *threads;
}

// libcurl blocks; the request runs on a thread of the request threads and the
// caller's coroutine resumes on its executor once it is done.
template <typename T, typename F>
asio::awaitable<T> off_loop(F fn) {
  static_assert(std::is_same_v<T, std::invoke_result_t<F&>>);
  auto start = [](channel::BlockingJob job) { request_threads().run(std::move(job)); };
  co_return co_await channel::run_blocking_with(std::move(start), std::move(fn));
}

struct UrlParts {
  std::string scheme, host, port, path;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  const auto* c = wyqs_http::curl_library::loaded();
  if (c == nullptr) return std::nullopt;
  std::unique_ptr<CURLU, decltype(c->curl_url_cleanup)> u(c->curl_url(), c->curl_url_cleanup);
  std::string owned(text);
  if (c->curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (c->curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string out(v);
    c->curl_free(v);
    return out;
  };
  UrlParts parts;
  auto scheme = get(CURLUPART_SCHEME, 0);
  auto host = get(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  for (auto& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.port = get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  parts.path = get(CURLUPART_PATH, 0).value_or("/");
  return parts;
}

bool is_heartbeat(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->path.ends_with("/api/heartbeat");
}

// Heartbeat failures repeat every few seconds: at most one record per period there.
template <typename... Args>
void warn_for(std::string_view url, LogThrottle& throttle, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (!is_heartbeat(url)) {
    WLOG_WARN("{}", text);
    return;
  }
  auto [allowed, count] = throttle.should_log();
  if (allowed) WLOG_WARN("{}{}", text, LogThrottle::suffix(count));
}

using text::debug_quoted;

std::string render(const wyq_common::Result<HttpAnswer>& r) {
  if (r) return fmt::format("Ok({})", r->first);
  return fmt::format("Err({})", debug_quoted(r.error().message));
}

struct ThreadClientCache {
  std::string key;
  http::ClientHandle client;
};
thread_local ThreadClientCache t_client_cache;

std::string socks_rendering(const std::optional<wyq_common::config::Socks5Server>& socks) {
  if (!socks) return "None";
  return fmt::format("Some({}|{}|{})", socks->proxy, socks->username, socks->password);
}

channel::Slot<TunnelPost>& tunnel_hook() {
  static channel::Slot<TunnelPost> hook;
  return hook;
}

bool raw_tcp_forced() { return get_builtin_option("use-raw-tcp-for-api") == "Y"; }
bool websocket_on() { return Config::get_option("allow-websocket") == "Y"; }

// The shared decision of both entry points: direct, then the tunnel for 5xx or
// failure on the API host.
struct Throttles {
  LogThrottle fallback{kThrottlePeriod};
  LogThrottle also_failed{kThrottlePeriod};
};

// What a checked request adds: the answer's limit, and where it tells its origin.
struct Checked {
  size_t max_answer = 0;
  bool* verified = nullptr;
};

asio::awaitable<wyq_common::Result<HttpAnswer>> direct_post(std::string url, std::string body, std::string header,
                                                            Checked checked);

asio::awaitable<wyq_common::Result<HttpAnswer>> post_with_fallback(const std::string& url, const std::string& body,
                                                                   const std::string& header, Throttles& throttles,
                                                                   bool with_method_in_log, Checked checked = {}) {
  if (raw_tcp_forced() && !websocket_on() && is_api_server_url(url)) co_return co_await tunnel_post(url, body, header);
  auto direct = co_await direct_post(url, body, header, checked);
  if (direct && direct->first < 500) co_return direct;
  if (websocket_on() || !is_api_server_url(url)) co_return direct;
  if (with_method_in_log) {
    warn_for(url, throttles.fallback, "HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback", "POST",
             url_for_log(url), render(direct));
  } else {
    warn_for(url, throttles.fallback, "HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback",
             url_for_log(url), render(direct));
  }
  auto tunnelled = co_await tunnel_post(url, body, header);
  if (checked.verified) *checked.verified = false;
  if (tunnelled) co_return tunnelled;
  warn_for(url, throttles.also_failed, " TCP proxy fallback also failed: {}", tunnelled.error().message);
  co_return direct;
}

}  // namespace

bool& HTTP_CLIENT_CACHE_ENABLED() {
  thread_local bool enabled = false;
  return enabled;
}

namespace {

// Out of line: the caller is a coroutine that may resume on another thread, and the
// thread-locals inlined into it could be read through the old thread's address.
[[gnu::noinline]] http::ClientHandle client_for(TlsType tls, bool accept_invalid) {
  if (!HTTP_CLIENT_CACHE_ENABLED()) return http::create_proxied_client(tls, accept_invalid);
  std::string key =
      fmt::format("{}|{}|{}", wyq_common::tls::to_string(tls), accept_invalid, socks_rendering(Config::get_socks()));
  if (t_client_cache.client && t_client_cache.key == key) return t_client_cache.client;
  http::ClientHandle client = http::create_proxied_client(tls, accept_invalid);
  t_client_cache = {std::move(key), client};
  return client;
}

}  // namespace

std::string tls_key_url(std::string_view url, const std::optional<wyq_common::config::Socks5Server>& socks) {
  if ((url.starts_with("ws://") || url.starts_with("http://")) && socks && socks->proxy.starts_with("https://")) {
    return socks->proxy;
  }
  return std::string(url);
}

asio::awaitable<std::expected<http::Response, http::HttpError>> send_http_post(PostAttempt attempt) {
  const TlsType tls = attempt.tls.value_or(TlsType::Builtin);
  const bool accept_invalid = attempt.accept_invalid.value_or(false);

  http::ClientHandle client = client_for(tls, accept_invalid);

  std::vector<std::string> lines;
  if (!attempt.header.empty()) {
    std::vector<std::string_view> pieces;
    std::string_view rest = attempt.header;
    for (size_t at; (at = rest.find(": ")) != rest.npos; rest.remove_prefix(at + 2)) pieces.push_back(rest.substr(0, at));
    pieces.push_back(rest);
    if (pieces.size() == 2) {
      auto line = http::header_line(pieces[0], pieces[1]);
      if (!line) {
        co_return std::unexpected(http::HttpError{http::HttpError::Kind::Build, "builder error: invalid header"});
      }
      lines.push_back(std::move(*line));
    }
  }
  lines.push_back("Content-Type: application/json");

  // A named job: g++ 12 mishandles lambda temporaries inside co_await expressions.
  auto job = [client, url = attempt.url, lines = std::move(lines), body = attempt.body, max = attempt.max_answer] {
    return client->request("POST", url, lines, body, max);
  };
  auto answer = co_await off_loop<std::expected<http::Response, http::HttpError>>(std::move(job));
  if (answer || answer.error().kind == http::HttpError::Kind::Body ||
      answer.error().kind == http::HttpError::Kind::TooLong) {
    // The TLS exchange worked even when the body then failed.
    wyqs_http::tls_memory::remember(attempt.tls_url, tls, accept_invalid);
    co_return answer;
  }
  const bool probing = !attempt.tls || !attempt.accept_invalid;
  if (!probing || answer.error().kind != http::HttpError::Kind::Send) co_return answer;
  static LogThrottle accept_throttle(kThrottlePeriod);
  static LogThrottle openssl_throttle(kThrottlePeriod);
  PostAttempt next = attempt;
  if (!attempt.accept_invalid) {
    warn_for(attempt.url, accept_throttle, "HTTP request failed: {}, try again, danger accept invalid cert",
             answer.error().message);
    next.accept_invalid = true;
  } else {
    warn_for(attempt.url, openssl_throttle, "HTTP request failed: {}, try again with {}", answer.error().message,
             http::kOpenSslLabel);
    next.tls = TlsType::OpenSsl;
    next.accept_invalid = attempt.starting_accept_invalid;
  }
  co_return co_await send_http_post(std::move(next));
}

asio::awaitable<wyq_common::Result<HttpAnswer>> http_post(std::string url, std::string body, std::string header) {
  co_return co_await direct_post(std::move(url), std::move(body), std::move(header), {});
}

namespace {

asio::awaitable<wyq_common::Result<HttpAnswer>> direct_post(std::string url, std::string body, std::string header,
                                                            Checked checked) {
  PostAttempt attempt;
  attempt.max_answer = checked.max_answer;
  attempt.tls_url = tls_key_url(url, Config::get_socks());
  attempt.tls = wyqs_http::tls_memory::cached_type(attempt.tls_url);
  attempt.accept_invalid = wyqs_http::tls_memory::cached_accept_invalid(attempt.tls_url);
  attempt.starting_accept_invalid = attempt.accept_invalid;
  attempt.url = std::move(url);
  attempt.body = std::move(body);
  attempt.header = std::move(header);
  auto answer = co_await send_http_post(std::move(attempt));
  if (!answer) co_return wyq_common::make_error(std::move(answer.error().message));
  if (checked.verified) *checked.verified = answer->verified_tls;
  co_return HttpAnswer{answer->status, text::utf8_lossy(answer->body)};
}

}  // namespace

void set_tunnel_post(TunnelPost hook) { tunnel_hook().set(std::move(hook)); }

asio::awaitable<wyq_common::Result<HttpAnswer>> tunnel_post(const std::string& url, const std::string& body,
                                                            const std::string& header) {
  TunnelPost hook = tunnel_hook().get();
  if (!hook) co_return co_await tcp_proxy_post(url, body, header);
  co_return co_await hook(url, body, header);
}

asio::awaitable<wyq_common::Result<std::string>> post_request(std::string url, std::string body, std::string header) {
  static Throttles throttles;
  auto r = co_await post_with_fallback(url, body, header, throttles, true);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->second);
}

asio::awaitable<wyq_common::Result<HttpAnswer>> post_request_with_status(std::string url, std::string body,
                                                                         std::string header) {
  static Throttles throttles;
  co_return co_await post_with_fallback(url, body, header, throttles, false);
}

asio::awaitable<wyq_common::Result<CheckedAnswer>> post_request_checked(std::string url, std::string body,
                                                                        size_t max_answer) {
  static Throttles throttles;
  bool verified = false;
  auto r = co_await post_with_fallback(url, body, "", throttles, true, Checked{max_answer, &verified});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return CheckedAnswer{std::move(r->second), verified};
}

wyq_common::Result<CheckedAnswer> post_request_checked_sync(const std::string& url, const std::string& body,
                                                            size_t max_answer) {
  auto out = channel::run_to_completion(post_request_checked(url, body, max_answer));
  if (!out) return wyq_common::make_error("the request ended unexpectedly");
  return std::move(*out);
}

wyq_common::Result<std::string> post_request_sync(const std::string& url, const std::string& body,
                                                  const std::string& header) {
  auto out = channel::run_to_completion(post_request(url, body, header));
  if (!out) return wyq_common::make_error("the request ended unexpectedly");
  return std::move(*out);
}

bool is_public_api_host(std::string_view api_server) {
  auto parts = parse_url(api_server);
  if (!parts) parts = parse_url(fmt::format("http://{}", api_server));
  if (!parts) return false;
  std::string_view host = parts->host;
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view domain = PT_PUBLIC_API_DOMAIN;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool is_api_server_url(std::string_view url) {
  std::string api = get_api_server(wyq_common::config::Config::get_option("api-server"),
                                   wyq_common::config::Config::get_option("custom-rendezvous-server"));
  if (api.empty() || is_public_api_host(api)) return false;
  auto a = parse_url(url);
  auto b = parse_url(api);
  return a && b && a->host == b->host;
}

std::string url_for_log(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return "<invalid-url>";
  std::string out = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) out += ":" + parts->port;
  return out + parts->path;
}

}  // namespace common

#include "updater/fetch.h"

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "common/identity/build_settings.h"
#include "wyq_common/log.h"
#include "wyqs_http/curl_library.h"

namespace updater {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::updater";

using wyq_common::make_error;
using wyq_common::Result;
using Clock = std::chrono::steady_clock;

struct Transfer {
  const FetchLimits* limits = nullptr;
  const BodySink* sink = nullptr;
  Clock::time_point phase_start = Clock::now();
  bool in_body = false;
  bool timed_out = false;
  bool too_big = false;
  long refused_status = 0;
  uint64_t received = 0;
  std::optional<std::string> sink_error;
  CURL* curl = nullptr;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  const auto* c = wyqs_http::curl_library::loaded();
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line != "\r\n" && line != "\n") return size * n;
  long status = 0;
  c->curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    // The error page is not read.
    t->refused_status = status;
    return 0;
  }
  if (status >= 200 && !(status >= 300 && status < 400)) {
    t->in_body = true;
    t->phase_start = Clock::now();
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->in_body) {
    t->in_body = true;
    t->phase_start = Clock::now();
  }
  if (len > t->limits->max_body - t->received) {
    t->too_big = true;
    return 0;
  }
  t->received += len;
  if (auto r = (*t->sink)(std::string_view(data, len)); !r) {
    t->sink_error = r.error().message;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto limit = t->in_body ? t->limits->body_time : t->limits->head_time;
  if (Clock::now() - t->phase_start > limit) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

std::string for_url(CURL* curl, const std::string& fallback) {
  const auto* c = wyqs_http::curl_library::loaded();
  const char* effective = nullptr;
  c->curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  return " for url (" + std::string(effective ? effective : fallback) + ")";
}

std::string size_text(uint64_t bytes) {
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " byte";
}

}  // namespace

Settings settings_for(bool test_keyed, const std::function<const char*(const char*)>& getenv) {
  Settings s{std::string(build_settings::update_feed_url()), std::string(build_settings::update_public_key()), {}};
  if (!test_keyed) return s;
  if (const char* v = getenv("PT_TEST_UPDATE_FEED"); v && *v) s.feed_url = v;
  if (const char* v = getenv("PT_TEST_UPDATE_KEY"); v && *v) s.public_key = v;
  if (const char* v = getenv("PT_TEST_UPDATE_CA"); v && *v) s.ca_file = v;
  return s;
}

Settings build_time_settings() {
  return settings_for(build_settings::test_keyed(), [](const char* name) { return std::getenv(name); });
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

Result<void> fetch(const std::string& url, const Settings& settings, const FetchLimits& limits, const BodySink& sink) {
  auto lib = wyqs_http::curl_library::library();
  if (!lib) return std::unexpected(lib.error());
  const auto* c = *lib;
  std::unique_ptr<CURL, decltype(c->curl_easy_cleanup)> handle(c->curl_easy_init(), c->curl_easy_cleanup);
  if (!handle) return make_error("builder error");
  CURL* curl = handle.get();
  Transfer t;
  t.limits = &limits;
  t.sink = &sink;
  t.curl = curl;
  c->curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  c->curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // Plain http anywhere on the way would let anyone on the path choose the answer.
  c->curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  c->curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c->curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  c->curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  c->curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  c->curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!settings.ca_file.empty()) c->curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  c->curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  c->curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  c->curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  c->curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  c->curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  c->curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c->curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  c->curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = c->curl_easy_perform(curl);
  if (rc == CURLE_OK) return {};
  const std::string where = for_url(curl, url);
  WLOG_DEBUG("update request ended: {}", c->curl_easy_strerror(rc));
  if (t.refused_status != 0) {
    const auto phrase = reason_phrase(t.refused_status);
    return make_error(std::string(t.refused_status < 500 ? "HTTP status client error" : "HTTP status server error") +
                      " (" + std::to_string(t.refused_status) + (phrase.empty() ? "" : " " + std::string(phrase)) +
                      ")" + where);
  }
  if (t.sink_error) return make_error(*t.sink_error);
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return make_error("the body is larger than " + size_text(limits.max_body) + where);
  if (t.timed_out) {
    if (t.in_body) return make_error("error decoding response body");
    return make_error("error sending request" + where + ": timed out");
  }
  // An https address refused as unsupported was a redirect away from https.
  if (rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_UNSUPPORTED_PROTOCOL && url.starts_with("https://")))
    return make_error("error following redirect" + where);
  if (t.in_body) return make_error("request or response body error");
  return make_error("error sending request" + where + ": " + c->curl_easy_strerror(rc));
}

}  // namespace updater

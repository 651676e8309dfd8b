// HTTP clients on libcurl. One client owns a share handle, so the requests made
// through it reuse their connections, DNS answers and TLS sessions.

#include "wyqs_http/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "wyq_common/log.h"
#include "wyq_common/tls/tls_transport.h"
#include "wyqs_http/curl_library.h"
#include "wyqs_http/tls_memory.h"

namespace wyqs_http::http_client {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::wyqs_http::http_client";

// The limit for a whole transfer, connecting included, on clients from build_blocking_client;
// create_client's probes run under it too.
constexpr long kBlockingTimeoutMs = 30000;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The characters an HTTP header name may hold. A space, a colon or a control byte fails, so
// header_line cannot be made to start a second header through the name.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of a URL for log records, or the empty text.
std::string host_of(const std::string& url) {
  std::string host;
  const auto* c = curl_library::loaded();
  if (c == nullptr) return host;
  CURLU* u = c->curl_url();
  // The flag lets a URL parse even when this libcurl does not speak its scheme; for a log record
  // the host is enough.
  if (c->curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (c->curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      c->curl_free(h);
    }
  }
  c->curl_url_cleanup(u);
  return host;
}

// Lets only absolute http and https URLs through. With no flags set, libcurl guesses no scheme, so
// "example.com/x" is refused here, before a transfer is set up.
bool url_is_usable(const std::string& url) {
  const auto* c = curl_library::loaded();
  if (c == nullptr) return false;
  CURLU* u = c->curl_url();
  bool ok = c->curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    // The order counts: when the scheme cannot be read the pointer stays null, and && keeps the
    // string_view from being built on it.
    ok = c->curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    c->curl_free(scheme);
  }
  c->curl_url_cleanup(u);
  return ok;
}

// The built-in back end trusts the system's store as OpenSSL finds it
// (SSL_CERT_FILE / SSL_CERT_DIR honoured), not libcurl's compiled-in bundle.
CURLcode builtin_ctx(CURL*, void* ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ctx));
  return CURLE_OK;
}

// Where collect_body puts the answer. A max of 0 means no limit; too_long tells failure_of that
// the transfer was ended here and not by the network.
struct Collected {
  std::string* body;
  size_t max = 0;
  bool too_long = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  auto* c = static_cast<Collected*>(out);
  // Checked before appending, so the body never grows past max. With max 10 and 8 bytes held, a
  // chunk of 2 fits exactly and a chunk of 3 ends the transfer.
  if (c->max != 0 && c->body->size() + size * count > c->max) {
    c->too_long = true;
    return 0;  // ends the transfer
  }
  c->body->append(data, size * count);
  return size * count;
}

// The progress of one streamed upload. The source is null unless the request came through
// post_from, and given never exceeds the source's size.
struct Feed {
  const BodySource* source;
  uint64_t given = 0;
  bool failed = false;
};

// Hands libcurl the next piece of the body, at most what is left of the announced size. A source
// of 10 bytes and a buffer of 4 give 4, 4, 2 and then 0, which libcurl takes as the end.
size_t feed_body(char* buf, size_t size, size_t count, void* in) {
  auto* f = static_cast<Feed*>(in);
  const uint64_t left = f->source->size - f->given;
  if (left == 0) return 0;
  const size_t n = f->source->read(buf, static_cast<size_t>(std::min<uint64_t>(left, size * count)));
  // The source ran dry before the announced size. Returning 0 would look like a normal end, so the
  // transfer is aborted and failure_of reports the source's own reason.
  if (n == 0) {
    f->failed = true;
    return CURL_READFUNC_ABORT;
  }
  f->given += n;
  return n;
}

// Records that header data has arrived, which failure_of uses to tell a Body error from a Send
// error. It must return the full size: libcurl ends the transfer on any other count.
size_t note_head(char*, size_t size, size_t count, void* seen) {
  *static_cast<bool*>(seen) = true;
  return size * count;
}

// The fallback when the proxy setting cannot be used. The fourth value, library_default, makes
// perform skip set_proxy and set_tls, so libcurl's own defaults hold: certificates are checked and
// proxies from the environment can apply.
ClientHandle default_client(long timeout_ms) {
  return std::make_shared<Client>(Client::Settings{TlsType::Plain, false, std::nullopt, true, timeout_ms});
}

// Settles the settings of a client once. The option and the proxy are read here, so a later change
// reaches only clients built after it. The result is never null.
ClientHandle build(TlsType tls, bool accept_invalid, long timeout_ms) {
  // Plain has no checks to switch off, so accept_invalid is dropped for it; perform relies on that
  // when it fills in verified_tls.
  Client::Settings s{tls, accept_invalid && tls != TlsType::Plain, std::nullopt, false, timeout_ms};
  if (s.accept_invalid && !wyqs_http::tls_memory::insecure_fallback_allowed()) {
    // Only the user's own option may switch certificate checks off.
    WLOG_WARN("Certificate checks stay on: \"allow-insecure-tls-fallback\" is not \"Y\"");
    s.accept_invalid = false;
  }
  if (auto socks = wyq_common::config::Config::get_socks()) {
    auto proxy = proxy_setup_of(*socks);
    if (!proxy) {
      WLOG_INFO("Failed to configure proxy: {}", proxy.error().message);
      return default_client(timeout_ms);
    }
    s.proxy = std::move(*proxy);
  }
  return std::make_shared<Client>(std::move(s));
}

}  // namespace

// ---- proxy and headers ----

wyq_common::Result<ProxySetup> proxy_setup_of(const wyq_common::config::Socks5Server& socks) {
  std::string_view text = socks.proxy;
  std::string scheme = "socks5";
  std::string_view rest = text;
  size_t colon = text.find(':');
  bool has_scheme = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) && colon != text.npos;
  for (size_t i = 1; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    has_scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (has_scheme) {
    scheme = lower(text.substr(0, colon));
    rest = text.substr(colon + 1);
    // "name:port" reads as a scheme without a host.
    if (!rest.starts_with("//")) return wyq_common::make_error("proxy address without host: " + scheme);
    rest.remove_prefix(2);
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return wyq_common::make_error("unsupported proxy scheme: " + scheme);
  }
  // Any path, query or fragment is cut off first, so an '@' or ':' in one of them cannot be
  // mistaken for part of the address.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ProxySetup out;
  // The last '@' splits, so a password may hold one itself: "u:p@ss@host" gives the password
  // "p@ss" and the host "host". A user name without a colon sets no credentials.
  if (auto at = authority.rfind('@'); at != authority.npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (auto c = userinfo.find(':'); c != userinfo.npos) {
      out.auth = std::pair{std::string(userinfo.substr(0, c)), std::string(userinfo.substr(c + 1))};
    }
  }
  std::string_view host = authority, port;
  // An IPv6 address keeps its brackets in host, since its own colons would otherwise be confused
  // with the one before the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == authority.npos) return wyq_common::make_error("bad proxy address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return wyq_common::make_error("bad proxy address");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != authority.npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return wyq_common::make_error("The url parse error: empty host");
  // The default for an address without a port, also used when nothing follows the colon, as in
  // "host:".
  unsigned long port_number = scheme == "socks5" ? 1080 : scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // At most five digits, so std::stoul can neither throw nor overflow; the range check after it
    // catches 65536 to 99999.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
      return wyq_common::make_error("invalid proxy port");
    }
    port_number = std::stoul(std::string(port));
    if (port_number > 65535) return wyq_common::make_error("invalid proxy port");
  }
  // A space or control character in the host would end up inside the URL given to libcurl.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return wyq_common::make_error("bad proxy address");
  }
  out.url = scheme + "://" + (scheme == "socks5" ? std::string(host) : lower(host)) + ":" + std::to_string(port_number);
  // The separate fields win over credentials inside the address, but only when both are filled in;
  // a user name alone leaves the address's own in place.
  if (!socks.username.empty() && !socks.password.empty()) out.auth = std::pair{socks.username, socks.password};
  return out;
}

// Builds one line for libcurl's header list, or nothing when the header cannot be sent as given.
// "X-A" with "1" becomes "X-A: 1".
std::optional<std::string> header_line(std::string_view name, std::string_view value) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A line break in the value would start another header, and a NUL would cut the line short at
  // c_str(). The explicit length 3 is needed for the NUL to be in the searched set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) return std::nullopt;
  // libcurl drops "Name:" lines; "Name;" sends the header with no value.
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

// ---- the client ----

struct Client::Pool {
  const curl_library::Library* c = curl_library::loaded();
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own lock number;
  // CURL_LOCK_DATA_LAST is the end of that enum.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    // Without the library every request fails on its own, with the reason.
    if (c == nullptr) return;
    share = c->curl_share_init();
    c->curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Pool*>(p)->locks[d].lock(); });
    c->curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Pool*>(p)->locks[d].unlock(); });
    // The callbacks above find their mutexes through this pointer, so a Pool must not move while
    // the share exists. Client keeps it on the heap for its whole life.
    c->curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    c->curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c->curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c->curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Runs before the members are destroyed, which matters because libcurl still takes the locks
    // while it cleans up. Each easy handle is gone by then, as perform frees its own before
    // returning.
    if (share != nullptr) c->curl_share_cleanup(share);
  }
};

Client::Client(Settings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}
// Defined here, where Pool is complete; in the header the unique_ptr could not delete it.
Client::~Client() = default;

// Blocks until the transfer ends, so the body view need only live through the call. A max_answer
// of 0 sets no limit.
std::expected<Response, HttpError> Client::request(std::string_view method, const std::string& url,
                                                   const std::vector<std::string>& header_lines, std::string_view body,
                                                   size_t max_answer) const {
  return perform(method, url, header_lines, body, nullptr, max_answer);
}

std::expected<Response, HttpError> Client::post_from(const std::string& url,
                                                     const std::vector<std::string>& header_lines,
                                                     const BodySource& source, size_t max_answer) const {
  return perform("POST", url, header_lines, {}, &source, max_answer);
}

namespace {

using Curl = curl_library::Library;

// Maps the method onto libcurl's options. The body or source is used for POST alone, and GET needs
// nothing because it is the default of a new handle.
void set_method(const Curl* c, CURL* h, std::string_view method, std::string_view body, const BodySource* source,
                Feed& feed) {
  if (method == "HEAD") {
    // Not a custom request named HEAD: libcurl would then wait for a body that never comes.
    c->curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    c->curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (source) {
      c->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size));
      c->curl_easy_setopt(h, CURLOPT_READFUNCTION, feed_body);
      c->curl_easy_setopt(h, CURLOPT_READDATA, &feed);
    } else {
      // The size must be given because a string_view need not end in a NUL; without it libcurl
      // would measure the body with strlen. libcurl does not copy these bytes, so they must
      // outlive the transfer.
      c->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c->curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  } else if (method != "GET") {
    // The temporary string may go at once, as libcurl copies this option.
    c->curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
}

void set_proxy(const Curl* c, CURL* h, const std::optional<ProxySetup>& proxy) {
  if (!proxy) {
    c->curl_easy_setopt(h, CURLOPT_PROXY, "");  // environment proxies never apply
    return;
  }
  // The scheme in the URL selects the kind of proxy. With "socks5" libcurl resolves the target's
  // name on this machine and sends the proxy an address.
  c->curl_easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
  if (proxy->auth) {
    c->curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    // Name and password go in separately, so a colon in either needs no escaping.
    c->curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->auth->first.c_str());
    c->curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->auth->second.c_str());
  }
}

// TLS 1.2 at least, to the server and the proxy alike; the checks off only on the user's word.
void set_tls(const Curl* c, CURL* h, const Client::Settings& settings, const std::string& url) {
  if (settings.tls == TlsType::Plain) return;
  const long verify = settings.accept_invalid ? 0L : 1L;
  c->curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  c->curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  c->curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  // libcurl's host name check is on at 2 and off at 0, hence the doubling of 1 or 0.
  c->curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify * 2);
  c->curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  c->curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  if (settings.tls == TlsType::Builtin) {
    // Null clears the built-in bundle paths, leaving builtin_ctx to supply the trusted
    // certificates.
    c->curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    c->curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    c->curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    c->curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    c->curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, builtin_ctx);
  }
  if (settings.accept_invalid) {
    wyq_common::tls::warn_unverified(host_of(url));
  }
}

// What a failed transfer was: the answer too long, the body unreadable, or the kind libcurl tells.
HttpError failure_of(const Curl* c, CURLcode code, const char* errbuf, const Collected& collected, const Feed& feed,
                     bool head_seen, size_t max_answer) {
  using Kind = HttpError::Kind;
  // libcurl does not fill the buffer for every error, so its general text for the code stands in.
  std::string message = errbuf[0] ? std::string(errbuf) : std::string(c->curl_easy_strerror(code));
  // The two aborts raised by the callbacks come first: libcurl reports them only as generic write
  // or callback errors, which would hide the real cause.
  if (collected.too_long) return HttpError{Kind::TooLong, fmt::format("answer longer than {} bytes", max_answer)};
  if (feed.failed) {
    return HttpError{Kind::Send, feed.source->failure ? feed.source->failure() : "reading the body failed"};
  }
  Kind kind = Kind::Send;
  // Once header data has been seen the failure counts as Body, whatever the code. create_client
  // depends on this split, as only Send makes it try other TLS settings.
  if (head_seen) {
    kind = Kind::Body;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
             code == CURLE_BAD_FUNCTION_ARGUMENT) {
    kind = Kind::Build;
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    kind = Kind::Redirect;
  }
  return HttpError{kind, std::move(message)};
}

}  // namespace

std::expected<Response, HttpError> Client::perform(std::string_view method, const std::string& url,
                                                   const std::vector<std::string>& header_lines, std::string_view body,
                                                   const BodySource* source, size_t max_answer) const {
  using Kind = HttpError::Kind;
  // Asks library() and not loaded(), so that the caller learns why libcurl is missing.
  auto lib = curl_library::library();
  if (!lib) return std::unexpected(HttpError{Kind::Build, lib.error().message});
  const auto* c = *lib;
  if (!url_is_usable(url)) return std::unexpected(HttpError{Kind::Build, "builder error: invalid URL"});
  std::unique_ptr<CURL, decltype(c->curl_easy_cleanup)> easy(c->curl_easy_init(), c->curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(c->curl_slist_free_all)> headers(nullptr, c->curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    // The append may return a new head, as it does for the first line, so the list is released and
    // taken back each time. The list must live until the transfer is over, since libcurl keeps
    // only the pointer.
    headers.reset(c->curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& line : header_lines) add_header(line);
  add_header("Expect:");  // no 100-continue round trip for larger bodies

  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Response response;
  bool head_seen = false;
  Collected collected{&response.body, max_answer};
  Feed feed{source};
  c->curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  c->curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  c->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  c->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c->curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c->curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c->curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  c->curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  c->curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_head);
  c->curl_easy_setopt(h, CURLOPT_HEADERDATA, &head_seen);
  // At 0 the option stays unset, and libcurl puts no limit on the whole transfer.
  if (settings_.timeout_ms > 0) c->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings_.timeout_ms);
  set_method(c, h, method, body, source, feed);
  if (!settings_.library_default) {
    set_proxy(c, h, settings_.proxy);
    set_tls(c, h, settings_, url);
  }

  CURLcode code = c->curl_easy_perform(h);
  // A body received in part is dropped with the response; the caller gets only the error. An HTTP
  // status such as 404 is no failure here and comes back in the response.
  if (code != CURLE_OK) return std::unexpected(failure_of(c, code, errbuf, collected, feed, head_seen, max_answer));
  long status = 0;
  c->curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<uint16_t>(status);
  // No redirects are followed, so the answer came from the URL asked for.
  const bool checked = settings_.library_default || !settings_.accept_invalid;
  response.verified_tls = checked && lower(url).starts_with("https://");
  return response;
}

// ---- factories ----

ClientHandle build_blocking_client(TlsType tls, bool accept_invalid) {
  return build(tls, accept_invalid, kBlockingTimeoutMs);
}

// Unlike the blocking client it has no limit on the whole transfer, so long downloads are not cut
// off.
ClientHandle create_proxied_client(TlsType tls, bool accept_invalid) { return build(tls, accept_invalid, 0); }

// Finds TLS settings that reach the server by probing and calling itself with the next choice.
// From Builtin with nothing cached the steps are Builtin, Builtin accepting invalid certificates,
// OpenSsl, then OpenSsl accepting them: at most four probes of 30 seconds. Whether Yes really
// turns the checks off is still decided in build.
ClientHandle create_client(const std::string& probe_url, const std::string& tls_url, TlsType tls,
                           bool tls_from_cache, AcceptInvalid accept_invalid, AcceptInvalid cached) {
  auto client = build_blocking_client(tls, is_yes(accept_invalid));
  // Both the back end and the certificate choice are known from before, so no probe is sent.
  if (tls_from_cache && cached != AcceptInvalid::Unknown) return client;
  // Any answer will do, even an error status: the probe tests the connection, not the page.
  auto answer = client->request("HEAD", probe_url, {}, {});
  const std::string_view name = wyq_common::tls::to_string(tls);
  if (answer) {
    WLOG_INFO("Successfully connected to server {} with {}", tls_url, name);
    wyqs_http::tls_memory::remember(tls_url, tls, is_yes(accept_invalid));
    return client;
  }
  const auto& err = answer.error();
  // Another TLS setting can only help when the request got no answer at all. The client is
  // returned even so, and later requests report their own errors.
  if (err.kind != HttpError::Kind::Send) {
    WLOG_WARN("Failed to connect to server {} with {}, err: {}.", tls_url, name, err.message);
    return client;
  }
  auto final_failure = [&] {
    WLOG_ERROR("Failed to connect to server {} with {}, err: \"{}\".", tls_url, name, err.message);
    return client;
  };
  switch (tls) {
    case TlsType::Plain:
      return final_failure();
    case TlsType::OpenSsl:
      // Only an undecided choice is retried. The retry passes Yes, so it ends here the next time
      // and the recursion stops.
      if (accept_invalid != AcceptInvalid::Unknown) return final_failure();
      WLOG_WARN("Failed to connect to server {} with {}: \"{}\", trying accept invalid cert", tls_url, kOpenSslLabel,
                err.message);
      return create_client(probe_url, tls_url, TlsType::OpenSsl, tls_from_cache, AcceptInvalid::Yes, cached);
    case TlsType::Builtin:
      if (accept_invalid == AcceptInvalid::Unknown) {
        WLOG_WARN("Failed to connect to server {} with {}: \"{}\", trying accept invalid cert", tls_url,
                  kBuiltinLabel, err.message);
        return create_client(probe_url, tls_url, TlsType::Builtin, tls_from_cache, AcceptInvalid::Yes, cached);
      }
      // A back end taken from the cache is kept; only a fresh choice moves on to the other one.
      if (tls_from_cache) return final_failure();
      WLOG_WARN("Failed to connect to server {} with {}: \"{}\", trying {}", tls_url, kBuiltinLabel, err.message,
                kOpenSslLabel);
      // The new back end starts from the cached choice, not from the Yes just tried, so with
      // Unknown it is first probed with the checks on.
      return create_client(probe_url, tls_url, TlsType::OpenSsl, false, cached, cached);
  }
  return client;
}

}  // namespace wyqs_http::http_client

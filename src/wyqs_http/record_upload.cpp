// The recording upload: new, parts as the file grows, tail or remove.

#include "wyqs_http/record_upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrel/record/record.h"
#include "text/utf8.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyqs_http/curl_library.h"
#include "wyqs_http/tls_memory.h"

namespace wyqs_http::record_upload {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::wyqs_http::record_upload";
// Answers are small JSON objects; more is not read.
constexpr size_t kMaxAnswerBytes = 1 << 20;

using wyq_common::make_error;
using wyq_common::Result;
namespace http = wyqs_http::http_client;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> open_file(const std::string& path, Fd& out) {
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (out.fd < 0) return make_error(errno_text(path));
  return {};
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

bool private_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || (a.s6_addr[0] & 0xFE) == 0xFC) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return private_address(reinterpret_cast<const sockaddr*>(&v4));
    }
  }
  return false;
}

std::string url_host(std::string_view url) {
  const auto* c = wyqs_http::curl_library::loaded();
  if (c == nullptr) return "";
  std::unique_ptr<CURLU, decltype(c->curl_url_cleanup)> u(c->curl_url(), c->curl_url_cleanup);
  if (c->curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  char* h = nullptr;
  if (c->curl_url_get(u.get(), CURLUPART_HOST, &h, 0) != CURLUE_OK) return "";
  std::string host(h);
  c->curl_free(h);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

bool host_is_private(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool all = list != nullptr;
  for (auto* a = list; a; a = a->ai_next) all = all && private_address(a->ai_addr);
  ::freeaddrinfo(list);
  return all;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

http::AcceptInvalid tri_state(std::optional<bool> v) {
  if (!v) return http::AcceptInvalid::Unknown;
  return *v ? http::AcceptInvalid::Yes : http::AcceptInvalid::No;
}

Result<void> read_answer(std::expected<http::Response, http::HttpError> answer) {
  if (!answer) {
    // An answer too long to be a JSON error counts as accepted, like any other body.
    if (answer.error().kind == http::HttpError::Kind::TooLong) return {};
    return make_error(std::move(answer.error().message));
  }
  auto doc = wyq_common::parse_bounded_json(answer->body, {});
  if (doc && doc->is_object()) {
    if (auto it = doc->find("error"); it != doc->end()) return make_error(it->dump());
  }
  return {};
}

std::string record_url(const Uploader& up, const Query& query) { return up.api + "/api/record?" + form_encode(query); }

// The file region [offset, offset + n) read as the request goes.
http::BodySource file_region(int fd, uint64_t offset, uint64_t n, std::string& failure) {
  auto at = std::make_shared<uint64_t>(offset);
  http::BodySource src;
  src.size = n;
  src.read = [fd, at, &failure](char* buf, size_t cap) -> size_t {
    ssize_t got;
    do {
      got = ::pread(fd, buf, cap, static_cast<off_t>(*at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) failure = errno_text("read");
    if (got == 0) failure = "the file ended early";
    if (got <= 0) return 0;
    *at += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  };
  src.failure = [&failure] { return failure; };
  return src;
}

Result<void> send_tail(Uploader& up) {
  Fd f;
  if (auto r = open_file(up.path, f); !r) return r;
  char buf[kTailBytes];
  ssize_t n;
  do {
    n = ::read(f.fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return make_error(errno_text(up.path));
  const auto len = static_cast<size_t>(n);
  return post_record(up, {{"type", "tail"}, {"file", up.name}, {"offset", "0"}, {"length", std::to_string(len)}},
                     std::string_view(buf, len));
}

}  // namespace

std::string form_encode(const Query& query) {
  auto encode = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

bool upload_allowed(std::string_view api) {
  const std::string scheme = lower(api.substr(0, api.find("://")));
  if (scheme == "https") return true;
  if (wyq_common::config::Config::get_option(kAllowPlainOption) == "Y") return true;
  return host_is_private(url_host(api));
}

Uploader make_uploader(std::string api) {
  Uploader up;
  up.api = std::move(api);
  up.last_upload = up.now();
  if (!up.api.empty() && !upload_allowed(up.api)) {
    // Recordings show the screen: they do not cross a public network unencrypted.
    WLOG_WARN("Recordings are not uploaded to {}: plain http to a public address (set \"{}\" to \"Y\" to allow it)",
              up.api, kAllowPlainOption);
    up.refused = true;
  }
  const std::string probe = up.api + "/api/login-options";
  std::string tls_url = probe;
  const auto socks = wyq_common::config::Config::get_socks();
  if ((probe.starts_with("ws://") || probe.starts_with("http://")) && socks && socks->proxy.starts_with("https://")) {
    tls_url = socks->proxy;
  }
  auto cached = wyqs_http::tls_memory::cached_type(tls_url);
  const auto accept = tri_state(wyqs_http::tls_memory::cached_accept_invalid(tls_url));
  up.client = up.refused ? http::build_blocking_client(cached.value_or(http::TlsType::Builtin), false)
                         : http::create_client(probe, tls_url, cached.value_or(http::TlsType::Builtin),
                                               cached.has_value(), accept, accept);
  return up;
}

Result<void> post_record(const Uploader& up, const Query& query, std::string_view body) {
  if (up.refused) return make_error("plain http to a public address");
  return read_answer(up.client->request("POST", record_url(up, query), {}, body, kMaxAnswerBytes));
}

Result<void> upload_part(Uploader& up, bool final) {
  const auto now = up.now();
  if (!final && (now < up.last_upload || now - up.last_upload < std::chrono::seconds(1))) return {};
  Fd f;
  if (auto r = open_file(up.path, f); !r) return r;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return make_error(errno_text(up.path));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (up.offset >= size) return {};
  if (!final && size - up.offset < kMinPartBytes) return {};
  // Only up to the size taken now, so that parts stay contiguous while the file grows.
  while (up.offset < size) {
    const uint64_t n = std::min(size - up.offset, up.max_part);
    const Query query{
        {"type", "part"}, {"file", up.name}, {"offset", std::to_string(up.offset)}, {"length", std::to_string(n)}};
    Result<void> sent;
    for (int attempt = 1;; ++attempt) {
      std::string failure;
      auto answer =
          up.refused ? std::unexpected(http::HttpError{http::HttpError::Kind::Build, "plain http to a public address"})
                     : up.client->post_from(record_url(up, query), {}, file_region(f.fd, up.offset, n, failure),
                                            kMaxAnswerBytes);
      // Only a request that failed is tried again; an "error" answer is the server's decision.
      if (answer || answer.error().kind == http::HttpError::Kind::TooLong || up.refused || attempt == kPartAttempts) {
        sent = read_answer(std::move(answer));
        break;
      }
      WLOG_DEBUG("part at {} of {} failed (try {}): {}", up.offset, up.name, attempt, answer.error().message);
    }
    if (!sent) return sent;
    up.offset += n;
  }
  up.last_upload = up.now();
  return {};
}

void handle_notice(Uploader& up, const RecordNotice& notice) {
  using Kind = RecordNotice::Kind;
  Result<void> step;
  switch (notice.kind) {
    case Kind::FileCreated: {
      const std::string path = notice.path.string();
      const std::string name = notice.path.filename().string();
      if (name.empty()) {
        step = make_error(fmt::format("can't parse filepath:{}", path));
      } else if (!text::is_valid_utf8(name)) {
        step = make_error(fmt::format("can't parse filename:{}", debug_text(name)));
      } else {
        up.path = path;
        up.name = name;
        up.offset = 0;
        up.last_upload = up.now();
        up.uploading = true;
        step = post_record(up, {{"type", "new"}, {"file", up.name}}, std::string_view{});
      }
      break;
    }
    case Kind::FramesWritten:
      if (!up.uploading) return;
      step = upload_part(up, false);
      break;
    case Kind::FileFinished:
      if (!up.uploading) return;
      step = upload_part(up, true);
      if (step) step = send_tail(up);
      if (step) WLOG_INFO("upload success, file: {}", up.name);
      break;
    case Kind::FileRemoved:
      if (!up.uploading) return;
      step = post_record(up, {{"type", "remove"}, {"file", up.name}}, std::string_view{});
      break;
  }
  if (!step) {
    WLOG_ERROR("upload stop: {}", step.error().message);
    up.uploading = false;
  }
}

void run(std::shared_ptr<RecordNoticeQueue> rx, std::string api) {
  Uploader up = make_uploader(std::move(api));
  while (auto notice = rx->receive()) handle_notice(up, *notice);
  WLOG_TRACE("upload thread stop: {}", "receiving on a closed channel");
}

}  // namespace wyqs_http::record_upload

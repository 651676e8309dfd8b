#include "ipc/connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "ipc/auth/ipc_auth.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "wyq_common/config/config.h"
#include "wyq_common/timeout.h"

namespace ipc {

using wyq_common::make_error;

thread_local bool IN_ONE_SHOT_COMMAND = false;

namespace {

// Out of line: `connect` is a coroutine, and a thread-local inlined into it could
// be read through another thread's address after it resumed elsewhere.
[[gnu::noinline]] bool in_one_shot_command() { return IN_ONE_SHOT_COMMAND; }

bool is_protected(std::string_view postfix) {
  return postfix == "_service" || (postfix.size() >= 8 && postfix.starts_with("_uinput_"));
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Connection::Connection(Socket socket) : socket_(std::move(socket)) {
  codec_.set_max_packet_length(kMaxFrameLength);
  rbuf_.reserve(kConnectionBufferSize);
  wbuf_.reserve(kConnectionBufferSize);
}

asio::awaitable<Result<void>> Connection::append_and_flush(Bytes payload) {
  if (payload.size() > kMaxFrameLength) co_return make_error("Overflow");
  auto write_out = [this]() -> asio::awaitable<Result<void>> {
    std::error_code ec;
    size_t n = co_await asio::async_write(socket_, asio::buffer(wbuf_), asio::redirect_error(asio::use_awaitable, ec));
    // What went out is gone; an interrupted frame finishes with the next send.
    wbuf_.erase(wbuf_.begin(), wbuf_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
  };
  if (wbuf_.size() >= kConnectionBufferSize) {
    if (auto r = co_await write_out(); !r) co_return r;
  }
  if (wbuf_.empty() && payload.size() >= kConnectionBufferSize) {
    // A large payload goes out beside its header, without a copy into the write buffer.
    auto header = wyq_common::bytes_codec::encode_header(payload.size());
    if (!header) co_return make_error(header.error().message);
    wbuf_.assign(header->bytes.begin(), header->bytes.begin() + static_cast<std::ptrdiff_t>(header->size));
    std::array<asio::const_buffer, 2> parts{asio::buffer(wbuf_), asio::buffer(payload)};
    std::error_code ec;
    size_t n = co_await asio::async_write(socket_, parts, asio::redirect_error(asio::use_awaitable, ec));
    // Keep whatever did not go out, so the frame is finished by the next send.
    const size_t head = wbuf_.size();
    if (n >= head) {
      wbuf_.assign(payload.begin() + static_cast<std::ptrdiff_t>(n - head), payload.end());
    } else {
      wbuf_.erase(wbuf_.begin(), wbuf_.begin() + static_cast<std::ptrdiff_t>(n));
      wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
    }
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
  }
  if (auto enc = codec_.encode(std::move(payload), wbuf_); !enc) co_return make_error(enc.error().message);
  co_return co_await write_out();
}

asio::awaitable<Result<void>> Connection::send(const Data& data) {
  auto text = serialize(data);
  if (!text) co_return std::unexpected(text.error());
  Bytes payload(text->begin(), text->end());
  co_return co_await append_and_flush(std::move(payload));
}

asio::awaitable<Result<void>> Connection::send_raw(Bytes bytes) { co_return co_await append_and_flush(std::move(bytes)); }

asio::awaitable<Result<Bytes>> Connection::next_frame(FrameEnd& end) {
  end = FrameEnd::None;
  if (dead_) {
    end = dead_clean_ ? FrameEnd::Clean : FrameEnd::Failed;
    co_return make_error(*dead_);
  }
  for (;;) {
    auto got = codec_.decode_at(std::span<const uint8_t>(rbuf_), rpos_);
    if (!got) {
      dead_ = got.error().message;
      end = FrameEnd::Failed;
      co_return make_error(*dead_);
    }
    if (*got) {
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
      }
      co_return std::move(**got);
    }
    if (rpos_ > 0) {
      rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
      rpos_ = 0;
    }
    size_t want = kConnectionBufferSize;
    if (auto* p = std::get_if<wyq_common::bytes_codec::BytesCodec::Payload>(&codec_.state())) {
      size_t missing = p->length > rbuf_.size() ? p->length - rbuf_.size() : 0;
      want = std::clamp(missing, kConnectionBufferSize, size_t{1} << 20);
    }
    const size_t old = rbuf_.size();
    rbuf_.resize(old + want);
    std::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(rbuf_.data() + old, want),
                                                asio::redirect_error(asio::use_awaitable, ec));
    rbuf_.resize(old + n);
    if (ec == asio::error::operation_aborted) {
      // Abandoned by a time limit: nothing is lost, the next read goes on from here.
      co_return make_error(ec.message());
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      bool partial = !rbuf_.empty() || std::holds_alternative<wyq_common::bytes_codec::BytesCodec::Payload>(codec_.state());
      dead_ = partial ? kBytesRemaining : kResetByPeer;
      dead_clean_ = !partial;
      end = partial ? FrameEnd::Partial : FrameEnd::Clean;
      co_return make_error(*dead_);
    }
    if (ec) {
      dead_ = ec.message();
      end = FrameEnd::Failed;
      co_return make_error(*dead_);
    }
  }
}

asio::awaitable<Result<std::optional<Data>>> Connection::next() {
  FrameEnd end;
  auto frame = co_await next_frame(end);
  if (!frame) co_return std::unexpected(frame.error());
  std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  co_return parse(text);
}

asio::awaitable<Result<std::optional<Data>>> Connection::next_timeout(uint64_t ms) {
  co_return co_await wyq_common::timeout(ms, next());
}

asio::awaitable<Result<Bytes>> Connection::next_raw() {
  FrameEnd end;
  auto frame = co_await next_frame(end);
  if (!frame) {
    if (end == FrameEnd::None) co_return std::unexpected(frame.error());
    co_return make_error(kResetByPeer);
  }
  co_return std::move(*frame);
}

asio::awaitable<Result<Connection>> connect_path(uint64_t ms, std::string path, std::optional<uid_t> expected_uid) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return make_error("path must be shorter than SUN_LEN");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    co_return make_error(fmt::format("refusing ipc socket path that is a symbolic link: {}", path));
  }
  auto ex = co_await asio::this_coro::executor;
  auto attempt = [](asio::any_io_executor ex, std::string path) -> asio::awaitable<Result<Socket>> {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return make_error(std::error_code(errno, std::system_category()).message());
    Socket s(ex);
    std::error_code ec;
    s.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return make_error(ec.message());
    }
    co_await s.async_connect(asio::local::stream_protocol::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(ec.message());
    co_return std::move(s);
  };
  auto sock = co_await wyq_common::timeout(ms, attempt(ex, path));
  if (!sock) co_return std::unexpected(sock.error());
  if (expected_uid) {
    // A process squatting on the path must not receive requests or feed answers.
    auto cred = peer_credentials(sock->native_handle());
    if (!cred || cred->uid != *expected_uid) {
      co_return make_error(fmt::format("ipc server at {} is not run by uid {} (peer uid {})", path, *expected_uid,
                                       cred ? std::to_string(cred->uid) : std::string("unknown")));
    }
  }
  co_return Connection(std::move(*sock));
}

asio::awaitable<Result<Connection>> connect(uint64_t ms, std::string_view postfix) {
  std::string path;
  uid_t expected = ::geteuid();
  if (::geteuid() == 0 && postfix.empty() && in_one_shot_command()) {
    auto uid = find_server_process_uid();
    if (!uid) co_return std::unexpected(uid.error());
    path = fmt::format("{}/ipc{}", socket_dir(*uid, ""), "");
    expected = *uid;
  } else {
    path = get_path(postfix);
    if (is_protected(postfix)) expected = 0;
  }
  co_return co_await connect_path(ms, std::move(path), expected);
}

Result<uint32_t> find_server_process_uid() {
  namespace fs = std::filesystem;
  auto own = platform::current_exe();
  if (!own) return make_error("Failed to resolve current executable path");
  std::error_code ec;
  fs::path own_canon = fs::canonical(*own, ec);
  if (ec) return make_error(fmt::format("Failed to canonicalize current executable path '{}': {}", *own, ec.message()));
  const pid_t self = ::getpid();
  std::vector<uint32_t> uids;
  for (const auto& entry : fs::directory_iterator(platform::proc_root(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    auto args = platform::process_arguments(pid);
    if (args.size() < 2 || args[1] != "--server") continue;
    std::error_code e2;
    fs::path exe = fs::canonical(entry.path() / "exe", e2);
    if (e2 || exe != own_canon) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) return make_error("Failed to read --server process uid");
    uids.push_back(st.st_uid);
  }
  const std::optional<uint32_t> active = ipc_auth::active_user_uid();
  if (uids.empty()) {
    if (active) return *active;
    return make_error("No --server process found for user main IPC");
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() == 1) return uids[0];
  auto has = [&](uint32_t u) { return std::binary_search(uids.begin(), uids.end(), u); };
  // Asked only among several: the answer runs loginctl.
  if (has(0) && platform::linux::is_login_screen_wayland()) return 0u;
  if (active && has(*active)) return *active;
  return make_error("Multiple --server processes found for user main IPC");
}

}  // namespace ipc

#include "ipc/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include <fmt/format.h>

#include "ipc/connection.h"
#include "ipc/fs/ipc_fs.h"
#include "platform/fd.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/ipc_dir.h"
#include "wyq_common/log.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc";
constexpr uint64_t kProbeMs = 1000;

std::string err_text(int err) { return std::error_code(err, std::system_category()).message(); }

wyq_common::Result<int> bind_unix(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return wyq_common::make_error("path must be shorter than SUN_LEN");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return wyq_common::make_error(err_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return wyq_common::make_error(err_text(e));
  }
  return fd;
}

// One process at a time looks for a live server, removes a stale socket and binds:
// two that did it at once could each find nobody, and the second then removed the
// first one's fresh socket and bound its own, so that two servers listened. The
// lock goes with its descriptor, when the take-over is done.
asio::awaitable<platform::UniqueFd> take_over_turn(const std::string& path) {
  constexpr auto kLockWait = std::chrono::seconds(5);
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const std::string lock_path = path + ".lock";
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    WLOG_WARN("Failed to open the ipc lock file {}: {}", lock_path, err_text(errno));
    co_return fd;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      WLOG_WARN("Failed to lock {}: {}", lock_path, err_text(errno));
      break;
    }
    // A holder takes at most two probes and a bind; past that it is stuck, and
    // the take-over goes on without its turn.
    if (std::chrono::steady_clock::now() >= give_up) {
      WLOG_WARN("The ipc lock {} was held for {} s: going on without it", lock_path, kLockWait.count());
      break;
    }
    pause.expires_after(kPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return fd;
}

}  // namespace

asio::awaitable<bool> probe_existing_server(std::string postfix) {
  auto conn = co_await connect(kProbeMs, postfix);
  if (!conn) co_return false;
  if (postfix != "_service") co_return true;
  Data msg11 = Data{Data::SyncConfig{}};
  if (!co_await conn->send(msg11)) co_return false;
  auto reply = co_await conn->next_timeout(kProbeMs);
  if (!reply || !*reply) co_return false;
  auto* sync = std::get_if<Data::SyncConfig>(&(*reply)->value);
  co_return sync && sync->value.has_value();
}

asio::awaitable<wyq_common::Result<Listener>> new_listener(std::string postfix) {
  const std::string path = get_listen_path(postfix);
  const bool prot = ipc_fs::is_protected_postfix(postfix);
  auto repaired = ipc_fs::ensure_secure_parent_dir(path, postfix);
  if (!repaired) co_return std::unexpected(repaired.error());
  // A protected directory that needed repair may hold a socket planted by a user:
  // its answer must not make us give up the channel.
  if (*repaired && prot) {
    if (auto r = ipc_fs::scrub_parent_dir(path, postfix); !r) co_return std::unexpected(r.error());
  }
  const platform::UniqueFd turn = co_await take_over_turn(path);
  const std::string pid_path = path + ".pid";
  bool ours = false;
  if (auto old = ipc_fs::read_pid_file(pid_path)) {
    auto theirs = ipc_fs::process_comm(*old);
    auto mine = ipc_fs::process_comm(::getpid());
    ours = theirs && mine && *theirs == *mine;
  }
  bool live = co_await probe_existing_server(postfix);
  if (!live && ours) live = co_await probe_existing_server(postfix);
  if (!live) {
    if (auto r = ipc_fs::remove_stale_socket(postfix); !r) {
      WLOG_DEBUG("Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix, r.error().message);
    }
    if (*repaired && !prot) {
      if (auto r = ipc_fs::scrub_parent_dir(path, postfix); !r) co_return std::unexpected(r.error());
    }
  }
  auto fd = bind_unix(path);
  if (!fd) {
    WLOG_ERROR("Failed to start ipc{} server at path {}: {}", postfix, path, fd.error().message);
    co_return std::unexpected(fd.error());
  }
  Listener listener(co_await asio::this_coro::executor);
  std::error_code ec;
  listener.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return wyq_common::make_error(ec.message());
  }
  if (postfix == "_service") {
    WLOG_INFO("Started protected ipc service server: postfix={}", postfix);
  } else {
    WLOG_INFO("Started ipc{} server at path: {}", postfix, path);
  }
  if (::chmod(path.c_str(), prot ? 0666 : 0600) != 0) {
    std::string e = err_text(errno);
    WLOG_ERROR("Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, e);
    ::unlink(path.c_str());
    co_return wyq_common::make_error(e);
  }
  if (auto r = ipc_fs::write_pid_file(pid_path); !r) {
    WLOG_WARN("Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path, r.error().message);
  }
  co_return std::move(listener);
}

}  // namespace ipc

#include "ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "ipc/connection.h"
#include "ipc/fs/ipc_fs.h"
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

// Single-instance activation. The listener runs on a detached thread of its own
// for the life of the process and touches nothing but its socket and the
// callback it was given.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "webview/webview.h"

namespace webview {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
// The listener's answer once it has the launch. A listener in its exit still
// accepts connections (its sockets close after its memory is gone, when it no
// longer shows in /proc) and closes them unread; without the answer such a launch
// would count as handed over and be lost.
constexpr char kDelivered = 1;
// How long a launch waits, in steps, for a dying listener's socket to close.
constexpr int kAttempts = 100;
constexpr auto kAttemptPause = std::chrono::milliseconds(20);

using OnSecond = std::function<void(std::vector<std::string>, std::string)>;

void note(const std::string& text) { std::fprintf(stderr, "single instance: %s\n", text.c_str()); }

// The socket's path; empty when no private place for it exists.
std::string socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && *runtime && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::string(runtime) + "/" + identifier + ".sock";
  }
  std::string dir = "/tmp/" + identifier + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else's folder, a link or an open one would let another user in.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return {};
  return dir + "/" + identifier + ".sock";
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void serve_one(int fd, const OnSecond& on_second) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != getuid()) {
    note("refused a launch from uid " + (uid ? std::to_string(*uid) : std::string("?")));
    return;
  }
  // A peer that never finishes its message must not stall later launches.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxMessage) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return note("launch message not received: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  if (text.size() > kMaxMessage) return note("launch message over 64 KiB refused");
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array() || !msg.contains("cwd") ||
      !msg["cwd"].is_string())
    return note("malformed launch message refused");
  std::vector<std::string> args;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return note("malformed launch message refused");
    args.push_back(a.get<std::string>());
  }
  on_second(std::move(args), msg["cwd"].get<std::string>());
  // After the launch is served, as the launcher's exit may be awaited for it.
  (void)send(fd, &kDelivered, 1, MSG_NOSIGNAL);
}

enum class Handover { Done, Refused, Nobody, Unanswered };

Handover try_hand_over(const sockaddr_un& addr, const std::vector<std::string>& args, bool& stale) {
  stale = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::Nobody;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    stale = errno == ECONNREFUSED;
    close(fd);
    return Handover::Nobody;
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != getuid()) {
    note("the socket's listener is another user's; not handing over");
    close(fd);
    return Handover::Refused;
  }
  char cwd[4096];
  Json msg = {{"args", args}, {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}};
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxMessage) {
    note("arguments over 64 KiB; handing over without them");
    text = Json{{"args", Json::array()}, {"cwd", msg["cwd"]}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  const bool sent = write_all(fd, text);
  shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t n;
  do {
    n = recv(fd, &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return sent && n == 1 && answer == kDelivered ? Handover::Done : Handover::Unanswered;
}

}  // namespace

bool hand_over_or_listen(const std::string& identifier, const std::vector<std::string>& args, OnSecond on_second) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with(".")) {
    note("invalid identifier");
    return false;
  }
  std::string path = socket_path(identifier);
  sockaddr_un addr{};
  if (path.empty() || !fill_address(path, addr)) {
    note("no private place for the socket; running without single instance");
    return false;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool stale = false;
    switch (try_hand_over(addr, args, stale)) {
      case Handover::Done: return true;
      case Handover::Refused: return false;
      case Handover::Nobody: break;
      case Handover::Unanswered:
        // A listener on its way out: its socket refuses once it is gone.
        std::this_thread::sleep_for(kAttemptPause);
        continue;
    }
    if (stale) unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(fd);
      // Another launch took the place between our connect and bind: hand over to it.
      if (err == EADDRINUSE) {
        std::this_thread::sleep_for(kAttemptPause);
        continue;
      }
      note("bind " + path + ": " + std::strerror(err));
      return false;
    }
    if (listen(fd, 16) != 0) {
      close(fd);
      return false;
    }
    std::thread([fd, on_second = std::move(on_second)] {
      for (;;) {
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          note("accept: " + std::string(std::strerror(errno)));
          return;
        }
        serve_one(conn, on_second);
        close(conn);
      }
    }).detach();
    return false;
  }
  note("the socket's listener never answered; running without single instance");
  return false;
}

}  // namespace webview

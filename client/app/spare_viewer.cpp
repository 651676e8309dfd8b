#include "spare_viewer.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.h"
#include "platform/thread.h"
#include "wyq_common/log.h"

extern char** environ;

namespace main {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::main";
constexpr std::string_view kReady = "ready\n";

struct Spare {
  std::mutex mu;
  bool running = false;
  int order = -1;  // its standard input
  int said = -1;   // its standard output, where it says "ready"
  std::string heard;
  bool ready = false;
};

Spare& SPARE() {
  static Spare s;
  return s;
}

// Under the lock: the spare is on its own from here (or gone).
void let_go(Spare& s) {
  if (s.order >= 0) ::close(s.order);
  if (s.said >= 0) ::close(s.said);
  s.running = s.ready = false;
  s.order = s.said = -1;
  s.heard.clear();
}

// Under the lock: what the spare said so far; false when it is gone.
bool listen(Spare& s) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(s.said, buf, sizeof buf);
    if (n > 0) {
      s.heard.append(buf, static_cast<size_t>(n));
      if (s.heard.find(kReady) != std::string::npos) s.ready = true;
      // Only the word matters; other output is not kept.
      if (s.heard.size() > 64) s.heard.erase(0, s.heard.size() - kReady.size());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

void start_spare(const std::string& exe) {
  Spare& s = SPARE();
  std::lock_guard lock(s.mu);
  if (s.running) return;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--pellam-spare"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    WLOG_WARN("Spare viewer not started: error {}", rc);
    return;
  }
  // This end only: the spare's own writes stay blocking.
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  s.running = true;
  s.order = in[1];
  s.said = out[0];
  platform::spawn_detached_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  WLOG_DEBUG("Spare viewer started");
}

void start_spare_later(const std::string& exe, std::chrono::milliseconds delay) {
  platform::spawn_detached_thread([exe, delay] {
    std::this_thread::sleep_for(delay);
    start_spare(exe);
  });
}

bool hand_to_spare(std::string_view peer_id, std::string_view password) {
  Spare& s = SPARE();
  std::lock_guard lock(s.mu);
  if (!s.running) return false;
  if (!listen(s)) {
    WLOG_DEBUG("Spare viewer gone");
    let_go(s);
    return false;
  }
  if (!s.ready) return false;
  std::string order;
  order.reserve(peer_id.size() + password.size() + 2);
  order.append(peer_id).append("\n").append(password).append("\n");
  const bool handed = write_child_input(s.order, order).has_value();
  sodium_memzero(order.data(), order.size());
  let_go(s);
  WLOG_DEBUG("Spare viewer {}", handed ? "handed its order" : "gone before its order");
  return handed;
}

}  // namespace main

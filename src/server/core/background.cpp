// The reaper of the server's children.

#include "server/core/background.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/thread.h"

namespace server {

ChildProcesses& CHILD_PROCESSES() {
  static ChildProcesses children;
  return children;
}

size_t reap_child_processes_once() {
  return CHILD_PROCESSES().with([](std::vector<pid_t>& pids) {
    return std::erase_if(pids, [](pid_t pid) {
      int status = 0;
      // A failed query leaves the child listed; an ended one is collected here.
      return ::waitpid(pid, &status, WNOHANG) == pid;
    });
  });
}

void start_child_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::spawn_detached_thread([] {
      while (true) {
        reap_child_processes_once();
        std::this_thread::sleep_for(kReapPeriod);
      }
    });
  });
}

void reap_when_ended(pid_t pid) {
  if (pid <= 0) return;
  platform::spawn_detached_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace server

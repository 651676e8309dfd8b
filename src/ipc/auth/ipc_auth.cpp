/*
 * Decides whether the process at the other end of a local socket may use a protected channel, and
 * logs refusals. check_protected_peer first compares the peer's uid with root and with the active
 * desktop user from active_user_uid, then has verify_peer_executable confirm that the peer runs
 * the same file as this process. A refusal at either step yields false, with the reason going only
 * to the log. The uid source and the throttle clock can be replaced at run time; both sit behind
 * one mutex, which is held just long enough to copy or set them.
 */
#include "ipc/auth/ipc_auth.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "ipc/connection.h"
#include "platform/fd.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/users.h"
#include "text/strings.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"

namespace ipc::ipc_auth {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc::ipc_auth";
constexpr auto kThrottlePeriod = std::chrono::seconds(5);
#ifndef SO_PEERPIDFD
// A kernel that does not know this option makes getsockopt fail, and the peer check then runs
// without a pidfd.
constexpr int SO_PEERPIDFD = 77;
#endif

std::mutex& source_mu() {
  static std::mutex mu;
  return mu;
}
// Empty until a source is set, which selects default_uid_text; setting an empty function restores
// that default.
std::function<std::string()>& uid_source() {
  static std::function<std::string()> source;
  return source;
}
std::function<std::chrono::steady_clock::time_point()>& throttle_clock() {
  static std::function<std::chrono::steady_clock::time_point()> clock;
  return clock;
}

// The root service's cached seat0 session, else the seat0 session itself; never
// the uid of this process, which in the service is root's.
std::string default_uid_text() {
  if (auto cached = platform::linux::active_user_cache()) return cached->first;
  auto values = platform::linux::seat0_session_values({1}, true);
  return values.empty() ? std::string() : values[0];
}

std::string opt(std::optional<uint32_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }
std::string opt_pid(std::optional<int32_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// The clock is copied under the lock and called after it is dropped, so a clock that itself calls
// set_throttle_clock does not deadlock.
std::pair<bool, uint64_t> ask(wyq_common::LogThrottle& throttle) {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(source_mu());
    clock = throttle_clock();
  }
  return clock ? throttle.should_log_at(clock()) : throttle.should_log();
}

// Kept apart from the uinput throttle, so a burst of refusals on one kind of channel does not use
// up the other's log lines.
wyq_common::LogThrottle& service_throttle() {
  static wyq_common::LogThrottle t(kThrottlePeriod);
  return t;
}
wyq_common::LogThrottle& uinput_throttle() {
  static wyq_common::LogThrottle t(kThrottlePeriod);
  return t;
}

std::string sys_error(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

void set_active_uid_text_source(std::function<std::string()> source) {
  std::lock_guard lock(source_mu());
  uid_source() = std::move(source);
}

void set_throttle_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(source_mu());
  throttle_clock() = std::move(clock);
}

// Gives nullopt for empty, malformed or out-of-range text, so callers must treat the active user
// as unknown, not as uid 0.
std::optional<uint32_t> active_user_uid() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(source_mu());
    source = uid_source();
  }
  std::string raw = source ? source() : default_uid_text();
  std::string trimmed(text::trim(raw));
  if (trimmed.empty()) {
    WLOG_DEBUG("Failed to resolve active user uid on linux: active uid is empty");
    return std::nullopt;
  }
  std::string_view digits = trimmed;
  // from_chars accepts no plus sign, so one is dropped here: "+1000" gives 1000, while "++1" fails
  // the digit test below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t uid = 0;
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    // The digits may still exceed 32 bits: 4294967296 sets ec to result_out_of_range and is
    // refused, not wrapped to 0.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    ok = ec == std::errc() && p == digits.data() + digits.size();
  }
  if (!ok) {
    WLOG_WARN("Failed to parse active user uid on linux: '{}'", trimmed);
    return std::nullopt;
  }
  return uid;
}

wyq_common::Error error_peer_pid_unresolved(std::string_view postfix) {
  return wyq_common::Error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
}

wyq_common::Result<void> verify_peer_executable(int32_t pid, std::string_view postfix) {
  namespace fs = std::filesystem;
  const std::string link = fmt::format("{}/{}/exe", platform::proc_root(), pid);
  std::error_code ec;
  // For a program whose file was deleted, Linux appends " (deleted)" to the link text, so
  // canonical normally fails on it and the peer is refused.
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return wyq_common::make_error(fmt::format("Failed to read peer executable link '{}': {}", link, ec.message()));
  fs::path peer = fs::canonical(target, ec);
  if (ec) {
    return wyq_common::make_error(
        fmt::format("Failed to canonicalize peer executable path '{}': {}", target.string(), ec.message()));
  }
  auto own_raw = platform::current_exe();
  if (!own_raw) return wyq_common::make_error("Failed to resolve current executable path: unreadable");
  fs::path own = fs::canonical(*own_raw, ec);
  if (ec) {
    return wyq_common::make_error(
        fmt::format("Failed to canonicalize current executable path '{}': {}", *own_raw, ec.message()));
  }
  if (peer != own) {
    return wyq_common::make_error(
        fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                    postfix, pid, peer.string(), own.string()));
  }
  // The same name may now hold another file than the one either process runs.
  struct stat ps {}, os {};
  const std::string self_link = fmt::format("{}/self/exe", platform::proc_root());
  // stat follows the proc links to the files actually being run, even if their paths were since
  // replaced. Inode numbers are unique only within one device, so both fields must match.
  if (::stat(link.c_str(), &ps) != 0 || ::stat(self_link.c_str(), &os) != 0 || ps.st_dev != os.st_dev ||
      ps.st_ino != os.st_ino) {
    return wyq_common::make_error(
        fmt::format("Peer executable file mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'",
                    postfix, pid, peer.string(), own.string()));
  }
  return {};
}

void log_rejected_uinput_peer(std::string_view postfix, std::optional<uint32_t> peer_uid,
                              std::optional<uint32_t> active_uid) {
  auto [allowed, count] = ask(uinput_throttle());
  if (!allowed) return;
  WLOG_WARN("Rejected unauthorized connection on uinput ipc channel: postfix={}, peer_uid={}, active_uid={}{}",
            postfix, opt(peer_uid), opt(active_uid), wyq_common::LogThrottle::suffix(count));
}

bool check_protected_peer(int fd, std::string_view postfix) {
  auto cred = peer_credentials(fd);
  std::optional<uint32_t> peer_uid;
  if (cred) peer_uid = cred->uid;
  const auto active = active_user_uid();
  // Root passes even when the active user is unknown; uid 1000 passes only if active is also 1000.
  // Missing credentials are refused.
  if (!peer_uid || !(*peer_uid == 0 || (active && *peer_uid == *active))) {
    auto [allowed, count] = ask(service_throttle());
    if (allowed) {
      WLOG_WARN(
          "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, peer_uid={}, "
          "active_uid={}{}",
          postfix, opt(peer_uid), opt(active), wyq_common::LogThrottle::suffix(count));
    }
    return false;
  }
  std::optional<int32_t> pid;
  // Without a positive pid there is no /proc entry to look up, and the verdict below becomes the
  // unresolved-pid error.
  if (cred && cred->pid > 0) pid = cred->pid;
  // Pin the peer: its pid must still name the process that connected when the check ends.
  platform::UniqueFd pidfd;
  {
    int raw = -1;
    socklen_t len = sizeof(raw);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && raw >= 0) pidfd.reset(raw);
  }
  wyq_common::Result<void> verdict =
      pid ? verify_peer_executable(*pid, postfix) : std::unexpected(error_peer_pid_unresolved(postfix));
  // Signal 0 delivers nothing and only tests that the process exists. It must come after the
  // executable check: a process still alive now has held its pid throughout, so /proc could not
  // have described a later process that reused the number.
  if (verdict && pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
    verdict = wyq_common::make_error(
        fmt::format("Peer process {} on ipc channel '{}' is gone: {}", *pid, postfix, sys_error(errno)));
  }
  if (!verdict) {
    WLOG_WARN(
        "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
        "postfix={}, peer_pid={}, err={}",
        postfix, opt_pid(pid), verdict.error().message);
    return false;
  }
  return true;
}

}  // namespace ipc::ipc_auth

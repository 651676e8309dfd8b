#include "pellam_client/switch_sides.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/identity/processes.h"
#include "platform/run_as_user.h"
#include "platform/thread.h"
#include "platform/users.h"
#include "wyq_common/log.h"

namespace pellam_client {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::pellam_client";

// The viewer is not waited for, but it is collected when it ends: a child nobody
// reaps would stay behind as a zombie for the life of this process.
wyq_common::Result<void> default_spawn_self(const std::vector<std::string>& args, const std::string& input) {
  auto pid = common::spawn_self(args, input);
  if (!pid) return std::unexpected(pid.error());
  platform::spawn_detached_thread([p = *pid] { (void)::waitpid(p, nullptr, 0); });
  return {};
}

// As the connection manager: the viewer's window needs the session's display and
// bus, which the user's clean environment lacks.
wyq_common::Result<void> default_run_as_user(const std::vector<std::string>& args, const std::string& input) {
  auto child = platform::linux::run_as_user(
      args, std::nullopt, platform::linux::desktop_session_env({"PULSE_SERVER", "TARNOVEL_HEADLESS_VIEWER"}), input);
  if (!child) return std::unexpected(child.error());
  platform::spawn_detached_thread([c = std::move(*child)]() mutable {
    while (true) {
      auto done = c.wait_for(std::chrono::hours(1));
      if (!done || *done) return;
    }
  });
  return {};
}

}  // namespace

void start_switch_sides_viewer(std::string peer_id, std::string uuid) {
  start_switch_sides_viewer(std::move(peer_id), std::move(uuid), {});
}

void start_switch_sides_viewer(std::string peer_id, std::string uuid, ViewerStarters s) {
  if (!s.effective_user_name) s.effective_user_name = platform::effective_user_name;
  if (!s.run_as_user) s.run_as_user = default_run_as_user;
  if (!s.spawn_self) s.spawn_self = default_spawn_self;
  const std::vector<std::string> args = {"--pellam-view", std::move(peer_id), "--switch_uuid", "-"};
  const std::string input = uuid + "\n";
  auto started = s.effective_user_name() == "root" ? s.run_as_user(args, input) : s.spawn_self(args, input);
  if (!started) WLOG_ERROR("pellam: viewer for switch sides not started: {}", started.error().message);
}

}  // namespace pellam_client

#pragma once

// A connection's channel to the connection manager ("_cm"): the task that finds
// or starts the manager and bridges the connection's two queues to its IPC
// stream, and the values the connection puts on the to-manager queue.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "channel/mailbox.h"
#include "ipc/data.h"
#include "wyq_common/error.h"
#include "wyq_common/wait_clock.h"

namespace server {

inline constexpr std::string_view kCmPostfix = "_cm";
inline constexpr uint64_t kCmConnectMs = 1000;
inline constexpr int kCmRunAttempts = 10;
inline constexpr int kCmReconnectAttempts = 20;
inline constexpr auto kCmNologinPause = std::chrono::seconds(1);
inline constexpr auto kCmRunPause = std::chrono::seconds(1);
inline constexpr auto kCmReconnectPause = std::chrono::milliseconds(300);

inline constexpr const char* kCmConnectFailed = "Failed to connect to connection manager";
inline constexpr const char* kCmExpected = "expected";
// The close reason a viewer gets when its request or file connection has no manager to serve it.
inline constexpr const char* kCmUnreachable = "The remote side could not start its connection manager";

using CmSender = channel::MailboxSender<ipc::Data>;
using CmReceiver = channel::MailboxReceiver<ipc::Data>;

// What the channel asks of the system; an empty member takes the default. The
// connection that starts the channel hands it in (tests give their own).
struct CmChannelHooks {
  // The active desktop user has no login shell (a greeter): wait for a real session.
  std::function<bool()> is_nologin_user;
  // The name of the effective user of the server process.
  std::function<std::string()> effective_user_name;
  // The uid of the active desktop user, whose "_cm" a root server reaches.
  std::function<std::optional<uint32_t>()> desktop_uid;
  // Starts this program in the active user's session; a child to track, or none.
  std::function<wyq_common::Result<std::optional<pid_t>>(const std::vector<std::string>&)> run_as_user;
  // Starts this program directly.
  std::function<wyq_common::Result<pid_t>(const std::vector<std::string>&)> spawn_self;
  // Time for the pauses between attempts.
  wyq_common::WaitClock* clock = nullptr;
};

// Where the manager of this server listens, and who must run it.
struct CmEndpoint {
  std::string path;
  uid_t uid = 0;
};
// A root server talks to the manager of the active desktop user (the one it
// starts there), in that user's socket directory; any other server to its own.
wyq_common::Result<CmEndpoint> cm_endpoint(const CmChannelHooks& hooks);

// The channel task. Ends when the manager cannot be reached or started, when the
// IPC stream fails, when the from-manager receiver is gone, or with "expected"
// once the connection drops its to-manager sender. It drops both ends, logs the
// reason at Warn and returns it.
asio::awaitable<wyq_common::Error> start_cm_ipc(CmReceiver to_cm, CmSender from_cm, CmChannelHooks hooks = {});

// Starts the task on `ex` when the slot still holds the to-manager receiver, and
// empties the slot, so that a connection runs at most one task; true when started.
bool ensure_cm_channel(std::optional<CmReceiver>& slot, const CmSender& from_cm, const asio::any_io_executor& ex,
                       CmChannelHooks hooks = {});

// What the manager is told of a connection's login, from the connection record.
struct CmLoginFacts {
  int32_t conn_id = 0;
  bool file_transfer = false;  // the session's file-transfer value is present
  bool view_camera = false;
  bool terminal = false;
  std::string avatar;  // of the recorded login request
  std::string port_forward_address;
  bool keyboard = false, clipboard = false, audio = false, file = false, restart = false, recording = false,
       block_input = false, privacy_mode = false;
  bool from_switch = false;
};
ipc::Login cm_login(const CmLoginFacts& facts, std::string peer_id, std::string peer_name, bool authorized);

// Announces the login to the manager (dropped when the task has ended). A login
// announced as not authorised waits for the local user: `waiting_for_cm_approval`
// follows `authorized`.
void try_start_cm(const CmSender& to_cm, const CmLoginFacts& facts, std::string peer_id, std::string peer_name,
                  bool authorized, bool& waiting_for_cm_approval);

// An `Authorize` from the manager counts only while a login announced as not
// authorised waits for it and the connection is not authorised yet; it is then
// used up. Any other is ignored (logged), so a stray or repeated one cannot open
// a session or run the authorisation twice.
bool take_cm_authorize(bool& waiting_for_cm_approval, bool authorized);

// File-system requests for the manager; dropped when the task has ended.
void send_fs(const CmSender& to_cm, ipc::FS request);
void request_read_dir(const CmSender& to_cm, std::string path, bool include_hidden);
void request_read_empty_dirs(const CmSender& to_cm, std::string path, bool include_hidden);

}  // namespace server

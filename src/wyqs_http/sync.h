#pragma once

// The management-API synchronisation: system information and heartbeats to the
// web console, and what its answers order. The loop runs on a thread of its own
// and owns its `LoopState`; the close broadcast, the accepted flag and the live
// connection list each have their own lock, taken alone and never across a request.
//
// The close broadcast: every connection holds a subscription and ends when its
// id is in a published list.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wyq_common/error.h"
#include "wyq_common/log_throttle.h"

namespace wyqs_http::sync {

using ConnIds = std::vector<int32_t>;
// Lists a slow subscriber may fall behind before it loses the oldest.
inline constexpr size_t kSignalCapacity = 16;

class SignalReceiver {
 public:
  struct Core {
    std::mutex mu;
    std::deque<ConnIds> pending;
    bool lagged = false;
    std::function<void()> wake;
  };
  explicit SignalReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) noexcept = default;
  ~SignalReceiver();

  // The next list; an error once after lists were lost; nothing when none waits.
  std::optional<wyq_common::Result<ConnIds>> try_recv();
  // Called on the publishing thread after each list.
  void set_waker(std::function<void()> wake);

 private:
  std::shared_ptr<Core> core_;
};

SignalReceiver subscribe_signal();
// Sends `ids` to every current subscriber.
void publish_signal(const ConnIds& ids);

// ---- the synchronisation loop ----

using Clock = std::chrono::steady_clock;

// Answers are small JSON objects: more is not read.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// Keys a strategy never sets: they decide where the program connects and whom it trusts.
inline constexpr std::string_view kServerKeys[] = {"custom-rendezvous-server", "relay-server", "api-server", "key"};
// The built-in setting that lets a strategy set them all the same.
inline constexpr std::string_view kAllowStrategyServers = "allow-strategy-server-keys";

struct PostAnswer {
  std::string text;
  bool verified_tls = false;  // straight over https with a checked certificate
};

// What the loop uses of the layers above it; the session server fills these in.
struct Hooks {
  std::function<std::string()> api_address;
  std::function<bool(std::string_view api)> public_host;  // the public service takes no sync
  std::function<std::vector<int32_t>()> live_conns;
  // A POST of a JSON body, the answer read to at most kMaxAnswerBytes.
  std::function<wyq_common::Result<PostAnswer>(const std::string& url, const std::string& body)> post;
  // The federation's signature (kind 0 heartbeat, 1 sysinfo) and its look at every answer;
  // the answer hook is true when it changed the device's identity.
  std::function<void(nlohmann::json& body, int kind, const std::string& url)> sign;
  std::function<bool(const PostAnswer& answer, const std::string& url, const std::string& id)> federation_answer;
  std::function<std::string(std::string_view key)> builtin_option;
  std::function<std::string()> active_username;
};

struct Timing {
  Clock::duration period = std::chrono::seconds(3);
  Clock::duration idle_heartbeat = std::chrono::seconds(15);
  Clock::duration upload_retry = std::chrono::seconds(120);
};

struct SystemInfoUploadState {
  bool uploaded = false;
  std::string url;
  std::string id;
  std::optional<std::string> username;
  std::optional<Clock::time_point> last_failed_upload;
};

struct LoopState {
  SystemInfoUploadState upload;
  std::optional<Clock::time_point> last_heartbeat;
  wyq_common::LogThrottle heartbeat_failed{std::chrono::seconds(600)};
};

// Starts the loop thread once (later calls do nothing).
void start(Hooks hooks, Timing timing = {});
bool server_accepted_sysinfo();
// Runs the loop on the calling thread for the rest of the process.
void sync_loop(Hooks hooks, Timing timing);
// One accepted tick.
void tick(LoopState& state, const Hooks& hooks, const Timing& timing, Clock::time_point now);

// The system information as gathered (no process is started for it).
nlohmann::json gather_sysinfo(const Hooks& hooks);
// What a heartbeat answer orders; members of the wrong type read as absent.
struct Orders {
  bool sysinfo = false;
  std::optional<ConnIds> disconnect;
  std::optional<int64_t> modified_at;
  bool has_strategy = false;
  std::optional<std::map<std::string, std::string>> strategy;  // none: invalid
};
// None when the answer is not a JSON object (read to a bounded depth, repeated keys refused).
std::optional<Orders> read_orders(std::string_view answer);
// The "config_options" of a strategy, or none when the strategy is invalid.
std::optional<std::map<std::string, std::string>> read_strategy(const nlohmann::json& strategy);
// Applies a strategy's options; false when they did not all land.
bool apply_config_options(const std::map<std::string, std::string>& options, const Hooks& hooks);
// The user of seat0's active session, read from systemd's state files (no process).
std::string active_username_from_seat();
// The heartbeat URL of an API address: empty for none or the public service.
std::string heartbeat_url(const std::string& api, const Hooks& hooks);

}  // namespace wyqs_http::sync

#pragma once

// The start of the controlled side's server (a `--server` process, or a desktop
// process that finds no server), its configuration sync with the root service,
// and the threads that live beside it.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "ipc/data.h"
#include "server/start/registration.h"
#include "wyq_common/wait_clock.h"

namespace server {

// Runs the start on a runtime of its own and blocks until it returns (which a
// server never does).
void start_server(bool is_server, bool no_server);
// `connection_host`: how a `--server` process's incoming streams become its
// connections; `input`, `displays`, `layouts` and `video`: the server's input
// record, display list, layout records and video services' record, which they
// share (none: ones of the server's own).
asio::awaitable<void> start_server_async(
    bool is_server, bool no_server, ConnectionHostMaker connection_host = {},
    input_service::InputStatePtr input = std::make_shared<input_service::InputState>(),
    std::shared_ptr<display_service::DisplayServiceState> displays = {},
    std::shared_ptr<display_service::LayoutRecords> layouts = {},
    std::shared_ptr<video_service::VideoServices> video = {});

// The body of the desktop application's default server thread.
void spawn_default_server_thread(bool no_server);

inline constexpr std::chrono::seconds kInitialSyncWait{3};

// ---- configuration sync with the root service ----

// Done once: the first sync succeeded or was given up. Dropping it counts as done.
class SyncSignal {
 public:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  explicit SyncSignal(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  SyncSignal(SyncSignal&&) noexcept = default;
  SyncSignal& operator=(SyncSignal&&) noexcept = default;
  ~SyncSignal() { send(); }
  void send() {
    if (channel_) channel_->try_send(asio::error_code{}, true);
    channel_.reset();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

struct SyncTiming {
  std::chrono::milliseconds step{300};      // attempt i waits i steps; the watch polls every step
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds answer_timeout{1000};
  uint32_t tries = 0;                       // 0: 30 in a session server, else 3
};

struct SyncStats {
  uint32_t attempts = 0;  // connection attempts so far
  uint32_t pushes = 0;
};

// Fetches the root service's records once, then pushes every local change to it.
// After its tries it keeps trying at the last interval, so that a root service
// that starts later still receives the changes. Returns only with its runtime.
asio::awaitable<void> sync_config_with_root(std::optional<SyncSignal> signal, SyncTiming timing = {},
                                            wyq_common::WaitClock& clock = wyq_common::steady_wait_clock(),
                                            SyncStats* stats = nullptr);

// Whether the root's record counts as empty (nothing to adopt).
bool is_empty_config(const wyq_common::config::Config& config);

// ---- threads beside the server ----

// Serves the main channel on this thread; when that fails, ends the process with 255.
// Both release the keys the server's `input` holds before the process ends.
void start_ipc_listener_thread(input_service::InputStatePtr input);
// SIGINT ends the server with status 0; false (with the reason) when it cannot be installed.
wyq_common::Result<void> install_interrupt_handler(input_service::InputStatePtr input);

}  // namespace server

// The server start in its two modes and the threads that live beside the server.

#include "server/start/start.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/probes/nat_type.h"
#include "common/probes/server_latency.h"
#include "ipc/connection.h"
#include "ipc/server.h"
#include "pellam_client/switch_sides.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "platform/users.h"
#include "rendezvous_mediator/mediator.h"
#include "server/connection/connection.h"
#include "server/core/process_flags.h"
#include "server/core/registries.h"
#include "server/display/display_probes.h"
#include "server/input/cursor_service.h"
#include "server/input/held_keys.h"
#include "server/input/input_paste.h"
#include "server/input/rdp_input.h"
#include "server/input/uinput/client.h"
#include "server/start/input_wiring.h"
#include "server/terminal/terminal_service.h"
#include "server/wayland/capture_wiring.h"
#include "wyq_common/config/config.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"
#include "wyqs_http/sync.h"

namespace server {

namespace {

constexpr size_t kSeparatelyMappedBuffer = 256 * 1024;

constexpr std::string_view kLogTarget = "libtarnovel::server";

using wyq_common::config::Config;
using wyq_common::config::Config2;

void log_display_environment_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!wyq_common::log::enabled(wyq_common::log::Level::Info, kLogTarget)) return;
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      const char* v = std::getenv(name);
      WLOG_INFO("{}={}", name, v ? std::string(v) : std::string("(not set)"));
    }
  });
}

// What the main channel's handler does with option changes: the rendezvous
// client follows them.
ipc::ServerHooks ipc_hooks(const input_service::InputStatePtr& input) {
  ipc::ServerHooks h;
  h.apply_changed_options = [](const ipc::NetworkOptionsSnapshot& s) {
    rendezvous_mediator::apply_changed_options(s);
  };
  h.rendezvous_restart = [] { rendezvous_mediator::restart(); };
  h.test_rendezvous_server = [] { common::test_rendezvous_server(); };
  h.start_network_probes = [] { common::start_nat_test(); };
  h.control_permissions_remote_modify = [] { return control_permissions_remote_modify(); };
  // The root service restarts this server only while the answer is 0: every
  // authorised connection counts, and so does every kept terminal.
  h.terminal_session_count = [] { return open_session_count(); };
  h.fix_key_down_timeout_at_exit = [input] { input_service::fix_key_down_timeout_at_exit(*input); };
  h.server_accepted_sysinfo = [] { return wyqs_http::sync::server_accepted_sysinfo(); };
  add_screencast_ipc_hooks(h);
  return h;
}

// The worker threads beside the caller's: a few are plenty for the server's tasks.
unsigned runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 2U, 4U); }

asio::awaitable<void> run_client_mode(bool no_server) {
  auto conn = co_await ipc::connect(1000, "");
  if (conn) {
    ipc::Data request{ipc::Data::SyncConfig{}};
    if (co_await conn->send(request)) {
      auto answer = co_await conn->next_timeout(1000);
      if (answer && *answer) {
        if (auto* sc = std::get_if<ipc::Data::SyncConfig>(&(*answer)->value); sc && sc->value) {
          auto& [c, c2] = *sc->value;
          if (auto r = Config::set(std::move(c)); r && *r) WLOG_INFO("config synced");
          if (auto r = Config2::set(std::move(c2)); r && *r) WLOG_INFO("config2 synced");
        }
      }
    }
    co_return;
  }
  WLOG_INFO("server not started: {}, no_server: {}", conn.error().message, no_server);
  if (!no_server) {
    WLOG_INFO("try start server");
    platform::spawn_detached_thread([] { start_server(true, false); });
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    platform::spawn_detached_thread([] { start_server(false, true); });
  }
}

asio::awaitable<void> initial_sync() {
  if (platform::effective_user_name() == "root") co_return;  // a root server keeps its own files
  auto ex = co_await asio::this_coro::executor;
  if (!IS_SERVER_PROCESS()) {
    asio::co_spawn(wyq_common::own_strand(ex), sync_config_with_root(std::nullopt), asio::detached);
    co_return;
  }
  auto channel = std::make_shared<SyncSignal::Channel>(ex, 1);
  asio::co_spawn(wyq_common::own_strand(ex), sync_config_with_root(SyncSignal(channel)), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  // Where the wait begins: a busy machine may take a while to get here from the start.
  WLOG_INFO("waiting up to {}s for initial config sync", kInitialSyncWait.count());
  asio::steady_timer timer(ex, kInitialSyncWait);
  auto first = co_await (channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    WLOG_WARN("timed out waiting {}s for initial config sync, continue startup and keep syncing in background",
              kInitialSyncWait.count());
  }
}

// ---- interrupt ----

int& interrupt_pipe_write() {
  static int fd = -1;
  return fd;
}

void on_interrupt(int) {
  const char b = 1;
  ssize_t ignored = ::write(interrupt_pipe_write(), &b, 1);
  (void)ignored;
}

}  // namespace

wyq_common::Result<void> install_interrupt_handler(input_service::InputStatePtr input) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return wyq_common::make_error("MultipleHandlers");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    installed = false;
    return wyq_common::make_error(std::string("pipe: ") + std::strerror(errno));
  }
  interrupt_pipe_write() = fds[1];
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    installed = false;
    return wyq_common::make_error(std::string("sigaction: ") + std::strerror(errno));
  }
  platform::spawn_detached_thread([read_fd = fds[0], input = std::move(input)] {
    char b = 0;
    while (::read(read_fd, &b, 1) != 1) {
    }
    // No key of a peer stays down after the process; the configuration on its
    // way to disk is kept.
    input_service::fix_key_down_timeout_at_exit(*input);
    wyq_common::config::wait_for_pending_saves();
    std::fflush(nullptr);
    std::_Exit(0);
  });
  return {};
}

void start_ipc_listener_thread(input_service::InputStatePtr input) {
  auto error = ipc::run_listener_blocking("", ipc_hooks(input));
  WLOG_ERROR("Failed to start ipc: {}", error.message);
  // A healthy holder of the channel is left alone; only a hung one is told to close.
  const int status = ipc::on_main_listener_failure(error);
  wyq_common::config::wait_for_pending_saves();
  std::fflush(nullptr);
  std::_Exit(status);
}

asio::awaitable<void> start_server_async(bool is_server, bool no_server, ConnectionHostMaker connection_host,
                                         input_service::InputStatePtr input,
                                         std::shared_ptr<display_service::DisplayServiceState> displays,
                                         std::shared_ptr<display_service::LayoutRecords> layouts,
                                         std::shared_ptr<video_service::VideoServices> video) {
  log_display_environment_once();
  if (!is_server) {
    co_await run_client_mode(no_server);
    co_return;
  }
  // Session buffers past this size are mapped apart, so that they go back when freed.
  platform::map_large_buffers_apart(kSeparatelyMappedBuffer);
  install_capture_wiring();
  install_input_wiring(input);
  platform::spawn_detached_thread([input] { start_ipc_listener_thread(input); });
  if (auto r = install_interrupt_handler(input); !r) WLOG_ERROR("Failed to set Ctrl-C handler: {}", r.error().message);
  if (!layouts) layouts = std::make_shared<display_service::LayoutRecords>();
  if (!IS_X11()) uinput::start_uinput_devices(layouts);
  co_await initial_sync();
  RegistrationStart registration;
  registration.connection_host = std::move(connection_host);
  registration.input = std::move(input);
  registration.displays = std::move(displays);
  registration.layouts = std::move(layouts);
  registration.video = std::move(video);
  co_await start_registration(std::move(registration));
}

void start_server(bool is_server, bool no_server) {
  // The server's input record: its services (through the registration) and its
  // connections (through the hooks) share it.
  auto input = std::make_shared<input_service::InputState>();
  auto displays = std::make_shared<display_service::DisplayServiceState>();
  auto layouts = std::make_shared<display_service::LayoutRecords>();
  auto video = video_service::make_video_services();
  ConnectionHooks hooks = input_connection_hooks(input, displays, layouts);
  // The connections' video services, and the encoder the start makes before any login.
  hooks.video = video;
  auto capture = capture_wiring(displays, layouts);
  hooks.capture = std::move(capture.connection);
  hooks.video_capture = std::move(capture.video);
  // A monitor whose geometry changed restarts its video loop, with a notice to the viewers.
  if (is_server) hooks.video_capture.display_changed = display_service::display_change_check(displays);
  // Terminal requests go to the service that the login attached.
  hooks.terminal_action = terminal_service::action_runner();
  // A peer that asked to switch sides gets a viewer from this side, carrying its code.
  hooks.switch_sides = [](const std::string& peer_id, const ipc::SwitchSidesCode& code) {
    pellam_client::start_switch_sides_viewer(peer_id, ipc::format_uuid(code));
  };
  // A peer that lost a shape asks for it by id.
  hooks.cursor_lookup = [input](uint64_t id) { return input_service::cached_cursor_message(*input, id); };
  // The portal keyboard's pastes are remembered in the same record, so the
  // clipboard service does not send them back.
  if (is_server) {
    rdp_input::set_clipboard_setter(
        [input](const std::string& text) { return input_service::set_clipboard_content(*input, text); });
  }
  // Every connection of the server gets a copy of the hooks.
  auto host = [hooks = std::move(hooks)](const ServerPtr& server) { return connection_host(server, hooks); };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < runtime_threads(); ++i) workers.emplace_back([&io] { io.run(); });
  // Each task of this loop runs on a strand of its own: the arms of a race
  // (`a || b`) cancel each other from their own threads.
  auto start = start_server_async(is_server, no_server, std::move(host), std::move(input), std::move(displays),
                                  std::move(layouts), std::move(video));
  asio::co_spawn(wyq_common::own_strand(io.get_executor()), std::move(start), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        WLOG_ERROR("server start failed: {}", ex.what());
      }
    }
    work.reset();
    io.stop();
  });
  io.run();
  for (auto& t : workers) t.join();
}

void spawn_default_server_thread(bool no_server) { start_server(false, no_server); }

}  // namespace server

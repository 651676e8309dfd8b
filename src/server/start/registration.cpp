// Brings up the server's network side and runs the registration cycles.

#include "server/start/registration.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/noted.h"
#include "common/identity/app.h"
#include "common/probes/nat_type.h"
#include "common/probes/server_latency.h"
#include "common/servers/servers.h"
#include "kestrel/codec/codec.h"
#include "lan_discovery/lan.h"
#include "pellam_federazione/failover.h"
#include "platform/thread.h"
#include "rendezvous_mediator/direct_server.h"
#include "rendezvous_mediator/requests.h"
#include "server/core/audit_post.h"
#include "server/core/background.h"
#include "server/core/web_console_sync.h"
#include "server/start/standard_services.h"
#include "server/video/video_service.h"
#include "wyq_common/config/config.h"
#include "wyq_common/in_turn.h"
#include "wyq_common/log.h"
#include "wyqs_http/curl_library.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server";
using wyq_common::config::Config;

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// What the federation reaches of the rendezvous client above it.
pellam_federazione::Hooks federation_hooks() {
  pellam_federazione::Hooks h;
  h.restart_rendezvous = [] { rendezvous_mediator::restart(); };
  h.configured_api_server = [] {
    return common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  };
  return h;
}

// PT_FEDERATION_TICK_MS (10 to 1000) shortens the watcher's one-second step, so
// that a test sees a fail-over in seconds; it can only make the watcher faster.
void start_federation_watcher() {
  if (const char* tick = std::getenv("PT_FEDERATION_TICK_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(tick, &end, 10);
    if (end != tick && *end == '\0' && ms >= 10 && ms <= 1000) {
      auto env = pellam_federazione::failover_env();
      env.tick = std::chrono::milliseconds(ms);
      pellam_federazione::set_failover_env(std::move(env));
    }
  }
  pellam_federazione::start_watcher(federation_hooks());
}

}  // namespace

asio::awaitable<void> start_registration(RegistrationStart start) {
  common::start_nat_test();
  // Nobody can reach an outgoing-only device: nothing to serve.
  if (wyq_common::config::is_outgoing_only()) co_await sleep_forever();
  start_web_console_sync(federation_hooks());

  start_child_reaper();
  rendezvous_mediator::install_request_handlers();
  // Every session server: the root service starts it as the desktop user, and
  // fail-over must run there as well.
  start_federation_watcher();
  auto displays = start.displays ? start.displays : std::make_shared<display_service::DisplayServiceState>();
  auto layouts = start.layouts ? start.layouts : std::make_shared<display_service::LayoutRecords>();
  const auto video = start.video ? start.video : video_service::make_video_services();
  ServerPtr server = new_server(start.input, std::move(displays), std::move(layouts));
  if (start.on_server) start.on_server(server);
  const incoming::ConnectionHostPtr conn_host = start.connection_host ? start.connection_host(server) : nullptr;

  if (Config::get_option("stop-service") == "Y") platform::spawn_detached_thread(common::test_rendezvous_server);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(wyq_common::own_strand(ex), rendezvous_mediator::direct_server(conn_host), asio::detached);
  if (common::is_installed()) {
    platform::spawn_detached_thread([] {
      if (auto r = lan::start_listening(); !r) channel::note_failure(kLogTarget, r.error().message);
    });
  }
  // A server that audits its connections loads libcurl now, not at its first
  // connection: the load holds the dynamic loader's lock for 10-20 ms, and the
  // session's own threads stall behind it (its challenge left that much later).
  if (!audit_url(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"), "conn").empty()) {
    platform::spawn_detached_thread([] { (void)wyqs_http::curl_library::library(); });
  }
  // The AV1 speed test runs once per process and only until it has a stored result.
  if (!Config::get_option("av1-test").empty()) {
    WLOG_INFO("skip test av1");
  } else {
    static std::once_flag av1_test_once;
    std::call_once(av1_test_once, [&video] {
      // Before the thread starts: a peer that logs in meanwhile must not get AV1.
      kestrel::common::codec::set_av1_test_state(kestrel::common::codec::Av1TestState::Running);
      platform::spawn_detached_thread([video] {
        video_service::prepare_encoder_ahead_of_login(*video);
        kestrel::common::codec::run_av1_test();
        video_service::drop_unasked_encoder(*video);
      });
    });
  }

  rendezvous_mediator::LoopSettings loops = start.loops;
  // While the service is stopped every connected peer hears so, once a cycle.
  loops.on_service_stopped = [weak = std::weak_ptr<Server>(server)] {
    if (auto s = weak.lock()) s->send_stop_notice();
  };
  co_await rendezvous_mediator::run_registration_cycles(conn_host, std::move(loops));
}

}  // namespace server

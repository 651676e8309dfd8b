// Keeps this user's configuration and the root service's copy equal over "_service".

#include "ipc/connection.h"
#include "rendezvous_mediator/mediator.h"
#include "server/core/process_flags.h"
#include "server/start/start.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server";
constexpr std::string_view kServiceChannel = "_service";

using wyq_common::config::Config;
using wyq_common::config::Config2;

struct Records {
  Config config;
  Config2 config2;
};

}  // namespace

bool is_empty_config(const Config& config) {
  return (config.id.empty() && config.enc_id.empty()) || config.key_pair.secret_key.empty();
}

asio::awaitable<void> sync_config_with_root(std::optional<SyncSignal> signal, SyncTiming timing,
                                            wyq_common::WaitClock& clock, SyncStats* stats) {
  Records last{Config::get(), Config2::get()};
  bool root_config_empty = false;
  const uint32_t tries = timing.tries ? timing.tries : (IS_SERVER_PROCESS() ? 30 : 3);
  WLOG_DEBUG("#tries of ipc service connection: {}", tries);

  std::optional<ipc::Connection> conn;
  for (uint32_t i = 1; !conn; ++i) {
    // After the last try the pause stays at its last length, for as long as it takes.
    const uint32_t steps = std::min(i, tries);
    co_await clock.wait_for(timing.step * steps);
    if (stats) ++stats->attempts;
    auto connected = co_await ipc::connect(timing.connect_timeout.count(), kServiceChannel);
    if (!connected) {
      if (i <= tries) WLOG_INFO("#{} try: failed to connect to ipc_service", i);
    } else {
      ipc::Data request{ipc::Data::SyncConfig{}};
      bool done = false;
      if (co_await connected->send(request)) {
        auto answer = co_await connected->next_timeout(timing.answer_timeout.count());
        if (answer && *answer) {
          if (auto* sc = std::get_if<ipc::Data::SyncConfig>(&(*answer)->value); sc && sc->value) {
            auto before = ipc::snapshot_network_options();
            auto& [c, c2] = *sc->value;
            if (!is_empty_config(c)) {
              if (!(c == last.config)) {
                last.config = c;
                (void)Config::set(std::move(c));
                WLOG_INFO("sync config from root");
              }
              if (!(c2 == last.config2)) {
                last.config2 = c2;
                (void)Config2::set(std::move(c2));
                WLOG_INFO("sync config2 from root");
              }
            } else {
              root_config_empty = true;
            }
            if (signal) signal->send();
            signal.reset();
            rendezvous_mediator::apply_changed_options(before);
            done = true;
          }
        }
      }
      if (done) {
        conn.emplace(std::move(*connected));
      } else {
        WLOG_WARN("initial config sync from root failed, reconnecting to ipc_service");
      }
    }
    if (!conn && i == tries) {
      // The start stops waiting; the sync goes on at the last interval.
      if (signal) signal->send();
      signal.reset();
      WLOG_WARN("no config sync from root after {} tries, trying again every {} ms", tries,
                (timing.step * tries).count());
    }
  }

  while (true) {
    co_await clock.wait_for(timing.step);
    Records now{Config::get(), Config2::get()};
    const bool changed = !(now.config == last.config) || !(now.config2 == last.config2);
    if (!changed && !(root_config_empty && !is_empty_config(now.config))) continue;
    if (root_config_empty) {
      WLOG_INFO("root config is empty, sync our config to root");
    } else {
      WLOG_INFO("config updated, sync to root");
    }
    ipc::Data push{ipc::Data::SyncConfig{std::tuple{now.config, now.config2}}};
    auto sent = co_await conn->send(push);
    if (!sent) {
      WLOG_ERROR("sync config to root failed: {}", sent.error().message);
      auto again = co_await ipc::connect(timing.connect_timeout.count(), kServiceChannel);
      if (again) {
        conn.emplace(std::move(*again));
        WLOG_INFO("reconnected to ipc_service");
      }
      continue;
    }
    if (stats) ++stats->pushes;
    last = std::move(now);
    (void)co_await conn->next_timeout(timing.answer_timeout.count());
    root_config_empty = false;
  }
}

}  // namespace server

// The registration cycles while the service is stopped.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "rendezvous_mediator/mediator.h"
#include "server/connection/connection.h"
#include "server/core/server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using wyq_common::config::Config;

class StoppedService : public test::TempHome {};

TEST_F(StoppedService, EveryCycleTellsEachConnectedPeerAndRegistersNothing) {
  Config::set_options({{"stop-service", "Y"}, {"custom-rendezvous-server", "127.0.0.1:1"}});
  auto server = std::make_shared<server::Server>();
  server::QueueReceiver main1, main2;
  server->add_connection(server::ConnSubscriber{1, main1.sender(), std::nullopt});
  server->add_connection(server::ConnSubscriber{2, main2.sender(), std::nullopt});

  rendezvous_mediator::LoopSettings fast;
  fast.retry_wait_ms = 1;
  fast.pause_granularity_ms = 1;
  fast.on_service_stopped = [&server] { server->send_stop_notice(); };
  wyq_common::log::Capture logs;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, rendezvous_mediator::run_registration_cycles(server::connection_host(server), fast, 3),
                 [&](std::exception_ptr) { done = true; });
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(logs.count_containing("start rendezvous mediator"), 0u);
  for (auto* q : {&main1, &main2}) {
    ASSERT_EQ(q->size(), 3u);
    while (auto item = q->try_pop()) EXPECT_TRUE(item->message->misc().stop_service());
  }
  Config::set_options({});
}

}  // namespace

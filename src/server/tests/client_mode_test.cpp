// The start in client mode against a server answering on the main channel.

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "ipc/listener.h"
#include "ipc/server.h"
#include "server/start/start.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

class ClientMode : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    app_ = "PtClientT" + std::to_string(::getpid());
    wyq_common::config::set_app_name(app_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(ipc::get_path("")).parent_path(), ec);
    wyq_common::config::set_app_name("PellamTarnovel");
    test::TempHome::TearDown();
  }
  std::string app_;
};

TEST_F(ClientMode, SyncsFromARunningServerAndStartsNone) {
  asio::io_context io;
  std::promise<bool> up;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await ipc::new_listener("");
        up.set_value(listener.has_value());
        if (listener) co_await ipc::serve_listener(std::move(*listener), "");
      },
      asio::detached);
  std::thread loop([&] { io.run(); });
  if (!up.get_future().get()) {
    io.stop();
    loop.join();
    FAIL() << "no main-channel listener";
  }

  wyq_common::log::Capture logs;
  server::start_server(false, false);  // returns after one exchange
  EXPECT_EQ(logs.count("try start server"), 0u);
  EXPECT_EQ(logs.count_containing("server not started"), 0u);
  // The same process: the records it got are its own, so nothing changed.
  EXPECT_EQ(logs.count("config synced"), 0u);
  EXPECT_EQ(logs.count("config2 synced"), 0u);

  io.stop();
  loop.join();
}

}  // namespace

// The connection manager's thread in this process: the listener, a session served
// through it, and a second manager that cannot take the channel.

#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "ipc_task_support.h"
#include "temp_home.h"
#include "ui_cm_interface/quit.h"
#include "ui_cm_interface/start.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ui_cm_interface;

// Events from the manager's thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> got;
  CmEventSink sink = make_event_sink([this](nlohmann::json j) {
    std::lock_guard lock(mu);
    got.push_back(std::move(j));
    cv.notify_all();
  });
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

class CmListener : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    app_ = "PtCmL" + std::to_string(::getpid());
    wyq_common::config::set_app_name(app_);
    cm_test::clear_table();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(::geteuid(), "_cm"), ec);
    cm_test::clear_table();
    test::TempHome::TearDown();
  }
  std::string app_;
};

TEST_F(CmListener, ServesSessionsAndASecondManagerQuits) {
  Events events;
  std::thread first([&] { EXPECT_FALSE(start_ipc_thread(events.sink)); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(ipc::get_path("_cm")) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ipc::get_path("_cm")));
  EXPECT_EQ(fs::status(ipc::get_path("_cm")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second manager: the live one keeps the channel, this one quits.
  int quits = 0;
  set_quit_hook([&] { ++quits; });
  wyq_common::log::Capture cap;
  Events second;
  EXPECT_TRUE(start_ipc_thread(second.sink));
  set_quit_hook({});
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(cap.count_containing("Failed to start cm ipc server: "), 1u);

  asio::io_context io;
  auto conn = test::run(io, ipc::connect(1000, "_cm"));
  ASSERT_TRUE(conn) << conn.error().message;
  ipc::Login l;
  l.id = 11;
  l.peer_id = "p11";
  ASSERT_TRUE(test::run(io, conn->send(ipc::Data{l})));
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.got[0]["client"]["id"], 11);
  EXPECT_TRUE(second.got.empty());

  stop_ipc_thread();
  first.join();
}

}  // namespace

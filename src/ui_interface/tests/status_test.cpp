// The status worker against a main channel in the test process: what it asks and
// how often, what it keeps of the answers, and what a broken channel does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fake_main.h"
#include "ui_cm_interface/quit.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"
#include "eventually.h"

namespace {

using test::eventually;

using namespace ui_test;
using wyq_common::config::Config;

std::vector<Data> tick_requests() {
  return {Data{Data::OnlineStatus{}}, Data{Data::Options{}}, config("id", std::nullopt),
          config("temporary-password", std::nullopt), Data{Data::ControlPermissionsRemoteModify{}}};
}


class StatusWorker : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
    ui_interface::service_status().set(0);
    ui_interface::service_state().set(ui_interface::ServiceState::Unknown);
    ui_interface::cached_temporary_password().set("");
    ui_interface::option_cache().set({});
    quits_ = 0;
    ui_cm_interface::set_quit_hook([this] { ++quits_; });
  }
  void TearDown() override {
    worker_.reset();
    ui_cm_interface::set_quit_hook({});
    ipc_test::ChannelTest::TearDown();
  }
  void start_worker(ui_interface::SyncSettings settings = {}) {
    worker_.emplace();
    asio::co_spawn(worker_->io(), ui_interface::sync_service_state(settings), asio::detached);
  }

  std::atomic<int> quits_{0};
  std::optional<ipc_test::LoopThread> worker_;
};

TEST_F(StatusWorker, AsksFiveQuestionsOnceASecondAndTheReadsNeverWait) {
  FakeMain main([](const Data& d) {
    if (!std::holds_alternative<Data::OnlineStatus>(d.value)) return std::vector<Data>{};
    return std::vector<Data>{Data{Data::OnlineStatus{std::tuple{int64_t{5}, true}}},
                             config("temporary-password", "pw-1"),
                             Data{Data::Options{ui_interface::OptionMap{{"from-server", "Y"}}}}};
  });
  start_worker();
  const auto rounds = main.wait_for(FakeMain::is<Data::OnlineStatus>(), 3, 15s);
  ASSERT_EQ(rounds.size(), 3u);
  for (size_t i = 1; i < rounds.size(); ++i) {
    EXPECT_GE(rounds[i].at - rounds[i - 1].at, 900ms) << "round " << i;
  }
  const auto all = main.received();
  const auto asked = tick_requests();
  ASSERT_GE(all.size(), 2 * asked.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].data, asked[i % asked.size()]) << i;
  EXPECT_EQ(main.connections(), 1);
  EXPECT_TRUE(eventually([] { return ui_interface::get_connect_status() == 1; }));
  EXPECT_EQ(ui_interface::temporary_password(), "pw-1");
  EXPECT_EQ(ui_interface::get_option("from-server"), "Y");

  // The page's reads only copy a cached value.
  const auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    (void)ui_interface::get_connect_status();
    (void)ui_interface::temporary_password();
    (void)ui_interface::get_option("from-server");
  }
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(StatusAnswers, KeepWhatTheServerSays) {
  struct Case {
    const char* what;
    Data answer;
    int32_t status;
    std::string password;
    ui_interface::OptionMap options;
  };
  const ui_interface::OptionMap before{{"kept-before", "1"}};
  const Case cases[] = {
      {"positive status", Data{Data::OnlineStatus{std::tuple{int64_t{5}, true}}}, 1, "", before},
      {"zero status", Data{Data::OnlineStatus{std::tuple{int64_t{0}, false}}}, 0, "", before},
      {"negative status", Data{Data::OnlineStatus{std::tuple{int64_t{-2}, false}}}, -2, "", before},
      {"status request", Data{Data::OnlineStatus{}}, 7, "", before},
      {"password", config("temporary-password", "pw-1"), 7, "pw-1", before},
      {"password without value", config("temporary-password", std::nullopt), 7, "", before},
      {"another name", config("id", "x"), 7, "", before},
      // Replaced, not merged: the old key is gone.
      {"options", Data{Data::Options{ui_interface::OptionMap{{"a", "1"}}}}, 7, "", {{"a", "1"}}},
      {"options request", Data{Data::Options{}}, 7, "", before},
      {"mouse time", Data{Data::MouseMoveTime{3}}, 7, "", before},
      {"permission flag", Data{Data::ControlPermissionsRemoteModify{true}}, 7, "", before},
  };
  for (const auto& c : cases) {
    ui_interface::service_status().set(7);
    ui_interface::cached_temporary_password().set("");
    ui_interface::option_cache().set(before);
    Data answer = c.answer;
    ui_interface::take_server_answer(answer);
    EXPECT_EQ(ui_interface::get_connect_status(), c.status) << c.what;
    EXPECT_EQ(ui_interface::temporary_password(), c.password) << c.what;
    EXPECT_EQ(ui_interface::option_cache().get(), c.options) << c.what;
  }
}

TEST_F(StatusWorker, UnreachableServerReadsMinusOneUntilItStarts) {
  start_worker();
  ASSERT_TRUE(eventually([] { return ui_interface::get_connect_status() == -1; }, 5s));
  FakeMain main([](const Data& d) {
    if (std::holds_alternative<Data::OnlineStatus>(d.value)) {
      return std::vector<Data>{Data{Data::OnlineStatus{std::tuple{int64_t{3}, true}}}};
    }
    return std::vector<Data>{};
  });
  EXPECT_TRUE(eventually([] { return ui_interface::get_connect_status() == 1; }));
  // Never reaching the server is no reason for the connection manager to quit.
  EXPECT_EQ(quits_, 0);
}

TEST_F(StatusWorker, ABrokenChannelQuitsOnlyTheConnectionManager) {
  for (const bool cm : {false, true}) {
    SCOPED_TRACE(cm ? "--cm" : "main window");
    quits_ = 0;
    // The round before left its last answer cached: status 1 must come from this worker.
    ui_interface::service_status().set(0);
    FakeMain main([](const Data& d) {
      if (std::holds_alternative<Data::OnlineStatus>(d.value)) {
        return std::vector<Data>{Data{Data::OnlineStatus{std::tuple{int64_t{1}, true}}}};
      }
      return std::vector<Data>{};
    });
    ui_interface::SyncSettings settings;
    settings.cm_process = cm;
    start_worker(settings);
    ASSERT_TRUE(eventually([] { return ui_interface::get_connect_status() == 1; }));
    main.close_all();
    ASSERT_TRUE(eventually([] { return ui_interface::get_connect_status() == -1; }));
    // Either way the worker comes back after its pause.
    EXPECT_TRUE(main.wait_connections(2));
    EXPECT_EQ(quits_, cm ? 1 : 0);
    worker_.reset();
  }
}

TEST_F(StatusWorker, AServerThatStopsAnsweringIsSilentAndItsPasswordIsNotKept) {
  std::atomic<bool> answering{true};
  FakeMain main([&](const Data& d) {
    if (!answering || !std::holds_alternative<Data::OnlineStatus>(d.value)) return std::vector<Data>{};
    return std::vector<Data>{Data{Data::OnlineStatus{std::tuple{int64_t{1}, true}}},
                             config("temporary-password", "pw-1")};
  });
  ui_interface::SyncSettings settings;
  settings.period = 200ms;
  settings.silence = 1s;
  start_worker(settings);
  ASSERT_TRUE(eventually([] { return ui_interface::temporary_password() == "pw-1"; }));
  EXPECT_EQ(ui_interface::service_state().get(), ui_interface::ServiceState::Answering);
  // The channel stays open: only the silence tells.
  answering = false;
  ASSERT_TRUE(eventually([] { return ui_interface::service_state().get() == ui_interface::ServiceState::Silent; }, 5s));
  EXPECT_EQ(ui_interface::get_connect_status(), 0);
  EXPECT_EQ(ui_interface::temporary_password(), "");
  EXPECT_FALSE(ui_interface::renew_temporary_password());
  answering = true;
  EXPECT_TRUE(eventually([] { return ui_interface::temporary_password() == "pw-1"; }));
  EXPECT_EQ(ui_interface::service_state().get(), ui_interface::ServiceState::Answering);
  EXPECT_EQ(main.connections(), 1);
}

class StatusFreshProcess : public ipc_test::ChannelTest {};

TEST_F(StatusFreshProcess, FirstUseReadsTheOwnConfigurationAndOneWorkerStarts) {
  // Run again in a process of its own: the caches and the worker exist once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)Config::set_option("custom-rendezvous-server", "own.example");
        bool ok = ui_interface::get_connect_status() == 0 && ui_interface::temporary_password().empty() &&
                  ui_interface::get_option("custom-rendezvous-server") == "own.example";
        {
          FakeMain main;
          // Two threads at once, then once more.
          std::thread a(ui_interface::init_global_worker);
          std::thread b(ui_interface::init_global_worker);
          a.join();
          b.join();
          ui_interface::init_global_worker();
          // By its second round a second worker would have connected too.
          ok = ok && main.wait_for(FakeMain::is<Data::OnlineStatus>(), 2).size() == 2;
          ok = ok && main.connections() == 1;
        }
        // The parent's tear-down cleans only its own directories.
        std::error_code ec;
        std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
        std::filesystem::remove_all(home(), ec);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#pragma once

// A private application name (so private socket directories) and a fresh HOME per test.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace ipc_test {

namespace fs = std::filesystem;

class ChannelTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    app_ = "PtIpcT" + std::to_string(::getpid()) + std::string(info->name()).substr(0, 12);
    wyq_common::config::set_app_name(app_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
    fs::remove_all(ipc::socket_dir(::geteuid(), "_service"), ec);
    test::TempHome::TearDown();
  }
  std::string app_;
};

// A loop on a thread of its own, stopped and joined at the end.
class LoopThread {
 public:
  LoopThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace ipc_test

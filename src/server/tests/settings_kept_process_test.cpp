// The stored files of a running `--server` changed from several processes at once,
// through every road that writes them: one-shot commands, the main channel (the
// road of the window's setters) and the configuration sync. Every change is kept.
//
// The server runs in its own box (HOME and /tmp), so these tests need root.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::RendezvousTestServer;
using test::main_channel;
using test::ServerBox;
using Json = nlohmann::json;

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of `key = '...'` in a stored file; none when absent.
std::optional<std::string> stored(const std::string& text, const std::string& key) {
  std::smatch m;
  const std::regex line("(^|\n)\"?" + key + "\"? = '([^']*)'");
  if (!std::regex_search(text, m, line)) return std::nullopt;
  return m[2].str();
}

using Outcome = std::pair<int, std::string>;

class SettingsKept : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Kept-Pass-4rk";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the commands want an installed copy, the box a mount namespace";
  }
  // `users_servers`: the servers were chosen in the window (or with `--config`);
  // without it they are as a fresh install holds them.
  void start(bool users_servers) {
    box_.seed_device("123456789");
    box_.set_options({{"key", rv_.key()}, {"custom-rendezvous-server", rv_.host()}}, users_servers);
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_path(box_.main_socket())) << box_.log_text();
  }

  fs::path settings_file() const { return box_.config_file().parent_path() / "PellamTarnovel2.toml"; }
  std::string settings() const { return file_text(settings_file()); }
  std::string device() const { return file_text(box_.config_file()); }

  // Every command at once, each in a process of its own; their outcomes in order.
  std::vector<Outcome> at_once(const std::vector<std::function<Outcome()>>& commands) {
    std::vector<std::future<Outcome>> running;
    for (const auto& c : commands) running.push_back(std::async(std::launch::async, c));
    std::vector<Outcome> out;
    for (auto& r : running) out.push_back(r.get());
    return out;
  }
  std::function<Outcome()> command(std::vector<std::string> args) {
    return [this, args] { return box_.run_installed(args); };
  }
  std::function<Outcome()> main_request(std::string json) {
    return [this, json] {
      const auto replies = main_channel(box_.main_socket(), {json});
      return Outcome{replies.empty() || replies[0] == "TIMEOUT" || replies[0] == "EOF", ""};
    };
  }

  RendezvousTestServer rv_;
  ServerBox box_;
};

TEST_F(SettingsKept, AServerChosenWithTheOptionCommandOutlivesTheNextCommand) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const auto [s1, o1] = box_.run_installed({"--option", "custom-rendezvous-server", "10.1.2.3"});
  ASSERT_EQ(s1, 0) << o1;
  const auto [s2, o2] = box_.run_installed({"--set-unlock-pin", "482913"});
  ASSERT_EQ(s2, 0) << o2;
  EXPECT_EQ(stored(settings(), "custom-rendezvous-server"), "10.1.2.3") << settings();
  const auto [s3, o3] = box_.run_installed({"--option", "custom-rendezvous-server"});
  EXPECT_EQ(o3, "10.1.2.3\n") << settings();
  EXPECT_NE(stored(settings(), "unlock_pin").value_or(""), "") << settings();
}

TEST_F(SettingsKept, EveryRoadAtOnceKeepsEveryChange) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const std::string password_before = stored(device(), "password").value_or("");
  ASSERT_NE(password_before, "") << device();

  // The server takes these through its main channel: options, a new password and a
  // new ID (confirmed by the rendezvous server first); beside them the window's
  // reading of the ID, which stores in its own process what the server answers.
  std::vector<std::function<Outcome()>> through_server = {
      command({"--option", "by-command-1", "1"}),
      command({"--option", "by-command-2", "2"}),
      command({"--password", "Kept-Pass-5new"}),
      command({"--set-id", "kept_id_42"}),
      command({"--get-id"}),
      command({"--get-id"}),
      main_request(R"({"t":"Options","c":{"by-channel":"c"}})"),
  };
  for (const auto& [status, out] : at_once(through_server)) EXPECT_EQ(status, 0) << out;

  // A whole record from the configuration sync, as its sender holds it: what the
  // server holds now, one option changed. Beside it, processes that store the files
  // themselves: a PIN and the window's reading of the ID.
  Child copy = Child::spawn({PT_PYTHON3, std::string(PT_FIXTURES) + "/sync_config_copy.py", box_.config_file().string(),
                             settings_file().string(), "kept_id_42", "by-sync=s"},
                            test::base_env());
  const std::string sync = copy.line().value_or("");
  ASSERT_EQ(copy.wait(), 0) << sync;
  std::vector<std::function<Outcome()>> beside_server = {
      command({"--set-unlock-pin", "482913"}),
      command({"--get-id"}),
      main_request(sync),
  };
  for (const auto& [status, out] : at_once(beside_server)) EXPECT_EQ(status, 0) << out;

  const std::string s = settings();
  EXPECT_EQ(stored(s, "by-command-1"), "1") << s;
  EXPECT_EQ(stored(s, "by-command-2"), "2") << s;
  EXPECT_EQ(stored(s, "by-channel"), "c") << s;
  EXPECT_EQ(stored(s, "by-sync"), "s") << s;
  EXPECT_NE(stored(s, "unlock_pin").value_or(""), "") << s;
  const std::string d = device();
  EXPECT_NE(stored(d, "password").value_or(""), "") << d;
  EXPECT_NE(stored(d, "password").value_or(""), password_before) << d;
  EXPECT_EQ(box_.run_installed({"--get-id"}).second, "kept_id_42\n") << d << box_.all_logs();
}

}  // namespace

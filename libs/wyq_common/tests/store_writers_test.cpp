// Several processes change one record file at once, each from the copy it read
// before the others stored: every change is kept.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/config/peer_config.h"

namespace {

using namespace wyq_common::config;

constexpr int kWriters = 6;
// Changes each writer of the local, status and peer files makes, one after another.
constexpr int kRounds = 5;

// Forks `kWriters` children; each runs `read` (its copy of the record), waits until
// all have read, then runs `write(i)` and ends. True when every child ended cleanly.
bool race(const std::function<void()>& read, const std::function<void(int)>& write) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      read();
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      write(i);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kWriters; ++i) {
    char c;
    if (::read(ready[0], &c, 1) != 1) return false;
  }
  const std::string all(kWriters, '\1');
  (void)!::write(go[1], all.data(), all.size());
  bool clean = true;
  for (pid_t pid : children) {
    int status = 0;
    clean &= ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  return clean;
}

std::string key(int i) { return "writer-" + std::to_string(i); }

class StoreWriters : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    forget_loaded_records();
    // The files exist before the race, as on a device in use.
    Config::set_option("before", "1");
    (void)Config::get_id();
    LocalConfig::set_option("before", "1");
    set_status_value("before", "1");
    PeerConfig::update("123456789", [](PeerConfig& c) { c.options["before"] = "1"; });
    forget_loaded_records();
  }
  void TearDown() override {
    forget_loaded_records();
    TempHome::TearDown();
  }
  // What a new process reads.
  static void fresh() { forget_loaded_records(); }
};

TEST_F(StoreWriters, EachWriterOfTheSettingsKeepsTheOthersChanges) {
  const Config2 stale = Config2::get();
  ASSERT_TRUE(race([] { (void)Config2::get(); },
                   [&](int i) {
                     switch (i % 3) {
                       case 0: (void)Config::set_option(key(i), "v"); break;
                       // A whole record from another process (the configuration sync).
                       case 1: {
                         Config2 copy = stale;
                         copy.options[key(i)] = "v";
                         (void)Config2::set(copy);
                         break;
                       }
                       default: (void)Config2::set_unlock_pin("48291" + std::to_string(i)); break;
                     }
                   }));
  fresh();
  for (int i = 0; i < kWriters; ++i) {
    if (i % 3 == 2) continue;
    EXPECT_EQ(Config::get_option(key(i)), "v") << key(i);
  }
  EXPECT_EQ(Config::get_option("before"), "1");
  EXPECT_TRUE(Config2::get_unlock_pin().starts_with("48291")) << Config2::get_unlock_pin();
}

TEST_F(StoreWriters, EachWriterOfTheDeviceRecordKeepsTheOthersChanges) {
  const std::string id = Config::get_id();
  const Config stale = Config::get();
  ASSERT_TRUE(race([] { (void)Config::get(); },
                   [&](int i) {
                     switch (i % 3) {
                       case 0: Config::set_host_key_confirmed("host-" + std::to_string(i), true); break;
                       case 1: {
                         Config copy = stale;
                         copy.keys_confirmed["host-" + std::to_string(i)] = true;
                         (void)Config::set(copy);
                         break;
                       }
                       default:
                         if (!Config::set_permanent_password("Writer-Pass-" + std::to_string(i))) ::_exit(1);
                     }
                   }));
  fresh();
  for (int i = 0; i < kWriters; ++i) {
    if (i % 3 == 2) continue;
    EXPECT_TRUE(Config::get_host_key_confirmed("host-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(Config::get_id(), id);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_FALSE(Config::get_key_pair().secret_key.empty());
}

TEST_F(StoreWriters, EachWriterOfTheLocalStatusAndPeerFilesKeepsTheOthersChanges) {
  ASSERT_TRUE(race(
      [] {
        (void)LocalConfig::get_option("before");
        (void)get_status_value("before");
      },
      [](int i) {
        for (int round = 0; round < kRounds; ++round) {
          const std::string k = key(i * kRounds + round);
          LocalConfig::set_option(k, "v");
          set_status_value(k, "v");
          PeerConfig::update("123456789", [&](PeerConfig& c) { c.options[k] = "v"; });
        }
      }));
  fresh();
  const PeerConfig peer = PeerConfig::load("123456789");
  for (int i = 0; i < kWriters * kRounds; ++i) {
    EXPECT_EQ(LocalConfig::get_option(key(i)), "v") << key(i);
    EXPECT_EQ(get_status_value(key(i)), "v") << key(i);
    EXPECT_EQ(peer.options.count(key(i)), 1u) << key(i);
  }
  EXPECT_EQ(peer.options.at("before"), "1");
}

}  // namespace

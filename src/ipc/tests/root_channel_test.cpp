// Cases that need root: foreign owners, a second user, a squatter on the service directory.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <future>

#include "ipc/auth/ipc_auth.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "ipc_channel_support.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;
using ipc_test::ChannelTest;

class RootChannel : public ChannelTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (foreign owners, a second user)";
    ChannelTest::SetUp();
  }
  void TearDown() override {
    ipc::ipc_auth::set_active_uid_text_source({});
    if (!user_.empty()) {
      // -f: a process of another test's removed user may still hold the same uid.
      std::string cmd = "/usr/sbin/userdel -f " + user_ + " >/dev/null 2>&1";
      (void)!std::system(cmd.c_str());
    }
    if (::geteuid() == 0) ChannelTest::TearDown();
  }
  // A system user of this test's own.
  uid_t make_user() {
    user_ = "ptipc" + std::to_string(::getpid());
    std::string cmd = "/usr/sbin/useradd --system --no-create-home " + user_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto* pw = ::getpwnam(user_.c_str());
    EXPECT_NE(pw, nullptr);
    return pw ? pw->pw_uid : 0;
  }
  std::string as_user(uid_t uid) {
    return "/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups ";
  }
  std::string user_;
};

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (f && std::fgets(buf, sizeof(buf), f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

void serve(ipc_test::LoopThread& loop, std::string postfix) {
  std::promise<std::string> bound;
  auto f = bound.get_future();
  asio::co_spawn(loop.io(), [&bound, postfix]() -> asio::awaitable<void> {
    auto l = co_await ipc::new_listener(postfix);
    bound.set_value(l ? "" : l.error().message);
    if (l) (void)co_await ipc::serve_listener(std::move(*l), postfix);
  }, asio::detached);
  ASSERT_EQ(f.get(), "");
}

// Another user's directory under our name is left alone: the channel goes to a
// private directory, where a client of ours finds it.
TEST_F(RootChannel, ForeignOwnedUserDirectoryIsLeftForAPrivateOne) {
  const std::string dir = ipc::socket_dir(0, "");
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  asio::io_context io;
  auto l = test::run(io, ipc::new_listener(""));
  ASSERT_TRUE(l) << l.error().message;
  const fs::path moved = fs::path(ipc::get_path("")).parent_path();
  EXPECT_NE(moved, fs::path(dir));
  EXPECT_TRUE(fs::is_socket(moved / "ipc"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(dir));
  l->close();
  fs::remove_all(moved);
}

TEST_F(RootChannel, SquatterOnTheServiceDirectoryLosesTheChannel) {
  const uid_t uid = make_user();
  const std::string dir = ipc::socket_dir(0, "_service");
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string path = ipc::get_path("_service");
  const std::string spath = std::string(PT_FIXTURES) + "/ipc_squatter.py";
  FILE* squatter = ::popen((as_user(uid) + PT_PYTHON3 + " " + spath + " " + path + " & echo $!").c_str(), "r");
  char buf[64];
  ASSERT_TRUE(std::fgets(buf, sizeof(buf), squatter));
  const pid_t spid = std::atoi(buf);
  ASSERT_TRUE(std::fgets(buf, sizeof(buf), squatter));
  EXPECT_STREQ(buf, "ready\n");
  asio::io_context io;
  // A client never takes a non-root server for the service.
  auto c = test::run(io, ipc::connect(1000, "_service"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("is not run by uid 0"), std::string::npos) << c.error().message;
  auto l = test::run(io, ipc::new_listener("_service"));
  ASSERT_TRUE(l) << l.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ::kill(spid, SIGTERM);
  ::pclose(squatter);
}

TEST_F(RootChannel, ServicePeersOfAnotherUserOrProgramAreRefused) {
  const uid_t uid = make_user();
  ipc::ipc_auth::set_active_uid_text_source([] { return std::string(); });
  ipc_test::LoopThread loop;
  serve(loop, "_service");
  const std::string path = ipc::get_path("_service");
  const std::string client = std::string(PT_FIXTURES) + "/ipc_main_client.py " + path + " '{\"t\":\"SyncConfig\",\"c\":null}'";
  wyq_common::log::Capture cap;
  EXPECT_EQ(run_capture(as_user(uid) + PT_PYTHON3 + " " + client), "EOF\n");
  EXPECT_EQ(cap.count_containing("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, peer_uid=Some(" +
                                 std::to_string(uid) + "), active_uid=None"),
            1u);
  EXPECT_EQ(run_capture(std::string(PT_PYTHON3) + " " + client), "EOF\n");
  EXPECT_EQ(cap.count_containing("Rejected unauthorized connection on protected service-scoped IPC channel due to "
                                 "executable mismatch: postfix=_service, peer_pid=Some("),
            1u);
  EXPECT_EQ(cap.count_containing("Peer executable path mismatch on ipc channel '_service'"), 1u);
}

}  // namespace

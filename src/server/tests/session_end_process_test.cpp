// The end of sessions on the built `--server`, seen from outside: a file-transfer
// session that ends beside a remote one leaves the remote video running, and once
// the last remote session is gone the screen grab's shared memory is gone too;
// the local user's end of a session in the connection manager ends every
// connection of that peer.
//
// The server runs in its own box (HOME and /tmp), so this test needs root.

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "run_program.h"
#include "server_box.h"
#include "test_peer.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using test::ServerBox;
using test::TestPeer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Perm-Pass-7qx";

// System V shared-memory segments created by `pid`, by id, from /proc/sysvipc/shm
// (key shmid perms size cpid lpid nattch uid ...). A segment marked for removal
// stays listed while anything has it attached.
std::set<long> segments_created_by(pid_t pid) {
  std::ifstream f("/proc/sysvipc/shm");
  std::set<long> out;
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    long key = 0, id = 0, size = 0, cpid = 0;
    std::string perms;
    if (in >> key >> id >> perms >> size >> cpid && cpid == pid) out.insert(id);
  }
  return out;
}

// Waits until `pid` owns no segment; the ids still there at the deadline.
std::set<long> wait_segments_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = segments_created_by(pid);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    left = segments_created_by(pid);
  }
  return left;
}

class SessionEndProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
    if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
    if (::access("/usr/bin/xsetroot", X_OK) != 0) GTEST_SKIP() << "xsetroot is not available";
    port_ = test::HeldTcpPort();
    box_.seed_device("123456789");
    box_.set_options({{"custom-rendezvous-server", rv_.host()},
                      {"key", rv_.key()},
                      {"direct-server", "Y"},
                      {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_.run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_.start();
    ASSERT_TRUE(box_.wait_log("Direct server listening on")) << box_.log_text();
  }
  Json log_in(TestPeer& peer, const std::string& name, Json fields = Json::object()) {
    const Json c = peer.connect("127.0.0.1", port_.port(), {{"device_config", box_.config_file().string()}}, name);
    EXPECT_EQ(c["ev"], "connected") << c.dump();
    peer.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    EXPECT_EQ(peer.handshake(1, "sealed", name).value("secured", false), true) << box_.log_text();
    EXPECT_EQ(peer.expect("hash", 5, name)["ev"], "msg");
    fields["password"] = kPassword;
    peer.login(fields, name);
    const Json got = peer.expect("login_response", 10, name);
    return got.value("msg", Json::object()).value("login_response", Json::object());
  }
  // Waits until the log holds `n` lines with `text`.
  bool wait_log_count(const std::string& text, size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::istringstream lines(box_.log_text());
      size_t seen = 0;
      for (std::string l; std::getline(lines, l);) seen += l.find(text) != std::string::npos;
      if (seen >= n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // A new picture on the screen, so that the capture has something to send.
  void repaint() {
    static int n = 0;
    const char* colours[] = {"#204080", "#802040", "#408020"};
    const auto r = test::run({"/usr/bin/xsetroot", "-display", test_support::shared_xvfb().display(), "-solid",
                              colours[n++ % 3]});
    ASSERT_EQ(r.status, 0);
  }
  // Everything sent so far is read; then a frame of a new picture arrives.
  ::testing::AssertionResult fresh_frame(TestPeer& peer, const std::string& name) {
    const Json s = peer.sync(name, 10);
    if (s.value("ev", "") != "synced") return ::testing::AssertionFailure() << "sync: " << s.dump();
    repaint();
    const Json f = peer.expect("video_frame", 10, name);
    if (f.value("ev", "") != "msg") return ::testing::AssertionFailure() << "no video frame: " << f.dump();
    return ::testing::AssertionSuccess();
  }

  RendezvousTestServer rv_;
  ServerBox box_;
  test::HeldTcpPort port_;
};

TEST_F(SessionEndProcess, FileTransferEndKeepsTheRemoteVideoAndTheLastRemoteEndFreesTheGrab) {
  EXPECT_TRUE(segments_created_by(box_.pid()).empty()) << "nothing grabbed before a session";
  TestPeer peer;
  ASSERT_TRUE(log_in(peer, "remote").contains("peer_info")) << box_.log_text();
  repaint();
  ASSERT_EQ(peer.expect("video_frame", 15, "remote").value("ev", ""), "msg") << box_.log_text();
  const auto grabbing = segments_created_by(box_.pid());
  EXPECT_FALSE(grabbing.empty()) << "the X11 grab works through MIT-SHM";

  ASSERT_TRUE(log_in(peer, "files", {{"kind", "file_transfer"}, {"fields", {{"dir", "/"}}}}).contains("peer_info"));
  ASSERT_TRUE(fresh_frame(peer, "remote"));
  EXPECT_EQ(peer.close("files")["ev"], "closed");
  // The file-transfer connection's end is complete once its loop has exited.
  ASSERT_TRUE(wait_log_count("connection loop exited", 1)) << box_.log_text();
  ASSERT_TRUE(fresh_frame(peer, "remote")) << box_.log_text();
  ASSERT_TRUE(fresh_frame(peer, "remote")) << "the video keeps flowing";
  EXPECT_EQ(segments_created_by(box_.pid()), grabbing) << "the remote session's grab is the same one";

  EXPECT_EQ(peer.close("remote")["ev"], "closed");
  ASSERT_TRUE(wait_log_count("connection loop exited", 2)) << box_.log_text();
  const auto left = wait_segments_gone(box_.pid(), 10s);
  EXPECT_TRUE(left.empty()) << left.size() << " segment(s) left after the last remote session\n" << box_.log_text();
}

// The server of an ordinary user (its shells and file actions run as that user)
// with the headless connection manager on the box's standard streams.
class PeerSessionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server gets a private /tmp in a mount namespace";
    if (!test_support::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb is not available";
    const auto user = test::login_user();
    if (!user) GTEST_SKIP() << "no ordinary user with a login shell";
    box_.emplace(*user);
    box_->seed_device("123456789");
    box_->set_options({{"custom-rendezvous-server", rv_.host()},
                       {"key", rv_.key()},
                       {"enable-terminal", "Y"},
                       {"direct-server", "Y"},
                       {"direct-access-port", std::to_string(port_.port())}});
    const auto [status, out] = box_->run_installed({"--password", kPassword});
    ASSERT_EQ(status, 0) << out;
    box_->set_env({"TARNOVEL_HEADLESS_CM=1"});
    box_->hold_stdin();
    box_->start();
    ASSERT_TRUE(box_->wait_log("Direct server listening on")) << box_->log_text();
  }
  void log_in(const std::string& name, Json fields) {
    const Json c = peer_.connect("127.0.0.1", port_.port(), {{"device_config", box_->config_file().string()}}, name);
    ASSERT_EQ(c["ev"], "connected") << c.dump();
    peer_.call({{"cmd", "auto_test_delay"}, {"on", true}, {"peer", name}});
    ASSERT_EQ(peer_.handshake(1, "sealed", name).value("secured", false), true) << box_->log_text();
    ASSERT_EQ(peer_.expect("hash", 5, name)["ev"], "msg");
    fields["password"] = kPassword;
    fields["my_id"] = "555666777";
    peer_.login(fields, name);
    ASSERT_TRUE(peer_.expect_peer_info(name, 15)) << box_->log_text();
  }
  // The next event of the connection manager with this "ev"; null when none came.
  Json cm_event(const std::string& ev, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      const auto line = box_->stdout_line(left);
      if (!line) return nullptr;
      const Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("ev", "") == ev) return j;
    }
  }

  TestPeer peer_;
  RendezvousTestServer rv_;
  std::optional<ServerBox> box_;
  test::HeldTcpPort port_;
};

TEST_F(PeerSessionEnd, EndingTheSessionInTheManagerEndsEveryConnectionOfThePeer) {
  ASSERT_NO_FATAL_FAILURE(log_in("remote", Json::object()));
  ASSERT_NO_FATAL_FAILURE(log_in("files", {{"kind", "file_transfer"}, {"fields", {{"dir", "/"}}}}));
  ASSERT_NO_FATAL_FAILURE(log_in("terminal", {{"kind", "terminal"}, {"fields", {{"service_id", "ts_end"}}}}));
  // The records the manager shows, by id: the one a person sees is the picture's.
  std::map<int, Json> shown;
  while (shown.size() < 3) {
    const Json added = cm_event("add");
    ASSERT_FALSE(added.is_null()) << shown.size() << " client(s) shown\n" << box_->log_text();
    shown[added["client"].value("id", 0)] = added["client"];
  }
  int remote = 0;
  for (const auto& [id, client] : shown) {
    if (!client.value("is_file_transfer", true) && !client.value("is_terminal", true)) remote = id;
  }
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(box_->write_stdin(Json({{"cmd", "close"}, {"id", remote}}).dump()));

  for (const char* name : {"remote", "files", "terminal"}) {
    const Json told =
        peer_.call({{"cmd", "expect"}, {"member", "misc"}, {"field", "close_reason"}, {"timeout", 5}, {"peer", name}});
    EXPECT_EQ(told.value("ev", ""), "msg") << name << ": " << told.dump() << "\n" << box_->log_text();
    EXPECT_EQ(peer_.expect("eof", 5, name).value("ev", ""), "eof") << name;
  }
  for (size_t removed = 0; removed < shown.size(); ++removed) {
    const Json gone = cm_event("remove", 5s);
    ASSERT_FALSE(gone.is_null()) << removed << " of 3 removed\n" << box_->log_text();
    EXPECT_EQ(shown.count(gone.value("id", -1)), 1u) << gone.dump();
  }
}

}  // namespace

// The built program as a headless "--cm" in a box of its own (private HOME and,
// through a mount namespace, private /tmp: needs root), the session server played
// by tests/fixtures/cm_server.py.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "fixture_process.h"

namespace {

namespace fs = std::filesystem;
using test::FixtureProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> box_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") || v.starts_with("DISPLAY=") ||
        v.starts_with("TARNOVEL_")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.emplace_back("HOME=/tmp/home");
  env.emplace_back("TARNOVEL_HEADLESS_CM=1");
  return env;
}

class HeadlessCm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp (unshare --mount)";
    char tmpl[] = "/tmp/pt-cm-XXXXXX";
    priv_ = ::mkdtemp(tmpl);
    fs::permissions(priv_, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(priv_ / "home/.config/pellamtarnovel");
  }
  void TearDown() override {
    std::error_code ec;
    if (!priv_.empty()) fs::remove_all(priv_, ec);
  }

  // A "--cm" inside the box: the private directory over /tmp (a build tree under
  // /tmp stays visible through a bind inside it).
  std::unique_ptr<FixtureProcess> start_cm() {
    const fs::path exe_dir = fs::path(PT_PELLAM_EXE).parent_path();
    std::string inner;
    if (exe_dir.string().starts_with("/tmp/")) {
      inner = exe_dir.string().substr(4);
      fs::create_directories(priv_.string() + inner);
    }
    const std::string script =
        "if [ -n \"$2\" ]; then mount --bind \"$1\" \"$0$2\" || exit 1; fi; shift 2; "
        "mount --rbind \"$0\" /tmp && exec \"$@\"";
    auto p = std::make_unique<FixtureProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                 priv_.string(), exe_dir.string(), inner, PT_PELLAM_EXE, "--cm"},
        box_env());
    p->set_grace(std::chrono::milliseconds(0));
    return p;
  }
  std::unique_ptr<FixtureProcess> start_server() {
    auto p = std::make_unique<FixtureProcess>(FixtureProcess::python("cm_server.py", {socket().string()}));
    p->set_grace(std::chrono::milliseconds(0));
    EXPECT_TRUE(p->wait_ev("ready", 20s));
    return p;
  }
  fs::path socket() const { return priv_ / ("PellamTarnovel-" + std::to_string(::geteuid())) / "ipc_cm"; }
  bool wait_socket() const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(socket())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string log_text() const {
    std::ifstream f(priv_ / "home/.local/share/logs/PellamTarnovel/cm/pellamtarnovel_rCURRENT.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The next Data value of variant `t` that the server side receives.
  static std::optional<Json> received(FixtureProcess& server, const std::string& t) {
    auto l = server.wait([&](const Json& j) { return j.value("ev", "") == "data" && j["data"].value("t", "") == t; });
    if (!l) return std::nullopt;
    return l->json["data"];
  }

  fs::path priv_;
};

Json login(int id, const std::string& peer) {
  return {{"t", "Login"},
          {"c",
           {{"id", id},
            {"is_file_transfer", false},
            {"is_view_camera", false},
            {"is_terminal", false},
            {"peer_id", peer},
            {"name", "Alice\u202e"},
            {"avatar", "javascript:alert(1)"},
            {"authorized", false},
            {"port_forward", ""},
            {"keyboard", true},
            {"clipboard", true},
            {"audio", false},
            {"file", true},
            {"file_transfer_enabled", true},
            {"restart", false},
            {"recording", false},
            {"block_input", false},
            {"privacy_mode", false},
            {"from_switch", false}}}};
}

TEST_F(HeadlessCm, ServesASessionForThePage) {
  auto cm = start_cm();
  ASSERT_TRUE(wait_socket());
  auto server = start_server();
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  ASSERT_TRUE(server->wait_ev("connected"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(7, "123456789")}}));

  auto add = cm->wait_ev("add");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->json["seq"], 1);
  // Every member, written in ascending key order.
  const auto ordered = nlohmann::ordered_json::parse(add->text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered["client"].items()) keys.push_back(k);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys, sorted);
  std::vector<std::string> top;
  for (const auto& [k, v] : ordered.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"client", "ev", "seq"}));
  EXPECT_EQ(add->json["client"]["id"], 7);
  EXPECT_EQ(add->json["client"]["name"], "Alice");
  EXPECT_EQ(add->json["client"]["avatar"], "");

  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", {{"t", "ChatMessage"}, {"c", {{"text", "hello"}}}}}}));
  auto chat = cm->wait_ev("chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->json, (Json{{"ev", "chat"}, {"id", 7}, {"text", "hello"}, {"seq", 2}}));

  // The page's commands reach the server.
  ASSERT_TRUE(cm->send({{"cmd", "authorize"}, {"id", 7}}));
  EXPECT_TRUE(received(*server, "Authorize"));
  ASSERT_TRUE(cm->send({{"cmd", "chat"}, {"id", 7}, {"text", "hi back"}}));
  auto sent_chat = received(*server, "ChatMessage");
  ASSERT_TRUE(sent_chat);
  EXPECT_EQ((*sent_chat)["c"]["text"], "hi back");
  ASSERT_TRUE(cm->send({{"cmd", "permission"}, {"id", 7}, {"name", "keyboard"}, {"enabled", false}}));
  auto perm = received(*server, "SwitchPermission");
  ASSERT_TRUE(perm);
  EXPECT_EQ((*perm)["c"], (Json{{"name", "keyboard"}, {"enabled", false}}));

  // A block's bytes are its own frame, never read as a value: these read as a Close.
  ASSERT_TRUE(server->send({{"cmd", "write_block"}, {"id", 1}, {"file_num", 0}, {"hex", "7b2274223a22436c6f7365227d"}}));
  // No write job has id 1: the block is dropped unanswered, and the task goes on.
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", {{"t", "ChatMessage"}, {"c", {{"text", "still here"}}}}}}));
  auto later = cm->wait_ev("chat");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->json["text"], "still here");

  ASSERT_TRUE(cm->send_line("nonsense"));
  EXPECT_TRUE(cm->wait_ev("error"));
  ASSERT_TRUE(cm->send({{"cmd", "chat"}, {"id", "7"}, {"text", "x"}}));
  EXPECT_TRUE(cm->wait_ev("error"));

  // Disconnected keeps the record; a Close of another session drops its record
  // and its events from the backlog.
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", {{"t", "Disconnected"}}}}));
  auto removed = cm->wait_ev("remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->json["close"], false);
  EXPECT_EQ(removed->json["id"], 7);
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  ASSERT_TRUE(server->wait_ev("connected"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(8, "987654321")}}));
  ASSERT_TRUE(cm->wait_ev("add"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", {{"t", "Close"}}}}));
  auto closed = cm->wait_ev("remove");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->json["close"], true);
  EXPECT_EQ(closed->json["id"], 8);

  ASSERT_TRUE(cm->send({{"cmd", "info"}}));
  auto info = cm->wait_ev("info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->json["clients"].size(), 1u);
  EXPECT_EQ(info->json["clients"][0]["id"], 7);
  EXPECT_EQ(info->json["clients"][0]["disconnected"], true);
  EXPECT_EQ(info->json["clients"][0]["authorized"], true);
  EXPECT_EQ(info->json["backlog"], 4);  // add, chat, chat, remove of session 7

  // The page's close reaches the server and ends the session's record at once,
  // without waiting for the server's answer.
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  auto last = server->wait_ev("connected");
  ASSERT_TRUE(last);
  const int last_conn = last->json.value("conn", -1);
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(9, "555555555")}}));
  ASSERT_TRUE(cm->wait_ev("add"));
  ASSERT_TRUE(cm->send({{"cmd", "close"}, {"id", 9}}));
  EXPECT_TRUE(received(*server, "Close"));
  auto ended = cm->wait_ev("remove");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->json["close"], true);
  EXPECT_EQ(ended->json["id"], 9);
  EXPECT_TRUE(
      server->wait([&](const Json& j) { return j.value("ev", "") == "eof" && j.value("conn", -2) == last_conn; }));

  cm->close_input();
  EXPECT_EQ(cm->wait_exit(), 0);
}

// A file the peer downloads, read by the manager as the desktop user and sent as
// raw block frames; the fixture confirms the digest and hashes what arrives.
TEST_F(HeadlessCm, ADownloadArrivesWhole) {
  constexpr size_t kSize = 64u << 20;
  ASSERT_GE(sodium_init(), 0);
  std::string body(kSize, '\0');
  randombytes_buf(body.data(), body.size());
  {
    std::ofstream f(priv_ / "home/big.bin", std::ios::binary);
    f << body;
  }
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  static const char* hex = "0123456789abcdef";
  std::string want;
  for (unsigned char c : sum) {
    want += hex[c >> 4];
    want += hex[c & 15];
  }
  body.clear();

  auto cm = start_cm();
  ASSERT_TRUE(wait_socket());
  auto server = start_server();
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  ASSERT_TRUE(server->wait_ev("connected"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(3, "333")}}));
  ASSERT_TRUE(cm->wait_ev("add"));
  ASSERT_TRUE(server->send(
      {{"cmd", "download"}, {"id", 9}, {"path", "/tmp/home/big.bin"}, {"conn_id", 3}, {"overwrite_detection", true}}));
  auto init = received(*server, "ReadJobInitResult");
  ASSERT_TRUE(init);
  ASSERT_TRUE((*init)["c"]["result"].contains("Ok")) << init->dump();
  auto done = server->wait_ev("downloaded", std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->json["size"], kSize);
  EXPECT_EQ(done->json["sha256"], want);
  cm->close_input();
  EXPECT_EQ(cm->wait_exit(), 0);
}

TEST_F(HeadlessCm, ASecondManagerLeavesTheSocketAndAKilledOneIsReplaced) {
  auto first = start_cm();
  ASSERT_TRUE(wait_socket());
  auto second = start_cm();
  EXPECT_NE(second->wait_exit(15s), 0);
  EXPECT_NE(log_text().find("Failed to start cm ipc server"), std::string::npos);

  auto server = start_server();
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  ASSERT_TRUE(server->wait_ev("connected"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(1, "111")}}));
  EXPECT_TRUE(first->wait_ev("add"));

  first->kill_now();
  ASSERT_TRUE(fs::exists(socket()));  // left behind
  auto third = start_cm();
  ASSERT_TRUE(server->send({{"cmd", "connect"}}));
  ASSERT_TRUE(server->wait_ev("connected"));
  ASSERT_TRUE(server->send({{"cmd", "send"}, {"data", login(2, "222")}}));
  auto add = third->wait_ev("add");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->json["client"]["id"], 2);
  EXPECT_EQ(add->json["seq"], 1);
  third->close_input();
  EXPECT_EQ(third->wait_exit(), 0);
}

}  // namespace

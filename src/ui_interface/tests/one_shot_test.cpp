// The one-shot commands "--set-id" and "--deploy" of an installed copy, beside a
// real `--server` in a box of its own, against the rendezvous and API test servers.

#include <glob.h>
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "wyq_common/base64.h"

namespace {

using test::RendezvousTestServer;
using test::ServerBox;
using namespace std::chrono_literals;

// Every log file under the box's HOME: the server's and the commands'.
std::string all_logs(const ServerBox& box) {
  std::string text;
  glob_t g{};
  const std::string pattern = (box.priv() / "home/.local/share/logs/*/*/*.log").string();
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) text += test::slurp(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return text;
}

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the commands want an installed copy, the box a mount namespace";
  }
  // The server's options and serial, so that it lists `servers` as its rendezvous servers.
  static void write_settings(const ServerBox& box, const std::string& key, const std::string& servers) {
    std::ofstream f(box.priv() / "home/.config/pellamtarnovel/PellamTarnovel2.toml");
    f << "rendezvous_server = \"\"\nnat_type = 0\nserial = 4\n\n[options]\n"
      << "pellam-server-source = \"user\"\n"
      << "key = \"" << key << "\"\n"
      << "rendezvous-servers = \"" << servers << "\"\n";
  }
  static std::string get_id(ServerBox& box) {
    auto [status, out] = box.run_installed({"--get-id"});
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

// Real time: the built server takes the new identity at its next registration, up to 15 s later.
TEST_F(OneShot, SetIdNeedsEveryRendezvousServer) {
  std::vector<uint8_t> seed(32);
  randombytes_buf(seed.data(), seed.size());
  const std::string shared = wyq_common::base64_encode(std::span<const uint8_t>(seed));
  RendezvousTestServer agrees({"--seed", shared});
  RendezvousTestServer busy({"--seed", shared, "--commands", "--id-change-result", "too_frequent"});

  ServerBox box;
  box.seed_device("old_id_42");
  write_settings(box, agrees.key(), agrees.host() + "," + busy.host());
  box.start();
  ASSERT_TRUE(box.wait_path(box.main_socket())) << box.log_text();

  auto [refused, said] = box.run_installed({"--set-id", "new_id_42"});
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(said, "Too frequent\n");
  EXPECT_EQ(get_id(box), "old_id_42\n");
  const auto change = [](const nlohmann::json& e) {
    return e.value("ev", "") == "tcp" && e.value("msg", "") == "register_pk" && e.value("old_id", "") == "old_id_42";
  };
  for (auto* rv : {&agrees, &busy}) {
    const auto asked = rv->wait_for(change, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0]["encrypted"].get<bool>());
    EXPECT_EQ(asked[0]["id"], "new_id_42");
  }

  busy.command({{"cmd", "set"}, {"id_change_result", "ok"}});
  ASSERT_EQ(busy.wait_for(RendezvousTestServer::is("set"), 1).size(), 1u);
  auto [done, said_done] = box.run_installed({"--set-id", "new_id_42"});
  EXPECT_EQ(done, 0);
  EXPECT_EQ(said_done, "Done!\n");
  EXPECT_EQ(get_id(box), "new_id_42\n");
  // The session server took it: it registers under the new identity now.
  const auto registers_new = [](const nlohmann::json& e) {
    return e.value("msg", "") == "register_pk" && e.value("id", "") == "new_id_42" && e.value("old_id", "x").empty();
  };
  EXPECT_FALSE(agrees.wait_for(registers_new, 1, 20s).empty()) << box.log_text();
}

TEST_F(OneShot, DeployTellsTheSessionServer) {
  ServerBox box;
  box.seed_device("dev_id_42");
  const auto dir = box.priv() / "api";
  std::filesystem::create_directories(dir);
  test::ApiServer api(dir);
  api.answer("/api/devices/deploy", 200, R"({"result":"OK"})");
  box.set_options({{"api-server", api.base()}});
  box.start();
  ASSERT_TRUE(box.wait_path(box.main_socket())) << box.log_text();
  const size_t restarts = box.wait_log_count("server restart", 0, 0ms);

  auto [status, out] = box.run_installed({"--deploy", "--token", " T0ken-secret-42 "});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Device deployed.\n");
  // The server's own sync posts to the same API from 3 s after its start.
  std::vector<test::Seen> seen;
  for (auto& r : api.requests()) {
    if (r.path == "/api/devices/deploy") seen.push_back(std::move(r));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), std::vector<std::string>{"Bearer T0ken-secret-42"});
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["id"], "dev_id_42");
  // The notice restarts the server's registration.
  EXPECT_GT(box.wait_log_count("server restart", restarts + 1), restarts) << box.log_text();
  EXPECT_EQ(all_logs(box).find("T0ken-secret-42"), std::string::npos);

  // A long answer full of control sequences is printed clean and cut.
  api.answer("/api/devices/deploy", 200, "\x1b[2J\x1b]0;owned\x07" + std::string(3000, 'y'));
  auto [failed, shown] = box.run_installed({"--deploy", "--token", "T0ken-secret-42"});
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(shown, "[2J]0;owned" + std::string(1024 - 11, 'y') + "\n");
}

}  // namespace

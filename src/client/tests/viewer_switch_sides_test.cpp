// Switching sides end to end: the headless viewer, sharing HOME and /tmp with its
// device's own built `--server`, asks that server for a code and sends it to the
// peer it controls (the fake device); the code then lets the peer log in to the
// viewer's device once. On the controlled side, the built `--server` answers a
// peer's request by ending the session and starting a viewer toward the peer
// with the code. Needs root (each program gets a private /tmp).

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_controlled.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "test_peer.h"
#include "viewer_box.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::vector<uint8_t> from_base64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

TEST(ViewerSwitchSides, TheLocalServersCodeReachesThePeerAndLetsItInOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs get a private /tmp each";
  test::RendezvousTestServer rv;
  test::ServerBox own;
  const test::HeldTcpPort own_port;
  own.seed_device("111111111");
  own.set_options({{"custom-rendezvous-server", rv.host()},
                   {"key", rv.key()},
                   {"direct-server", "Y"},
                   {"direct-access-port", std::to_string(own_port.port())}});
  own.start();
  ASSERT_TRUE(own.wait_log("Direct server listening on")) << own.log_text();

  test::FakeControlled device({"--id", "222222222"});
  // The viewer knows the peer by the address it dialled, so the code is kept under it.
  const std::string peer_name = "127.0.0.1:" + std::to_string(device.port());
  test::Viewer::Setup setup;
  setup.share = own.priv();
  test::Viewer v(peer_name, "abc", setup);
  ASSERT_EQ(device.accept({{"mode", "signed"}, {"kx", 1}})["ev"], "accepted");
  ASSERT_EQ(device.next().value("ev", ""), "public_key") << v.seen_text();
  ASSERT_EQ(device.call({{"cmd", "hash"}, {"salt", "s4lt"}, {"challenge", "ch4llenge"}, {"password", "abc"}})["ev"],
            "sent");
  ASSERT_EQ(device.next().value("type", ""), "login_request") << v.seen_text();
  const Json peer_info = {{"username", "u"},
                          {"hostname", "h"},
                          {"platform", "Linux"},
                          {"version", "1.5.1"},
                          {"displays", {{{"x", 0}, {"y", 0}, {"width", 1024}, {"height", 768}, {"name", "d0"}}}}};
  ASSERT_EQ(device.call({{"cmd", "send"}, {"msg", {{"login_response", {{"peer_info", peer_info}}}}}})["ev"], "sent");
  ASSERT_FALSE(v.wait_event("peer").is_null()) << v.seen_text();

  v.send({{"cmd", "switch_sides"}});
  std::string uuid_b64;
  for (int i = 0; i < 20 && uuid_b64.empty(); ++i) {
    const Json got = device.next(10);
    ASSERT_EQ(got.value("ev", ""), "msg") << got.dump() << v.seen_text() << v.log_text();
    const Json misc = got["msg"].value("misc", Json::object());
    if (misc.contains("switch_sides_request")) uuid_b64 = misc["switch_sides_request"].value("uuid", "");
  }
  ASSERT_EQ(from_base64(uuid_b64).size(), 16u) << uuid_b64;
  // The session goes on after the code was sent.
  v.send({{"cmd", "close"}});
  EXPECT_FALSE(v.wait_event("ended").is_null()) << v.seen_text();
  EXPECT_EQ(v.wait(10s), 0);

  // The peer comes back with the code: logged in without a password, once.
  const Json answer = {{"switch_sides_response",
                        {{"uuid", uuid_b64},
                         {"lr",
                          {{"username", "222222222"},
                           {"my_id", peer_name},
                           {"my_name", "Peer"},
                           {"my_platform", "Linux"},
                           {"version", "1.5.1"}}}}}};
  test::TestPeer back;
  for (const std::string attempt : {"0", "1"}) {
    SCOPED_TRACE("attempt " + attempt);
    ASSERT_EQ(back.connect("127.0.0.1", own_port.port(), {{"device_config", own.config_file().string()}}, attempt)["ev"],
              "connected");
    ASSERT_EQ(back.handshake(1, "sealed", attempt).value("secured", false), true) << own.log_text();
    ASSERT_EQ(back.expect("hash", 5, attempt)["ev"], "msg");
    ASSERT_EQ(back.send(answer, attempt)["ev"], "sent");
    const Json reply = back.expect("login_response", attempt == "0" ? 10 : 3, attempt);
    if (attempt == "0") {
      ASSERT_EQ(reply.value("ev", ""), "msg") << reply.dump() << own.log_text();
      EXPECT_TRUE(reply["msg"]["login_response"].contains("peer_info")) << reply.dump();
    } else {
      EXPECT_EQ(reply.value("ev", ""), "timeout") << reply.dump();
    }
  }
}

// The pid of a process whose command line is exactly `args` after the program.
std::optional<pid_t> process_with_args(const std::vector<std::string>& args) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string a; std::getline(f, a, '\0');) argv.push_back(a);
    if (argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1)) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// A peer's switch-sides request to `box`'s server: the session ends and a viewer
// toward the peer starts with the code; `check` sees the viewer's process.
void switch_request_starts_a_viewer(test::ServerBox& box, const std::function<void(pid_t)>& check) {
  test::RendezvousTestServer rv;
  const test::HeldTcpPort port;
  box.seed_device("111111111");
  box.set_options({{"custom-rendezvous-server", rv.host()},
                   {"key", rv.key()},
                   {"direct-server", "Y"},
                   {"direct-access-port", std::to_string(port.port())}});
  const auto [status, out] = box.run_installed({"--password", "Sw1tch-Pass-4kz"});
  ASSERT_EQ(status, 0) << out;
  box.start();
  ASSERT_TRUE(box.wait_log("Direct server listening on")) << box.log_text();

  test::TestPeer peer;
  ASSERT_EQ(peer.connect("127.0.0.1", port.port(), {{"device_config", box.config_file().string()}})["ev"], "connected");
  ASSERT_EQ(peer.handshake(1, "sealed").value("secured", false), true) << box.log_text();
  ASSERT_EQ(peer.expect("hash", 5)["ev"], "msg");
  peer.login({{"password", "Sw1tch-Pass-4kz"}, {"my_id", "222222222"}});
  ASSERT_TRUE(peer.expect_peer_info("0", 10)) << box.log_text();

  // 16 raw bytes 0x01..0x10; the viewer reads their UUID text from standard
  // input, so that its command line does not show it.
  const std::string uuid_b64 = "AQIDBAUGBwgJCgsMDQ4PEA==";
  const std::vector<std::string> viewer_args = {"--pellam-view", "222222222", "--switch_uuid", "-"};
  ASSERT_EQ(peer.send({{"misc", {{"switch_sides_request", {{"uuid", uuid_b64}}}}}})["ev"], "sent");
  std::optional<pid_t> viewer;
  for (int i = 0; i < 500 && !viewer; ++i) {
    viewer = process_with_args(viewer_args);
    if (!viewer) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(viewer) << box.log_text();
  EXPECT_TRUE(box.wait_log("switch sides")) << box.log_text();
  check(*viewer);
  EXPECT_EQ(peer.expect("eof", 5).value("ev", ""), "eof");
  ::kill(*viewer, SIGKILL);
}

// NAME=value entries of a process's environment.
std::map<std::string, std::string> viewer_environment_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  for (std::string e; std::getline(f, e, '\0');) {
    if (const auto eq = e.find('='); eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return env;
}

TEST(ViewerSwitchSides, APeersRequestEndsTheSessionAndStartsAViewerTowardItWithTheCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs get a private /tmp each";
  // Not root: the viewer is then started directly, as the server's own user.
  test::ServerBox box(test::kNobody);
  switch_request_starts_a_viewer(box, [](pid_t) {});
}

// A root server starts the viewer as the desktop user, with the session's display,
// X authority, Wayland display and bus, as it starts the connection manager.
TEST(ViewerSwitchSides, ARootServerStartsTheViewerAsTheDesktopUserInItsSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs get a private /tmp each";
  const auto user = test::login_user();
  if (!user) GTEST_SKIP() << "no user with a login shell";
  test::ServerBox box;
  box.set_desktop_user(*user);
  box.set_env({"XAUTHORITY=/tmp/pt-xauthority", "WAYLAND_DISPLAY=pt-wayland-9",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/pt-session-bus"});
  switch_request_starts_a_viewer(box, [&](pid_t viewer) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(viewer)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *user);
    const auto env = viewer_environment_of(viewer);
    EXPECT_EQ(env.count("DISPLAY"), 1u);
    for (const auto& [name, value] :
         std::map<std::string, std::string>{{"XAUTHORITY", "/tmp/pt-xauthority"},
                                            {"WAYLAND_DISPLAY", "pt-wayland-9"},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/pt-session-bus"}}) {
      EXPECT_EQ(env.contains(name) ? env.at(name) : "(not set)", value) << name;
    }
  });
}

}  // namespace

// The built server moves its registration to a federation server when its home
// rendezvous server stops, and back when home answers again. The watcher's step is
// shortened (PT_FEDERATION_TICK_MS) so that a cycle takes one second.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rendezvous_test_server.h"
#include "server_box.h"

namespace {

using namespace std::chrono_literals;
using test::Child;
using test::RendezvousTestServer;
using test::ServerBox;

bool run(std::vector<std::string> args) {
  Child c = Child::spawn(std::move(args), test::base_env());
  while (c.line()) {
  }
  return c.wait(20s) == 0;
}

// The device and both rendezvous servers share one namespace of their own.
class Netns {
 public:
  Netns() : name_("ptfed" + std::to_string(::getpid())) {
    ok_ = run({"/usr/sbin/ip", "netns", "add", name_}) && run({"/usr/sbin/ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() { run({"/usr/sbin/ip", "netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::vector<std::string> prefix() const { return {"/usr/bin/nsenter", "--net=/var/run/netns/" + name_}; }

 private:
  std::string name_;
  bool ok_ = false;
};

// A TOML basic string's inside.
std::string toml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_registration(const nlohmann::json& e) {
  const std::string msg = e.value("msg", "");
  return msg == "register_pk" || msg == "register_peer";
}

void moves_and_returns(uid_t server_uid) {
  Netns ns;
  ASSERT_TRUE(ns.ok()) << "could not build the network namespace";
  // The same seed keeps home's key across its restart.
  const std::vector<std::string> home_opts = {"--seed", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  auto home = std::make_unique<RendezvousTestServer>("rendezvous_server.py", home_opts, ns.prefix());
  RendezvousTestServer fed("rendezvous_server.py", {}, ns.prefix());
  const int home_port = home->port();

  const std::string list = R"({"home":"https://home.example","servers":[{"name":"fed","api":"https://fed.example",)"
                           R"("wyqs":")" +
                           fed.host() + R"(","relay":"","key":")" + fed.key() + R"("}]})";
  ServerBox box(server_uid);
  box.set_netns(ns.name());
  box.set_options(
      {{"custom-rendezvous-server", home->host()}, {"key", home->key()}, {"pellam-federation", toml_escaped(list)}});
  box.set_env({"PT_FEDERATION_TICK_MS=50"});
  box.start();
  ASSERT_EQ(home->wait_for(is_registration, 1, 10s).size(), 1u) << box.log_text();

  // Three failed cycles of about a second each, then the move.
  home.reset();
  const auto moved = box.wait_log("federazione: casa non risponde, mi registro su " + fed.host(), 10s);
  ASSERT_TRUE(moved) << box.log_text();
  EXPECT_EQ(fed.wait_for(is_registration, 1, 5s).size(), 1u) << box.log_text();

  // Home back on its port: two answered home probes, three cycles apart.
  home = std::make_unique<RendezvousTestServer>(
      "rendezvous_server.py",
      std::vector<std::string>{home_opts[0], home_opts[1], "--base-port", std::to_string(home_port)}, ns.prefix());
  ASSERT_TRUE(box.wait_log("federazione: torno al server di casa", 12s)) << box.log_text();
  EXPECT_EQ(home->wait_for(is_registration, 1, 5s).size(), 1u) << box.log_text();
}

TEST(FederationFailoverProcess, MovesToTheListedServerWhileHomeIsDownAndReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  moves_and_returns(0);
}

// The root service starts the session server as the desktop user: fail-over
// runs there too.
TEST(FederationFailoverProcess, ASessionServerOfTheDesktopUserMovesToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const auto user = test::login_user();
  if (!user) GTEST_SKIP() << "no user with a login shell";
  moves_and_returns(*user);
}

}  // namespace

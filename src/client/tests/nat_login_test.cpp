// Logins and endings of the built viewer and the built `--server` behind real NAT
// routers (tests/support/nat_topology.h): by address inside one site, wrong
// passwords, a two-factor code, the local user's approval in the headless
// connection manager, and a close from either side. Needs root.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nat_box.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Viewer;
using test_support::NatTopology;

#ifndef PT_TWO_FACTOR_STORE
#define PT_TWO_FACTOR_STORE ""
#endif

constexpr const char* kPassword = "Nat-Login-5vb";
constexpr const char* kTwoFactorSecret = "natlogin-2fa-secret-0123456789";

bool is_box(const Json& e, const std::string& type) {
  return e.value("ev", "") == "msgbox" && e.value("type", "") == type;
}

// The services whose loops the server entered more often than it left them: each
// still serves a subscriber. "Enter monitor0 service inner loop" opens a run,
// "Exit monitor0 service inner loop" or "Error of monitor0 service: ..." ends it.
std::map<std::string, int> running_services(const std::string& log) {
  static const std::regex enter(R"(Enter (\S+) service inner loop)");
  static const std::regex leave(R"((?:Exit (\S+) service inner loop|Error of (\S+) service:))");
  std::map<std::string, int> open;
  std::istringstream lines(log);
  std::smatch m;
  for (std::string l; std::getline(lines, l);) {
    if (l.find(" service") == std::string::npos) continue;
    if (std::regex_search(l, m, enter)) {
      ++open[m[1]];
    } else if (std::regex_search(l, m, leave)) {
      --open[m[1].matched ? m[1].str() : m[2].str()];
    }
  }
  std::erase_if(open, [](const auto& kv) { return kv.second <= 0; });
  return open;
}

std::string names(const std::map<std::string, int>& services) {
  std::string out;
  for (const auto& [name, n] : services) out += name + " ";
  return out;
}

// Each case runs on a plain WAN and on one delaying 20 ms each way with 1 % loss.
class NatLogin : public ::testing::TestWithParam<NatTopology::Options> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and nftables";
  }

  void prepare(std::map<std::string, std::string> options = {}, uid_t uid = 0) {
    site_ = std::make_unique<test::NatSite>();
    test::NatSite::Options o;
    o.nat = GetParam();
    o.uid = uid;
    o.options = std::move(options);
    ASSERT_NO_FATAL_FAILURE(site_->prepare(o, kPassword));
    box_ = &site_->box();
  }
  // The server as an ordinary user, whose connection manager it starts itself:
  // the headless one, taking its commands on the server's held standard input.
  void prepare_with_cm(std::map<std::string, std::string> options = {}) {
    const auto user = test::login_user();
    if (!user) GTEST_SKIP() << "no ordinary user with a login shell";
    ASSERT_NO_FATAL_FAILURE(prepare(std::move(options), *user));
    box_->set_env({"TARNOVEL_HEADLESS_CM=1"});
    box_->hold_stdin();
  }
  void launch() { ASSERT_NO_FATAL_FAILURE(site_->launch()); }

  std::string context(const Viewer& v) const {
    return v.seen_text() + "\nviewer log:\n" + v.log_text() + "\nserver log:\n" + box_->log_text();
  }
  void expect_peer(Viewer& v) {
    const Json peer = v.wait_event("peer", 30s);
    ASSERT_FALSE(peer.is_null()) << context(v);
    EXPECT_EQ(peer.value("platform", ""), "Linux") << peer.dump();
  }
  // The picture flows: the session holds the screen's service.
  void expect_picture(Viewer& v) {
    ASSERT_FALSE(v.wait_event("tile", 30s).is_null()) << context(v);
    ASSERT_TRUE(box_->wait_log("Enter monitor0 service inner loop")) << box_->log_text();
  }
  // Once the session is over no service of the controlled side serves anyone.
  void expect_no_subscriber() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::map<std::string, int> left;
    do {
      left = running_services(box_->log_text());
      if (left.empty()) return;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "still serving: " << names(left) << "\n" << box_->log_text();
  }

  // The next event of the headless connection manager that `match` accepts.
  Json cm_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      const auto line = box_->stdout_line(left);
      if (!line) return nullptr;
      const Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && match(j)) return j;
    }
  }
  Json cm_added(bool authorized) {
    return cm_event([&](const Json& e) {
      return e.value("ev", "") == "add" &&
             e.value("client", Json::object()).value("authorized", !authorized) == authorized;
    });
  }

  std::unique_ptr<test::NatSite> site_;
  test::ServerBox* box_ = nullptr;
};

TEST_P(NatLogin, ByAddressInsideOneSiteTheSessionIsEncrypted) {
  const test::HeldTcpPort port;
  ASSERT_NO_FATAL_FAILURE(prepare({{"direct-server", "Y"}, {"direct-access-port", std::to_string(port.port())}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(box_->wait_log("Direct server listening on")) << box_->log_text();
  Viewer::Setup setup = site_->viewer_setup();
  setup.netns = site_->topo().site_b();
  auto v = site_->viewer(std::string(NatTopology::kSiteB) + ":" + std::to_string(port.port()), kPassword, setup);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  EXPECT_TRUE(box_->wait_log("session key installed for 10.240.2.2:")) << box_->log_text();
  EXPECT_EQ(box_->log_text().find("is not encrypted"), std::string::npos) << box_->log_text();
  // Straight to the address: the rendezvous server was asked for no way to the device.
  const auto asked =
      site_->rv().wait_for([](const Json& e) { return e.value("msg", "") == "punch_hole_request"; }, 1, 0ms);
  EXPECT_TRUE(asked.empty()) << Json(asked).dump();
}

TEST_P(NatLogin, ThreeWrongPasswordsThenTheRightOneLogIn) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  auto v = site_->viewer(test::NatSite::kDeviceId, "wrong-0");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const Json ask = v->wait_event("need_password", 30s);
    ASSERT_EQ(ask, Json({{"ev", "need_password"}, {"wrong", true}, {"accept", false}})) << context(*v);
    v->send({{"cmd", "login"}, {"password", i < 3 ? "wrong-" + std::to_string(i) : std::string(kPassword)}});
  }
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  EXPECT_EQ(box_->log_text().find("wrong-"), std::string::npos) << "a password is in the server's log";
}

TEST_P(NatLogin, TwoFactorRefusesAWrongCodeAndTakesTheRightOne) {
  if (std::string(PT_TWO_FACTOR_STORE).empty()) GTEST_SKIP() << "the two-factor store tool is not built";
  ASSERT_NO_FATAL_FAILURE(prepare());
  test::Child store = test::Child::spawn(
      {PT_TWO_FACTOR_STORE, "--home", (box_->priv() / "home").string(), "--secret", kTwoFactorSecret},
      test::base_env());
  while (store.line()) {
  }
  ASSERT_EQ(store.wait(), 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  test::TestPeer codes;  // only its code generator
  auto v = site_->viewer(test::NatSite::kDeviceId, kPassword);
  ASSERT_FALSE(v->wait_for([](const Json& e) { return is_box(e, "input-2fa"); }, 30s).is_null()) << context(*v);
  std::string wrong = codes.totp(kTwoFactorSecret);
  ASSERT_EQ(wrong.size(), 6u);
  wrong.back() = static_cast<char>('0' + (wrong.back() - '0' + 1) % 10);
  v->send({{"cmd", "2fa"}, {"code", wrong}});
  const Json again = v->wait_for([](const Json& e) { return is_box(e, "input-2fa"); });
  ASSERT_EQ(again.value("title", ""), "Wrong 2FA Code") << context(*v);
  EXPECT_TRUE(v->wait_event("peer", 0ms).is_null());
  v->send({{"cmd", "2fa"}, {"code", codes.totp(kTwoFactorSecret)}});
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
}

TEST_P(NatLogin, TheLocalUserApprovesInTheConnectionManager) {
  ASSERT_NO_FATAL_FAILURE(prepare_with_cm({{"approve-mode", "click"}}));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(launch());
  auto v = site_->viewer(test::NatSite::kDeviceId, "");
  ASSERT_FALSE(v->wait_for([](const Json& e) { return is_box(e, "wait-remote-accept-nook"); }, 30s).is_null())
      << context(*v);
  const Json asked = cm_added(false);
  ASSERT_FALSE(asked.is_null()) << context(*v);
  EXPECT_TRUE(v->wait_event("peer", 0ms).is_null()) << "logged in before the approval";
  ASSERT_TRUE(box_->write_stdin(Json({{"cmd", "authorize"}, {"id", asked["client"]["id"]}}).dump()));
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
}

TEST_P(NatLogin, TheViewersCloseEndsBothSides) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(launch());
  auto v = site_->viewer(test::NatSite::kDeviceId, kPassword);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  ASSERT_NO_FATAL_FAILURE(expect_picture(*v));
  v->send({{"cmd", "close"}});
  EXPECT_FALSE(v->wait_event("ended").is_null()) << context(*v);
  EXPECT_EQ(v->wait(10s), 0) << context(*v);
  EXPECT_TRUE(box_->wait_log("Connection closed: Peer close")) << box_->log_text();
  expect_no_subscriber();
}

TEST_P(NatLogin, TheControlledSidesCloseEndsBothSides) {
  ASSERT_NO_FATAL_FAILURE(prepare_with_cm());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(launch());
  auto v = site_->viewer(test::NatSite::kDeviceId, kPassword);
  ASSERT_NO_FATAL_FAILURE(expect_peer(*v));
  const Json shown = cm_added(true);
  ASSERT_FALSE(shown.is_null()) << context(*v);
  ASSERT_NO_FATAL_FAILURE(expect_picture(*v));
  ASSERT_TRUE(box_->write_stdin(Json({{"cmd", "close"}, {"id", shown["client"]["id"]}}).dump()));
  const Json notice = v->wait_for([](const Json& e) { return is_box(e, "error"); });
  ASSERT_FALSE(notice.is_null()) << context(*v);
  EXPECT_EQ(notice.value("title", ""), "Connection Error") << notice.dump();
  EXPECT_EQ(notice.value("text", ""), "Closed manually by the peer") << notice.dump();
  EXPECT_TRUE(box_->wait_log("Connection closed: connection manager")) << box_->log_text();
  // The manager drops the session from its list.
  const Json removed = cm_event([&](const Json& e) { return e.value("ev", "") == "remove"; });
  ASSERT_FALSE(removed.is_null()) << box_->log_text();
  EXPECT_EQ(removed.value("id", -1), shown["client"].value("id", -2)) << removed.dump();
  EXPECT_FALSE(v->wait_event("ended").is_null()) << context(*v);
  EXPECT_EQ(v->wait(10s), 0) << context(*v);
  expect_no_subscriber();
}

INSTANTIATE_TEST_SUITE_P(Wans, NatLogin,
                         ::testing::Values(NatTopology::Options{}, NatTopology::Options{.delay_ms = 20, .loss_pct = 1}),
                         [](const ::testing::TestParamInfo<NatTopology::Options>& info) {
                           return std::string(info.param.delay_ms > 0 ? "SlowLossyWan" : "Lan");
                         });

}  // namespace

#pragma once

// Two instances behind real NAT routers (tests/support/nat_topology.h): the
// rendezvous test server on the WAN, the controlled `--server` registered from
// site B, and viewers started in site A, each in its own HOME and /tmp.
// Needs root.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nat_topology.h"
#include "rendezvous_test_server.h"
#include "server_box.h"
#include "viewer_box.h"

namespace test {

class NatSite {
 public:
  static constexpr const char* kDeviceId = "123456789";

  struct Options {
    test_support::NatTopology::Options nat;
    std::string display;                         // the controlled side's X display, "" for none
    uid_t uid = 0;                               // the user the server runs as
    std::map<std::string, std::string> options;  // more options of the controlled side
    std::vector<std::string> rendezvous_args;    // more switches of the rendezvous test server
  };

  // The topology, the rendezvous server and a configured box with its permanent
  // password; the box is not started yet, so a test can add to it.
  void prepare(const Options& o, const std::string& password) {
    topo_ = std::make_unique<test_support::NatTopology>(o.nat);
    ASSERT_TRUE(topo_->ok()) << "cannot build the NAT topology";
    std::vector<std::string> args{"--host", test_support::NatTopology::kWanServer, "--request-pk"};
    args.insert(args.end(), o.rendezvous_args.begin(), o.rendezvous_args.end());
    rv_ = std::make_unique<RendezvousTestServer>("rendezvous_server.py", args,
                                                 test_support::NatTopology::in(topo_->wan()));
    server_ = std::string(test_support::NatTopology::kWanServer) + ":" + std::to_string(rv_->port());
    box_ = std::make_unique<ServerBox>(o.uid);
    if (!o.display.empty()) box_->set_display(o.display);
    box_->seed_device(kDeviceId);
    std::map<std::string, std::string> options = {{"custom-rendezvous-server", server_}, {"key", rv_->key()}};
    options.insert(o.options.begin(), o.options.end());
    box_->set_options(options);
    const auto [status, out] = box_->run_installed({"--password", password});
    ASSERT_EQ(status, 0) << out;
    box_->set_netns(topo_->site_b());
  }

  // Starts the prepared box and waits until the device is registered.
  void launch() {
    box_->start();
    const auto registered = rv_->wait_for(
        [](const nlohmann::json& e) { return e.value("msg", "") == "register_pk" && e.value("id", "") == kDeviceId; },
        1, std::chrono::seconds(20));
    ASSERT_EQ(registered.size(), 1u) << box_->log_text();
  }

  void start(const Options& o, const std::string& password) {
    ASSERT_NO_FATAL_FAILURE(prepare(o, password));
    ASSERT_NO_FATAL_FAILURE(launch());
  }

  // A viewer in site A pointed at the test server, punching allowed.
  Viewer::Setup viewer_setup() const {
    Viewer::Setup setup;
    setup.netns = topo_->site_a();
    setup.options = {{"custom-rendezvous-server", server_}, {"key", rv_->key()}};
    setup.local_options = {{"enable-udp-punch", "Y"}, {"enable-ipv6-punch", "Y"}};
    return setup;
  }
  std::unique_ptr<Viewer> viewer(const std::string& target, const std::string& password_line) const {
    return std::make_unique<Viewer>(target, password_line, viewer_setup());
  }
  std::unique_ptr<Viewer> viewer(const std::string& target, const std::string& password_line,
                                 const Viewer::Setup& setup) const {
    return std::make_unique<Viewer>(target, password_line, setup);
  }

  // The viewer's log names the road a session took: "UDP", "TCP" or "Relay".
  static bool logged_path(const Viewer& v, const std::string& path) {
    return v.log_text().find("Connected to " + std::string(kDeviceId) + " over " + path) != std::string::npos;
  }

  test_support::NatTopology& topo() { return *topo_; }
  RendezvousTestServer& rv() { return *rv_; }
  ServerBox& box() { return *box_; }
  const std::string& server() const { return server_; }

 private:
  std::unique_ptr<test_support::NatTopology> topo_;
  std::unique_ptr<RendezvousTestServer> rv_;
  std::unique_ptr<ServerBox> box_;
  std::string server_;
};

}  // namespace test

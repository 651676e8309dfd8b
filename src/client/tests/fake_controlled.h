#pragma once

// Starts tests/fixtures/fake_controlled.py, a controlled device listening on
// 127.0.0.1, and talks to it: one JSON command out, one JSON event back (see the
// fixture for the commands).

#include <stdexcept>
#include <string>
#include <vector>

#include "test_peer.h"

namespace test {

class FakeControlled : public TestPeer {
 public:
  // `options` are the fixture's start options ("--id", "--sign-seed").
  explicit FakeControlled(std::vector<std::string> options = {})
      : TestPeer("fake_controlled.py", std::move(options), true) {
    listening_ = Json::parse(first_line(), nullptr, false);
    if (listening_.is_discarded() || listening_.value("ev", "") != "listening") {
      throw std::runtime_error("the fake controlled side did not start: " + first_line());
    }
  }

  int port() const { return listening_.value("port", 0); }
  // Hex of the device's Ed25519 public key, which signs its SignedId.
  std::string sign_pk_hex() const { return listening_.value("sign_pk", ""); }
  std::string device_id() const { return listening_.value("id", ""); }

  Json accept(Json hello = nullptr, double timeout_s = 5) {
    Json cmd = {{"cmd", "accept"}, {"timeout", timeout_s}};
    if (!hello.is_null()) cmd["hello"] = hello;
    return call(cmd);
  }
  Json next(double timeout_s = 5) { return call({{"cmd", "next"}, {"timeout", timeout_s}}); }

 private:
  Json listening_;
};

}  // namespace test

#pragma once

// Starts tests/fixtures/peer.py, the controlling peer of incoming sessions, and
// talks to it: one JSON command out, one JSON event back (see the fixture for
// the commands). Several connections share the process, named by "peer".

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture_process.h"

namespace test {

class TestPeer {
 public:
  using Json = nlohmann::json;

  explicit TestPeer(std::vector<std::string> options = {}) : TestPeer("peer.py", std::move(options), false) {}

  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Sends one command and returns its event; {"ev":"lost"} when none came within
  // the command's own "timeout" plus a margin.
  Json call(Json cmd) {
    const double timeout_s = cmd.value("timeout", 5.0);
    if (!proc_.send(cmd)) return Json{{"ev", "lost"}};
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000) + 10000);
    const std::string reply = proc_.line(limit).value_or("");
    auto parsed = Json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) return Json{{"ev", "lost"}, {"text", reply}};
    return parsed;
  }

  // The commands used most, with the connection name last.
  Json connect(const std::string& host, int port, Json extra = Json::object(), const std::string& peer = "0") {
    Json cmd = {{"cmd", "connect"}, {"host", host}, {"port", port}, {"peer", peer}};
    cmd.update(extra);
    return call(cmd);
  }
  Json signed_id(double timeout_s = 5, const std::string& peer = "0") {
    return call({{"cmd", "signed_id"}, {"timeout", timeout_s}, {"peer", peer}});
  }
  Json handshake(int kx = 1, const std::string& variant = "sealed", const std::string& peer = "0") {
    return call({{"cmd", "handshake"}, {"kx", kx}, {"variant", variant}, {"peer", peer}});
  }
  Json expect(const std::string& member, double timeout_s = 5, const std::string& peer = "0") {
    return call({{"cmd", "expect"}, {"member", member}, {"timeout", timeout_s}, {"peer", peer}});
  }
  Json send(const Json& msg, const std::string& peer = "0") {
    return call({{"cmd", "send"}, {"msg", msg}, {"peer", peer}});
  }
  Json close(const std::string& peer = "0") { return call({{"cmd", "close"}, {"peer", peer}}); }

  // A LoginRequest: "password" (turned into the challenge's digest) or "digest_hex",
  // and the identity fields of the fixture's login command.
  Json login(Json fields, const std::string& peer = "0") {
    fields["cmd"] = "login";
    fields["peer"] = peer;
    return call(fields);
  }
  Json auth2fa(const std::string& code, const std::string& hwid_hex = "", const std::string& peer = "0") {
    return call({{"cmd", "auth2fa"}, {"code", code}, {"hwid_hex", hwid_hex}, {"peer", peer}});
  }
  // The RFC 6238 code of a raw secret `offset` steps from now (or from `at`, seconds).
  std::string totp(const std::string& secret, int offset = 0, int digits = 6, std::optional<double> at = {}) {
    Json cmd = {{"cmd", "totp"}, {"secret", secret}, {"offset", offset}, {"digits", digits}};
    if (at) cmd["time"] = *at;
    return call(cmd).value("code", "");
  }
  // Our own probe and its echo: every message the server sent before it is in
  // "skipped", so its absence there is known without waiting for a time-out.
  Json sync(const std::string& peer = "0", double timeout_s = 5) {
    return call({{"cmd", "sync"}, {"timeout", timeout_s}, {"peer", peer}});
  }

  // The next LoginResponse carries exactly this error text; the response is
  // returned through `response` when given.
  ::testing::AssertionResult expect_error(const std::string& text, const std::string& peer = "0",
                                          double timeout_s = 5, Json* response = nullptr) {
    const Json got = expect("login_response", timeout_s, peer);
    const Json r = got.value("msg", Json::object()).value("login_response", Json::object());
    if (response) *response = r;
    if (got.value("ev", "") == "msg" && r.value("error", "") == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << peer << ": wanted \"" << text << "\", got " << got.dump();
  }
  // The next LoginResponse admits the peer: it carries the device's peer_info.
  ::testing::AssertionResult expect_peer_info(const std::string& peer = "0", double timeout_s = 5,
                                              Json* response = nullptr) {
    const Json got = expect("login_response", timeout_s, peer);
    const Json r = got.value("msg", Json::object()).value("login_response", Json::object());
    if (response) *response = r;
    if (got.value("ev", "") == "msg" && r.contains("peer_info")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << peer << ": wanted peer_info, got " << got.dump();
  }

 protected:
  // Another fixture of tests/fixtures/ that speaks this line protocol; with
  // `any_first_line` its first line is kept in first_line() instead of having to be "ready".
  TestPeer(const std::string& script, std::vector<std::string> options, bool any_first_line)
      : proc_(FixtureProcess::python(script, with_schema(std::move(options)))) {
    if (!proc_.started()) throw std::runtime_error("cannot start " + script);
    first_line_ = proc_.line(std::chrono::seconds(20)).value_or("");
    if (!any_first_line && first_line_ != "ready") throw std::runtime_error(script + " did not start");
  }
  const std::string& first_line() const { return first_line_; }

 private:
  static std::vector<std::string> with_schema(std::vector<std::string> options) {
    std::vector<std::string> args = {"--protoc", PT_PROTOC, "--protos", PT_PROTOS};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  FixtureProcess proc_;
  std::string first_line_;
};

}  // namespace test

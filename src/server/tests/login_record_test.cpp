// The login record: pointer colour, options, video acknowledgement, and the
// trusted-device bypass of the two-factor code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/login/login_record.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using wyq_common::config::TrustedDevice;

constexpr int64_t kDay = 86400000;
constexpr int64_t kNow = 1'700'000'000'000;

message::LoginRequest request() {
  message::LoginRequest r;
  r.my_id = "123456789";
  r.my_name = "alice";
  r.my_platform = "Linux";
  r.hwid = base::wire::Bytes("hw-0123456789");
  return r;
}

TrustedDevice device(int64_t time, std::string hwid = "hw-0123456789") {
  return {std::vector<uint8_t>(hwid.begin(), hwid.end()), time, "123456789", "alice", "Linux"};
}

TEST(TrustedDevicesEnabled, OnUnlessExactlyN) {
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{{"", true}, {"N", false}, {"n", true}, {"Y", true},
                                                                     {"No", true}}) {
    EXPECT_EQ(trusted_devices_enabled(value), on) << value;
  }
}

TEST(PeerColour, FoldsIdAndPlatformIntoAnOpaqueColour) {
  EXPECT_EQ(peer_colour("", ""), 0xFF000000u);
  // "1" then "A": 49 * 31 + 65 = 1584.
  EXPECT_EQ(peer_colour("1", "A"), 0xFF000630u);
  EXPECT_EQ(peer_colour("1", "A"), peer_colour("1A", ""));
  // Long texts wrap; bit 15 and the top byte never survive the fold.
  for (std::string id : {"123456789", "abcdefghijklmnopqrstuvwxyz0123456789", "\xff\xff\xff\xff\xff\xff"}) {
    const auto c = peer_colour(id, "Windows");
    EXPECT_EQ(c & 0xFF000000u, 0xFF000000u) << id;
    EXPECT_EQ(c & 0x8000u, 0u) << id;
  }
}

TEST(RecordLoginRequest, CopiesOptionsAndTheVideoAcknowledgement) {
  auto r = request();
  r.video_ack_required = true;
  auto rec = record_login_request(r, false, true, nullptr, kNow);
  EXPECT_FALSE(rec.options);  // the caller keeps what an earlier request brought
  EXPECT_TRUE(rec.video_ack_required);
  EXPECT_EQ(rec.peer_colour, peer_colour(r.my_id, r.my_platform));
  r.option.mut().custom_fps = 12;
  r.video_ack_required = false;
  rec = record_login_request(r, false, true, nullptr, kNow);
  ASSERT_TRUE(rec.options);
  EXPECT_EQ(rec.options->custom_fps, 12);
  EXPECT_FALSE(rec.video_ack_required);
}

TEST(RecordLoginRequest, BypassesTwoFactorOnlyForAStillTrustedSameDevice) {
  struct Case {
    const char* what;
    std::vector<TrustedDevice> list;
    std::function<void(message::LoginRequest&)> change;
    bool two_factor = true;
    bool enabled = true;
    bool bypass;
  };
  auto none = [](message::LoginRequest&) {};
  const std::vector<Case> cases = {
      {"trusted exactly 90 days ago", {device(kNow - 90 * kDay)}, none, true, true, true},
      {"a day later", {device(kNow - 91 * kDay)}, none, true, true, false},
      {"peer renamed", {device(kNow)}, [](auto& r) { r.my_name = "alice2"; }, true, true, false},
      {"other id", {device(kNow)}, [](auto& r) { r.my_id = "987654321"; }, true, true, false},
      {"other platform", {device(kNow)}, [](auto& r) { r.my_platform = "Windows"; }, true, true, false},
      {"no hwid", {device(kNow)}, [](auto& r) { r.hwid = base::wire::Bytes(); }, true, true, false},
      {"hwid a prefix of the stored one", {device(kNow)}, [](auto& r) { r.hwid = base::wire::Bytes("hw-0123"); },
       true, true, false},
      {"feature off", {device(kNow)}, none, true, false, false},
      {"no two-factor check", {device(kNow)}, none, false, true, false},
      {"unknown device", {device(kNow, "other")}, none, true, true, false},
      {"found after another device", {device(kNow, "other"), device(kNow)}, none, true, true, true},
      // Only the first entry of a device counts.
      {"stale first entry", {device(kNow - 100 * kDay), device(kNow)}, none, true, true, false},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    int reads = 0;
    auto list = [&] {
      ++reads;
      return c.list;
    };
    const auto rec = record_login_request(r, c.two_factor, c.enabled, list, kNow);
    EXPECT_EQ(rec.trusted_device_bypass, c.bypass) << c.what;
    if (!c.two_factor || !c.enabled || r.hwid.empty()) {
      EXPECT_EQ(reads, 0) << c.what;
    }
  }
}

TEST(RecordLoginRequest, TheBypassBelongsToOneRequestAndTheHwidIsNeverLogged) {
  wyq_common::log::Capture capture;
  auto list = [] { return std::vector<TrustedDevice>{device(kNow)}; };
  auto r = request();
  EXPECT_TRUE(record_login_request(r, true, true, list, kNow).trusted_device_bypass);
  EXPECT_EQ(capture.count("2FA bypassed by trusted devices"), 1u);
  // A later request of the same connection with another name gets no bypass.
  r.my_name = "mallory";
  EXPECT_FALSE(record_login_request(r, true, true, list, kNow).trusted_device_bypass);
  EXPECT_EQ(capture.count("2FA bypassed by trusted devices"), 1u);
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find("hw-0123456789"), std::string::npos);
}

}  // namespace

// Peer facts and the display control requests of the controlled side.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/session/displays.h"
#include "base/session/peer_info.h"
#include "wire_test_util.h"

namespace {

using namespace base::session;
using wire_test::encode_hex;
using Set = std::set<int32_t>;

TEST(SessionPeerInfo, PlatformAdditionsAreCompactAndSorted) {
  EXPECT_EQ(platform_additions(false), R"({"pellam":true,"support_view_camera":true})");
  EXPECT_EQ(platform_additions(true), R"({"is_wayland":true,"pellam":true,"support_view_camera":true})");
  EXPECT_TRUE(read_platform_additions(platform_additions(true)).support_view_camera);
}

struct AdditionsCase {
  const char* text;
  PlatformAdditions facts;
};

class ReadAdditions : public ::testing::TestWithParam<AdditionsCase> {};

TEST_P(ReadAdditions, ReadsOnlyTheListedTypes) { EXPECT_EQ(read_platform_additions(GetParam().text), GetParam().facts); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadAdditions,
    ::testing::Values(AdditionsCase{"", {}}, AdditionsCase{"[true]", {}}, AdditionsCase{"not json", {}},
                      AdditionsCase{R"({"support_view_camera":"true"})", {}},
                      AdditionsCase{R"({"support_view_camera":true,"is_installed":true,"idd_impl":"rd","x":1})",
                                    {true, true, "rd"}},
                      AdditionsCase{R"({"idd_impl":5,"is_installed":1})", {}},
                      AdditionsCase{R"({"support_view_camera":true)", {}}));

message::PeerInfo with_displays(int n) {
  message::PeerInfo info;
  for (int i = 0; i < n; ++i) info.displays.emplace_back();
  return info;
}

TEST(SessionPeerInfo, StartDisplayFallsBackToZero) {
  auto info = with_displays(2);
  info.current_display = 2;
  EXPECT_EQ(start_display(info), 0);
  info.current_display = 1;
  EXPECT_EQ(start_display(info), 1);
  info.current_display = -1;
  EXPECT_EQ(start_display(info), 0);
}

TEST(SessionPeerInfo, RefusalsOfTheSessionStart) {
  const auto none = with_displays(0);
  EXPECT_EQ(peer_info_refusal(none, SessionKind::RemoteDesktop), (MsgBox{"error", "Error", "No displays"}));
  EXPECT_EQ(peer_info_refusal(none, SessionKind::ViewCamera), (MsgBox{"error", "Error", "No cameras"}));
  EXPECT_FALSE(peer_info_refusal(with_displays(1), SessionKind::RemoteDesktop));

  auto files = with_displays(0);
  EXPECT_EQ(peer_info_refusal(files, SessionKind::FileTransfer),
            (MsgBox{"error", "Error", "No active console user logged on, please connect and logon first."}));
  files.windows_sessions.mut();
  EXPECT_TRUE(peer_info_refusal(files, SessionKind::FileTransfer));
  files.windows_sessions.mut().sessions.emplace_back();
  EXPECT_FALSE(peer_info_refusal(files, SessionKind::FileTransfer));
  files = with_displays(0);
  files.username = "anna";
  EXPECT_FALSE(peer_info_refusal(files, SessionKind::FileTransfer));
}

TEST(SessionPeerInfo, DisplayInfoBytes) {
  message::DisplayInfo d;
  d.x = -1920;
  d.width = 1920;
  d.height = 1080;
  d.online = true;
  d.scale = 1.0;
  EXPECT_EQ(encode_hex(d), "08 ff 1d 18 80 0f 20 b8 08 30 01 49 00 00 00 00 00 00 f0 3f");
}

struct CaptureCase {
  const char* name;
  std::vector<int32_t> add, sub, set;
  Set receiving;
  std::optional<Set> result;
};

class CaptureDisplaysChoice : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureDisplaysChoice, AppliesOneList) {
  const auto& c = GetParam();
  message::CaptureDisplays request;
  request.add = c.add;
  request.sub = c.sub;
  request.set = c.set;
  EXPECT_EQ(apply_capture_displays(request, 3, c.receiving), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureDisplaysChoice,
    ::testing::Values(CaptureCase{"AddInvalidOnlyChangesNothing", {5}, {}, {0}, {0}, std::nullopt},
                      CaptureCase{"Add", {2, 2}, {}, {}, {0}, Set{0, 2}},
                      CaptureCase{"SubKeepsListed", {}, {1}, {}, {0, 1, 2}, Set{1}},
                      CaptureCase{"SubDoesNotStart", {}, {1, 2}, {}, {0, 1}, Set{1}},
                      CaptureCase{"AllEmptyStopsAll", {}, {}, {}, {0, 1}, Set{}},
                      CaptureCase{"SetDropsInvalid", {}, {}, {-1, 0}, {1, 2}, Set{0}},
                      CaptureCase{"SetAllInvalid", {}, {}, {-1, 3}, {1}, std::nullopt},
                      CaptureCase{"SubInvalidOnly", {}, {9}, {0}, {1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionCaptureDisplays, PackedBytes) {
  message::CaptureDisplays request;
  request.add = {1, 2};
  EXPECT_EQ(encode_hex(request), "0a 02 01 02");
  request.add = {-1};
  EXPECT_EQ(encode_hex(request), "0a 0a ff ff ff ff ff ff ff ff ff 01");
}

message::SwitchDisplay switch_to(int32_t display, int32_t width = 0, int32_t height = 0) {
  message::SwitchDisplay r;
  r.display = display;
  r.width = width;
  r.height = height;
  return r;
}

TEST(SessionSwitchDisplay, Requests) {
  EXPECT_FALSE(switch_display_action(switch_to(0), 0, 2, "1.5.1", false));
  EXPECT_FALSE(switch_display_action(switch_to(2), 0, 2, "1.5.1", false));
  EXPECT_FALSE(switch_display_action(switch_to(-1), 0, 2, "1.5.1", false));

  auto a = switch_display_action(switch_to(1, 1920, 0), 0, 2, "1.5.1", false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display, 1);
  EXPECT_FALSE(a->stop_previous);
  EXPECT_FALSE(a->resolution);

  a = switch_display_action(switch_to(1, 1920, 1080), 0, 2, "1.2.3", false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->stop_previous);
  ASSERT_TRUE(a->resolution);
  EXPECT_EQ(a->resolution->width, 1920);
  EXPECT_EQ(a->resolution->height, 1080);

  a = switch_display_action(switch_to(1, 1920, 1080), 0, 2, "1.2.4", true);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->stop_previous);
  EXPECT_FALSE(a->resolution);
}

TEST(SessionSwitchDisplay, DescriptionAndQuery) {
  message::DisplayInfo info;
  info.x = -1;
  info.width = 800;
  info.height = 600;
  info.name = "HDMI-1";  // not part of the description
  info.original_resolution.mut().width = 1024;
  const auto d = describe_display(1, info, nullptr);
  EXPECT_EQ(encode_hex(d), "08 01 10 01 20 a0 06 28 d8 04 42 03 08 80 08");

  message::MessageQuery q;
  q.switch_display = 7;
  EXPECT_FALSE(queried_display(q, 2));
  q.switch_display = 1;
  EXPECT_EQ(queried_display(q, 2), 1);
}

}  // namespace

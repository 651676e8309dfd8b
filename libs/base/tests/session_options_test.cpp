// Session options: the login options a controlling side builds, how a received
// `OptionMessage` is read, and the permission messages.

#include <gtest/gtest.h>

#include <string>

#include "base/session/options.h"
#include "wire_test_util.h"

namespace {

using namespace base::session;
using wire_test::encode_hex;
using BoolOption = message::OptionMessage::BoolOption;
using Permission = message::PermissionInfo::Permission;

TEST(SessionLoginOptions, PresetQualityAndCursor) {
  PeerOptionSettings s;
  s.image_quality = "best";
  s.show_remote_cursor = true;
  EXPECT_EQ(encode_hex(login_options(s)), "08 04 18 02");
  s.image_quality = "balanced";  // never sent
  EXPECT_EQ(encode_hex(login_options(s)), "18 02");
  s.image_quality = "low";
  EXPECT_EQ(login_options(s).image_quality, message::ImageQuality::Low);
}

struct CustomCase {
  std::vector<int> list;
  bool custom_server;
  bool direct;
  int32_t field;
};

class CustomQuality : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomQuality, IsQTimes256) {
  const auto& c = GetParam();
  PeerOptionSettings s;
  s.image_quality = "custom";
  s.custom_image_quality = c.list;
  s.custom_rendezvous_server = c.custom_server;
  s.direct = c.direct;
  const auto o = login_options(s);
  EXPECT_EQ(o.custom_image_quality, c.field);
  EXPECT_EQ(o.image_quality, message::ImageQuality::NotSet);
}

INSTANTIATE_TEST_SUITE_P(Cases, CustomQuality,
                         ::testing::Values(CustomCase{{50}, false, false, 12800}, CustomCase{{}, false, false, 12800},
                                           CustomCase{{150}, false, false, 12800},
                                           CustomCase{{150}, true, false, 38400},
                                           CustomCase{{150}, false, true, 38400},
                                           CustomCase{{100, 7}, false, false, 25600}));

TEST(SessionLoginOptions, CustomFiftyEncodesAsField6) {
  PeerOptionSettings s;
  s.image_quality = "custom";
  s.custom_image_quality = {50};
  EXPECT_EQ(encode_hex(login_options(s)), "30 80 64");
}

TEST(SessionLoginOptions, ViewOnlyReplacesTheInteractiveSwitches) {
  PeerOptionSettings s;
  s.view_only = true;
  s.show_my_cursor = true;
  s.lock_after_session_end = true;
  s.enable_file_copy_paste = true;
  s.disable_audio = true;
  s.follow_remote_window = true;
  auto o = login_options(s);
  EXPECT_EQ(o.show_remote_cursor, BoolOption::Yes);
  EXPECT_EQ(o.disable_keyboard, BoolOption::Yes);
  EXPECT_EQ(o.disable_clipboard, BoolOption::Yes);
  EXPECT_EQ(o.show_my_cursor, BoolOption::Yes);
  EXPECT_EQ(o.lock_after_session_end, BoolOption::NotSet);
  EXPECT_EQ(o.enable_file_transfer, BoolOption::NotSet);
  EXPECT_EQ(o.disable_audio, BoolOption::Yes);
  EXPECT_EQ(o.follow_remote_window, BoolOption::Yes);
  EXPECT_EQ(o.follow_remote_cursor, BoolOption::NotSet);

  s.view_only = false;
  o = login_options(s);
  EXPECT_EQ(o.lock_after_session_end, BoolOption::Yes);
  EXPECT_EQ(o.enable_file_transfer, BoolOption::Yes);
  EXPECT_EQ(o.disable_keyboard, BoolOption::NotSet);
  EXPECT_EQ(o.show_my_cursor, BoolOption::NotSet);
  EXPECT_FALSE(o.supported_decoding.has());
}

TEST(SessionLoginOptions, PresenceByKind) {
  PeerOptionSettings s;
  EXPECT_TRUE(login_option_for(SessionKind::RemoteDesktop, s, false));
  EXPECT_TRUE(login_option_for(SessionKind::ViewCamera, s, false));
  EXPECT_FALSE(login_option_for(SessionKind::FileTransfer, s, true));
  EXPECT_FALSE(login_option_for(SessionKind::PortForward, s, true));
  EXPECT_FALSE(login_option_for(SessionKind::Terminal, s, false));
  auto terminal = login_option_for(SessionKind::Terminal, s, true);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(encode_hex(*terminal), "90 01 02");

  // An empty option is still written in the login; an absent one is not.
  message::LoginRequest login;
  login.option.set(message::OptionMessage{});
  EXPECT_EQ(encode_hex(login), "32 00");
}

struct RatioCase {
  int32_t field;
  std::optional<double> ratio;
};

class QualityRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(QualityRatio, ReadsBits8To19) {
  EXPECT_EQ(custom_quality_ratio(GetParam().field), GetParam().ratio);
}

INSTANTIATE_TEST_SUITE_P(Cases, QualityRatio,
                         ::testing::Values(RatioCase{12800, 1.0}, RatioCase{12800 + 255, 1.0}, RatioCase{5, 0.2},
                                           RatioCase{0, std::nullopt}, RatioCase{-256, std::nullopt},
                                           RatioCase{100 << 8, 2.0}, RatioCase{4095 << 8, 40.0},
                                           RatioCase{(1 << 20) | (50 << 8), 1.0}));

TEST(SessionReadOptions, PictureQuality) {
  message::OptionMessage o;
  o.image_quality = message::ImageQuality::Balanced;
  o.custom_image_quality = 12800;
  EXPECT_EQ(read_options(o).quality, (PictureQuality{message::ImageQuality::Balanced, std::nullopt}));

  o.image_quality = message::ImageQuality::NotSet;
  EXPECT_EQ(read_options(o).quality, (PictureQuality{message::ImageQuality::NotSet, 1.0}));

  o.image_quality = message::ImageQuality(1);  // not named: nothing changes
  EXPECT_FALSE(read_options(o).quality);

  o.image_quality = message::ImageQuality::NotSet;
  o.custom_image_quality = 0;
  EXPECT_FALSE(read_options(o).quality);
}

TEST(SessionReadOptions, FrameRateFrom1To120) {
  for (int32_t fps : {1, 120}) EXPECT_EQ(frame_rate(fps), fps);
  for (int64_t fps : {int64_t(0), int64_t(-1), int64_t(121), int64_t(1) << 32}) EXPECT_FALSE(frame_rate(fps));
  message::OptionMessage o;
  o.custom_fps = 121;
  EXPECT_FALSE(read_options(o).fps);
  o.custom_fps = 30;
  EXPECT_EQ(read_options(o).fps, 30);
}

TEST(SessionReadOptions, SwitchesActOnlyOnYesAndNo) {
  auto o = message::OptionMessage::parse_from_bytes(wire_test::hex("18 03 28 01 78 02"));
  ASSERT_TRUE(o);
  // An unnamed 3 is kept and written back, and leaves the cursor setting alone.
  EXPECT_EQ(encode_hex(*o), "18 03 28 01 78 02");
  const auto c = read_options(*o);
  EXPECT_FALSE(c.get(Switch::ShowRemoteCursor));
  EXPECT_EQ(c.get(Switch::BlockInput), false);
  EXPECT_EQ(c.get(Switch::FollowRemoteCursor), true);
  EXPECT_FALSE(c.get(Switch::DisableAudio));
  EXPECT_EQ(c.decoding, nullptr);

  message::OptionMessage with_decoding;
  with_decoding.supported_decoding.mut();
  EXPECT_EQ(read_options(with_decoding).decoding, &with_decoding.supported_decoding.get());
}

TEST(SessionReadOptions, EverySwitchIsRead) {
  message::OptionMessage o;
  for (auto* f : {&o.lock_after_session_end, &o.show_remote_cursor, &o.privacy_mode, &o.block_input,
                  &o.disable_audio, &o.disable_clipboard, &o.enable_file_transfer, &o.disable_keyboard,
                  &o.follow_remote_cursor, &o.follow_remote_window, &o.disable_camera, &o.terminal_persistent,
                  &o.show_my_cursor})
    *f = BoolOption::Yes;
  const auto c = read_options(o);
  for (const auto& s : c.switches) EXPECT_EQ(s, true);
}

TEST(SessionBlockInput, RefusalWithoutBothPermissions) {
  EXPECT_TRUE(block_input_allowed(true, true));
  EXPECT_FALSE(block_input_allowed(true, false));
  EXPECT_FALSE(block_input_allowed(false, true));
  // details (3) "No permission", then the member 2 = BlkOnFailed (3).
  EXPECT_EQ(encode_hex(block_input_refused(true)), "1a 0d 4e 6f 20 70 65 72 6d 69 73 73 69 6f 6e 10 03");
  EXPECT_EQ(block_input_refused(false).block_input_state(), message::BackNotification::BlockInputState::BlkOffFailed);
}

TEST(SessionShowMyCursor, UnsupportedBox) {
  const auto box = show_my_cursor_unsupported();
  EXPECT_EQ(box.msgtype, "nook-nocancel-hasclose");
  EXPECT_EQ(box.title, "Show my cursor");
  EXPECT_EQ(box.text, "This feature is not supported on native Wayland, please install XWayland or switch to X11.");
  EXPECT_TRUE(box.link.empty());
}

TEST(SessionPermissions, InfoAndNames) {
  EXPECT_EQ(encode_hex(permission_info(Permission::File, true)), "08 04 10 01");
  EXPECT_EQ(encode_hex(permission_info(Permission::Keyboard, false)), "");
  const std::pair<Permission, const char*> names[] = {
      {Permission::Keyboard, "keyboard"}, {Permission::Clipboard, "clipboard"}, {Permission::Audio, "audio"},
      {Permission::File, "file"},         {Permission::Restart, "restart"},     {Permission::Recording, "recording"},
      {Permission::BlockInput, "block_input"}};
  for (auto [p, name] : names) {
    EXPECT_EQ(permission_name(p), name);
    EXPECT_EQ(permission_from_name(name), p);
  }
  EXPECT_FALSE(permission_name(Permission::PrivacyMode));
  EXPECT_FALSE(permission_name(Permission(1)));
  EXPECT_FALSE(permission_from_name("Keyboard"));
}

}  // namespace

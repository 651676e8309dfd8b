// The controlling side's reading of `Misc`, `BackNotification` and `MessageBox`.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/session/misc.h"
#include "wire_test_util.h"
#include "wyq_common/log.h"

namespace {

using namespace base::session;
using wire_test::encode_hex;
using Blk = message::BackNotification::BlockInputState;
using Prv = message::BackNotification::PrivacyModeState;

struct MiscCase {
  const char* name;
  std::function<void(message::Misc&)> fill;
  std::optional<MsgBox> box;
};

class MiscBoxes : public ::testing::TestWithParam<MiscCase> {};

TEST_P(MiscBoxes, AreShownForTheScalarMembers) {
  message::Misc misc;
  GetParam().fill(misc);
  EXPECT_EQ(misc_box(misc), GetParam().box);
}

INSTANTIATE_TEST_SUITE_P(
    Members, MiscBoxes,
    ::testing::Values(
        MiscCase{"CloseReason", [](auto& m) { m.set_close_reason("bye"); }, MsgBox{"error", "Connection Error", "bye"}},
        MiscCase{"Uac", [](auto& m) { m.set_uac(true); },
                 MsgBox{"custom-uac-nocancel", "Prompt", "Please wait for confirmation of UAC..."}},
        MiscCase{"UacOff", [](auto& m) { m.set_uac(false); }, std::nullopt},
        MiscCase{"Elevated", [](auto& m) { m.set_foreground_window_elevated(true); },
                 MsgBox{"custom-elevated-foreground-nocancel", "Prompt", "elevated_foreground_window_tip"}},
        MiscCase{"ElevatedOff", [](auto& m) { m.set_foreground_window_elevated(false); }, std::nullopt},
        MiscCase{"ElevationDone", [](auto& m) { m.set_elevation_response(""); }, MsgBox{"wait-uac", "", ""}},
        MiscCase{"ElevationFailed", [](auto& m) { m.set_elevation_response("denied"); },
                 MsgBox{"elevation-error", "Elevation Error", "denied"}},
        MiscCase{"Portable", [](auto& m) { m.set_portable_service_running(true); },
                 MsgBox{"custom-nocancel-success", "Successful", "Elevate successfully"}},
        MiscCase{"PortableOff", [](auto& m) { m.set_portable_service_running(false); }, std::nullopt},
        MiscCase{"RefreshVideo", [](auto& m) { m.set_refresh_video(true); }, std::nullopt},
        MiscCase{"Unset", [](auto&) {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionMisc, ScalarMembersAtTheirDefaultStillTravel) {
  message::Misc misc;
  misc.set_refresh_video(false);
  EXPECT_EQ(encode_hex(misc), "50 00");
  misc.set_restart_remote_device(false);
  EXPECT_EQ(encode_hex(misc), "70 00");
  misc.set_elevation_response("");
  EXPECT_EQ(encode_hex(misc), "9a 01 00");
  misc.set_follow_current_display(-1);
  EXPECT_EQ(encode_hex(misc), "b0 02 ff ff ff ff ff ff ff ff ff 01");
  misc.mut_chat_message();
  EXPECT_EQ(encode_hex(misc), "22 00");
  misc.mut_switch_back();
  EXPECT_EQ(encode_hex(misc), "b2 01 00");
}

TEST(SessionMisc, RestartingBox) {
  EXPECT_EQ(restarting_box(), (MsgBox{"restarting", "Restarting remote device", "Connection in progress. Please wait."}));
}

message::BackNotification privacy(Prv state, std::string details = "", std::string impl_key = "") {
  message::BackNotification n;
  n.set_privacy_mode_state(state);
  n.details = std::move(details);
  n.impl_key = std::move(impl_key);
  return n;
}

message::BackNotification block(Blk state, std::string details = "") {
  message::BackNotification n;
  n.set_block_input_state(state);
  n.details = std::move(details);
  return n;
}

struct NoticeCase {
  const char* name;
  message::BackNotification notice;
  BackNotificationEffect effect;
};

class BackNotifications : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(BackNotifications, ShowAndSave) { EXPECT_EQ(back_notification_effect(GetParam().notice), GetParam().effect); }

BackNotificationEffect shows(std::string type, std::string title, std::string text, std::optional<bool> toggle = {}) {
  return {MsgBox{std::move(type), std::move(title), std::move(text)}, toggle, std::nullopt, false};
}

INSTANTIATE_TEST_SUITE_P(
    States, BackNotifications,
    ::testing::Values(
        NoticeCase{"BlkOnSucceeded", block(Blk::BlkOnSucceeded), {}},
        NoticeCase{"BlkOffSucceeded", block(Blk::BlkOffSucceeded), {}},
        NoticeCase{"BlkOnFailedDetails", block(Blk::BlkOnFailed, "No permission"),
                   shows("custom-error", "Block user input", "No permission")},
        NoticeCase{"BlkOnFailed", block(Blk::BlkOnFailed), shows("custom-error", "Block user input", "Failed")},
        NoticeCase{"BlkOffFailed", block(Blk::BlkOffFailed), shows("custom-error", "Unblock user input", "Failed")},
        NoticeCase{"BlkUnnamed", block(Blk(1), "x"), {}},
        NoticeCase{"BlkUnknown", block(Blk::BlkStateUnknown), {}},
        NoticeCase{"PrvOnByOther", privacy(Prv::PrvOnByOther),
                   {MsgBox{"error", "Connecting...", "Someone turns on privacy mode, exit"}, std::nullopt, std::nullopt,
                    true}},
        NoticeCase{"PrvNotSupported", privacy(Prv::PrvNotSupported),
                   shows("custom-error", "Privacy mode", "Unsupported", false)},
        NoticeCase{"PrvOnSucceededDefaultKey", privacy(Prv::PrvOnSucceeded),
                   {MsgBox{"custom-nocancel", "Privacy mode", "Enter privacy mode"}, true,
                    std::string("privacy_mode_impl_mag"), false}},
        NoticeCase{"PrvOnSucceededKey", privacy(Prv::PrvOnSucceeded, "", "privacy_mode_impl_virtual_display"),
                   {MsgBox{"custom-nocancel", "Privacy mode", "Enter privacy mode"}, true,
                    std::string("privacy_mode_impl_virtual_display"), false}},
        NoticeCase{"PrvOnFailedDenied", privacy(Prv::PrvOnFailedDenied),
                   shows("custom-error", "Privacy mode", "Peer denied", false)},
        NoticeCase{"PrvOnFailedPlugin", privacy(Prv::PrvOnFailedPlugin, "plug"),
                   shows("custom-error", "Privacy mode", "plug", false)},
        NoticeCase{"PrvOnFailed", privacy(Prv::PrvOnFailed), shows("custom-error", "Privacy mode", "Failed", false)},
        NoticeCase{"PrvOffSucceeded", privacy(Prv::PrvOffSucceeded, "ignored"),
                   shows("custom-nocancel", "Privacy mode", "Exit privacy mode", false)},
        NoticeCase{"PrvOffByPeer", privacy(Prv::PrvOffByPeer), shows("custom-error", "Privacy mode", "Peer exit", false)},
        NoticeCase{"PrvOffFailed", privacy(Prv::PrvOffFailed),
                   shows("custom-error", "Privacy mode", "Failed to turn off")},
        NoticeCase{"PrvOffUnknown", privacy(Prv::PrvOffUnknown),
                   shows("custom-error", "Privacy mode", "Turned off", false)},
        NoticeCase{"PrvUnnamed", privacy(Prv(12)), {}},
        NoticeCase{"PrvUnknown", privacy(Prv::PrvStateUnknown), {}},
        NoticeCase{"NoMember", message::BackNotification{}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionMessageBox, OnlyTheTwoLinksAreKept) {
  wyq_common::log::Capture logs;
  EXPECT_TRUE(message_box_link("tarnovel docs home"));
  EXPECT_TRUE(message_box_link("tarnovel docs x11-required"));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(message_box_link("https://evil.example"));
  EXPECT_FALSE(message_box_link(""));
  EXPECT_FALSE(message_box_link("Tarnovel docs home"));
  EXPECT_EQ(logs.count("Message box ignore link https://evil.example for security"), 1u);
  EXPECT_EQ(logs.count("Message box ignore link  for security"), 1u);
}

TEST(SessionMessageBox, PasswordPrompts) {
  EXPECT_TRUE(is_password_prompt("input-password"));
  EXPECT_TRUE(is_password_prompt("re-input-password"));
  EXPECT_FALSE(is_password_prompt("input-2fa"));
  EXPECT_FALSE(is_password_prompt("input-password-x"));
}

}  // namespace

// The generated records of the session-control, file, terminal and port-forward
// messages: the write order their declarations give, and secrets kept out of texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "handshake.wyq.h"
#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using wire_test::encode_hex;
using wire_test::hex;

TEST(MessageSession, PlainFieldsComeBeforeTheMember) {
  message::LoginResponse answer;
  answer.enable_trusted_devices = true;
  answer.set_error("2FA Required");
  // 18 01 is field 3 and 0a 0c is field 1 with its 12 bytes of text: the oneof member is written
  // last although its number is lower.
  EXPECT_EQ(encode_hex(answer), "18 01 0a 0c 32 46 41 20 52 65 71 75 69 72 65 64");

  message::LoginRequest login;
  login.username = "u";
  login.avatar = "a";
  login.mut_terminal();
  // 8a 01 is field 17 (17 * 8 + 2 = 138) and 82 01 is field 16, so the avatar comes before the
  // empty terminal member.
  EXPECT_EQ(encode_hex(login), "0a 01 75 8a 01 01 61 82 01 00");

  message::BackNotification notice;
  notice.details = "d";
  notice.set_block_input_state(message::BackNotification::BlockInputState::BlkStateUnknown);
  // 10 00 is the member, field 2, written although its value is 0.
  EXPECT_EQ(encode_hex(notice), "1a 01 64 10 00");
}

TEST(MessageSession, SetMembersAreWrittenAtTheirDefault) {
  message::Misc misc;
  misc.set_refresh_video(false);
  // A plain bool at false would be left out. As a member it is written, or the reader could not
  // tell that it was set.
  EXPECT_EQ(encode_hex(misc), "50 00");

  message::Message envelope;
  envelope.mut_misc();
  EXPECT_EQ(encode_hex(envelope), "9a 01 00");
  // Selecting the channel drops misc. 8a 02 is field 33, 02 the length of its content, and 22 00
  // the empty close member.
  envelope.mut_port_forward_channel().mut_close();
  EXPECT_EQ(encode_hex(envelope), "8a 02 02 22 00");
}

TEST(MessageSession, DecodesTheLastMemberAndKeepsUnknownFields) {
  // send, then receive: only the receive member stays.
  auto action = message::FileAction::parse_from_bytes(hex("12 00 1a 02 08 01"));
  ASSERT_TRUE(action);
  ASSERT_TRUE(action->has_receive());
  EXPECT_EQ(action->receive().id, 1);

  // 98 06 07 is field 99 (99 * 8 = 792) as a varint of 7; the record does not know it and writes
  // it back.
  auto chat = message::ChatMessage::parse_from_bytes(hex("0a 01 68 98 06 07"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "h");
  EXPECT_EQ(encode_hex(*chat), "0a 01 68 98 06 07");
}

TEST(MessageSession, TextFormFollowsDeclarationOrder) {
  message::LoginRequest login;
  login.video_ack_required = true;
  login.mut_view_camera();
  // In the text the member stands where it is declared, before video_ack_required, while on the
  // wire the plain fields come first.
  EXPECT_EQ(login.fmt_text(), "view_camera {} video_ack_required: true");

  message::DisplayInfo display;
  EXPECT_EQ(display.fmt_text(), "");
  display.y = -1;
  // Negative zero compares equal to zero, and the text leaves the field out. The resolution is
  // present with nothing in it and shows as {}.
  display.scale = -0.0;
  display.original_resolution.mut();
  EXPECT_EQ(display.fmt_text(), "y: -1 original_resolution {}");
}

TEST(MessageSession, HandshakeIdentityRoundTrips) {
  handshake::HandshakeIdentity id;
  id.id = "a";
  id.pk = base::wire::Bytes(std::string(32, '\x01'));
  id.kx_version = 1;
  const auto bytes = id.write_to_bytes();
  // No fingerprint off WebRTC: field 3 is not written.
  EXPECT_EQ(bytes.size(), 3u + 34u + 2u);
  auto back = handshake::HandshakeIdentity::parse_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

struct SecretCase {
  const char* name;
  std::function<void(message::Message&)> fill;  // sets the secret "s3cret" somewhere in the envelope
};

class MessageSecrets : public ::testing::TestWithParam<SecretCase> {};

// The text must contain the marker as well as lack the secret: a case that failed to set its field
// would pass the first two checks.
TEST_P(MessageSecrets, NeverShowInTexts) {
  message::Message envelope;
  GetParam().fill(envelope);
  const std::string text = envelope.fmt_text();
  const std::string diagnostic = base::wire::debug_text(envelope);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(diagnostic.find("s3cret"), std::string::npos) << diagnostic;
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  EXPECT_NE(diagnostic.find("<redacted>"), std::string::npos) << diagnostic;
}

// For the fields that hold bytes; it must be the same text the test searches for.
const base::wire::Bytes kSecretBytes("s3cret");

INSTANTIATE_TEST_SUITE_P(
    Fields, MessageSecrets,
    ::testing::Values(
        SecretCase{"LoginDigest", [](auto& m) { m.mut_login_request().password = kSecretBytes; }},
        SecretCase{"OsPassword", [](auto& m) { m.mut_os_login().password = "s3cret"; }},
        SecretCase{"OsPasswordInLogin",
                   [](auto& m) { m.mut_login_request().os_login.mut().password = "s3cret"; }},
        SecretCase{"SecondFactor", [](auto& m) { m.mut_auth_2fa().code = "s3cret"; }},
        SecretCase{"ElevationPassword",
                   [](auto& m) {
                     m.mut_misc().mut_elevation_request().mut_logon().password = "s3cret";
                   }},
        SecretCase{"SwitchCode",
                   [](auto& m) { m.mut_misc().mut_switch_sides_request().uuid = kSecretBytes; }},
        SecretCase{"SwitchCodeInResponse",
                   [](auto& m) { m.mut_switch_sides_response().uuid = kSecretBytes; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The one-line debug form of IPC values, with every secret masked.

#include <gtest/gtest.h>

#include <string>

#include "ipc/data.h"

namespace ipc {

using whiteboard::CustomEvent;
namespace {

TEST(IpcDebug, Forms) {
  struct Case {
    Data data;
    std::string text;
  } cases[] = {
      {Data{Data::Authorize{}}, "Authorize"},
      {Data{Data::CmWindowClosed{}}, "CmWindowClosed"},
      {Data{Data::UserSid{7u}}, "UserSid(Some(7))"},
      {Data{Data::Theme{"dark"}}, "Theme(\"dark\")"},
      {Data{Data::RawMessage{{1, 2}}}, "RawMessage([1, 2])"},
      {Data{Data::RawMessage{}}, "RawMessage([])"},
      {Data{Data::OnlineStatus{}}, "OnlineStatus(None)"},
      {Data{Data::OnlineStatus{std::tuple{int64_t{3}, true}}}, "OnlineStatus(Some((3, true)))"},
      {Data{Data::Config{{"id", std::nullopt}}}, "Config((\"id\", None))"},
      {Data{Data::PrivacyModeState{{1, PrivacyModeState{PrivacyModeState::OffByPeer{}}, "x"}}},
       "PrivacyModeState((1, OffByPeer, \"x\"))"},
      {Data{Data::SwitchSidesUuid{"a", "b", SwitchSidesUuidMode::Check, std::nullopt}},
       "SwitchSidesUuid(\"a\", \"b\", Check, None)"},
      {Data{Data::ChatMessage{"hi"}}, "ChatMessage { text: \"hi\" }"},
      {Data{Data::Options{std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}}},
       "Options(Some({\"a\": \"1\", \"b\": \"2\"}))"},
      {Data{Data::Mouse{DataMouse{DataMouse::MoveTo{10, 20}}}}, "Mouse(MoveTo(10, 20))"},
      {Data{Data::Mouse{DataMouse{DataMouse::Refresh{}}}}, "Mouse(Refresh)"},
      {Data{Data::Control{DataControl{DataControl::Resolution{0, 1, 0, 1}}}},
       "Control(Resolution { minx: 0, maxx: 1, miny: 0, maxy: 1 })"},
      {Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key::raw(38)}}}}, "Keyboard(KeyDown(Raw(38)))"},
      {Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{Key::named(KeyName::F10)}}}}, "Keyboard(KeyUp(F10))"},
      {Data{Data::Whiteboard{{"3-cursor", CustomEvent{CustomEvent::Cursor{{1, 0.5f, 7, 0, "A"}}}}}},
       "Whiteboard((\"3-cursor\", Cursor(Cursor { x: 1.0, y: 0.5, argb: 7, btns: 0, text: \"A\" })))"},
      {Data{Data::Whiteboard{{"", CustomEvent{CustomEvent::Clear{}}}}}, "Whiteboard((\"\", Clear))"},
      {Data{Data::FS{FS{FS::ReadDir{"/tmp", false}}}}, "FS(ReadDir { dir: \"/tmp\", include_hidden: false })"},
      {Data{Data::FS{FS{FS::NewWrite{"p", 1, 0, {}, false, 0, 2}}}},
       "FS(NewWrite { path: \"p\", id: 1, file_num: 0, files: [], overwrite_detection: false, total_size: 0, conn_id: 2 })"},
      {Data{Data::FS{FS{FS::SendConfirm{{1}}}}}, "FS(SendConfirm([1]))"},
      {Data{Data::FileBlockFromCM{1, 0, {9}, true, 2}},
       "FileBlockFromCM { id: 1, file_num: 0, data: [9], compressed: true, conn_id: 2 }"},
      {Data{Data::AllFilesResult{1, 2, "/", FileListResult::err("no")}},
       "AllFilesResult { id: 1, conn_id: 2, path: \"/\", result: Err(\"no\") }"},
      {Data{Data::RemoveTrustedDevices{{{'a', 0, '\n', '"', 0xff}, {}}}},
       "RemoveTrustedDevices([b\"a\\0\\n\\\"\\xff\", b\"\"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_debug(c.data), c.text);
}

TEST(IpcDebug, SecretsMasked) {
  EXPECT_EQ(fmt_debug(Data{Data::Config{{"id", "123"}}}), "Config((\"id\", Some(***)))");
  EXPECT_EQ(fmt_debug(Data{Data::Config{{"permanent-password", "hunter2"}}}),
            "Config((\"permanent-password\", Some(***)))");
  EXPECT_EQ(fmt_debug(Data{Data::ConfirmedKey{std::tuple{Bytes{1, 2}, Bytes{3}}}}), "ConfirmedKey(Some((***, ***)))");
  EXPECT_EQ(fmt_debug(Data{Data::ConfirmedKey{}}), "ConfirmedKey(None)");
  EXPECT_EQ(fmt_debug(Data{Data::Socks{Socks5Server{}}}),
            "Socks(Some(Socks5Server { proxy: \"\", username: \"\", password: *** }))");
  EXPECT_EQ(fmt_debug(Data{Data::DataPortableService{DataPortableService{DataPortableService::AuthToken{"tok"}}}}),
            "DataPortableService(AuthToken(***))");
  EXPECT_EQ(fmt_debug(Data{Data::Keyboard{DataKeyboard{DataKeyboard::Sequence{"secret"}}}}),
            "Keyboard(Sequence(***))");
  EXPECT_EQ(fmt_debug(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::layout(U'x')}}}}),
            "Keyboard(KeyClick(Layout(***)))");
  Config c;
  c.id = "123";
  c.password = "pw";
  c.salt = "salt";
  c.key_pair = {{1, 2, 3}, {4}};
  c.keys_confirmed = {{"h", true}};
  Config2 c2;
  c2.unlock_pin = "0000";
  c2.socks = Socks5Server{"p:1", "u", "w"};
  std::string text = fmt_debug(Data{Data::SyncConfig{std::tuple{c, c2}}});
  EXPECT_EQ(text,
            "SyncConfig(Some((Config { id: \"123\", enc_id: \"\", password: ***, salt: ***, key_pair: ***, "
            "key_confirmed: false, keys_confirmed: {\"h\": true} }, Config2 { rendezvous_server: \"\", nat_type: 0, "
            "serial: 0, unlock_pin: ***, trusted_devices: \"\", socks: Some(Socks5Server { proxy: \"p:1\", "
            "username: \"u\", password: *** }), options: {} })))");
  for (const char* secret : {"pw", "salt\"", "0000", "\"w\""}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(IpcDebug, PeerTextsStayOnOneLine) {
  Data d{Data::Login{7, false, false, false, "1\n2", "evil\r\nINFO forged", "\x1b[31m", false, "", true, true, true,
                     true, true, true, false, false, false, false}};
  std::string text = fmt_debug(d);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("name: \"evil\\r\\nINFO forged\""), std::string::npos) << text;
  EXPECT_NE(text.find("avatar: \"\\u{1b}[31m\""), std::string::npos) << text;
  EXPECT_EQ(fmt_debug(Data{Data::Theme{"q\"\\\t\u2028é"}}), "Theme(\"q\\\"\\\\\\t\\u{2028}é\")");
  EXPECT_EQ(fmt_debug(Data{Data::Theme{std::string("\0\xff", 2)}}), "Theme(\"\\0\\xff\")");
}

TEST(IpcDebug, Pretty) {
  EXPECT_EQ(fmt_debug_pretty(Data{Data::FS{FS{FS::ReadDir{"/tmp", false}}}}),
            "FS(\n    ReadDir {\n        dir: \"/tmp\",\n        include_hidden: false,\n    },\n)");
  EXPECT_EQ(fmt_debug_pretty(Data{Data::Socks{Socks5Server{}}}),
            "Socks(\n    Some(\n        Socks5Server {\n            proxy: \"\",\n            username: \"\",\n"
            "            password: ***,\n        },\n    ),\n)");
  EXPECT_EQ(fmt_debug_pretty(Data{Data::Close{}}), "Close");
  EXPECT_EQ(fmt_debug_pretty(Data{Data::RawMessage{}}), "RawMessage(\n    [],\n)");
}

}  // namespace
}  // namespace ipc

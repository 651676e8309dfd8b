#pragma once

// One or more values of every Data variant and of every nested variant, with
// awkward texts and extreme numbers, for the checks that cover all of them.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ipc/data.h"

namespace ipc {

using whiteboard::CustomEvent;

inline std::vector<Data> sample_values() {
  const std::string odd = "q\"b\\s\n\t\x01/\x7f é€😀";
  Config c;
  c.id = "123456789";
  c.enc_id = "e";
  c.password = "pw";
  c.salt = "s";
  c.key_pair = {{0, 255}, {7}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.example:21116", true}, {odd, false}};
  Config2 c2;
  c2.rendezvous_server = "rs";
  c2.nat_type = INT32_MIN;
  c2.serial = INT32_MAX;
  c2.unlock_pin = "0000";
  c2.trusted_devices = "[]";
  c2.socks = Socks5Server{"127.0.0.1:1080", "u", ""};
  c2.options = {{"a", "1"}, {odd, odd}};
  Login login{-7, true, false, true, "123", odd, "", false, "localhost:22", true, false, true, false, true, false,
              true, false, true, true};
  using DPS = DataPortableService;
  std::vector<Data> v = {
      {Data::Login{login}},
      {Data::ChatMessage{odd}},
      {Data::SwitchPermission{"keyboard", false}},
      {Data::SystemInfo{}},
      {Data::SystemInfo{"log_path: /x"}},
      {Data::ClickTime{INT64_MIN}},
      {Data::MouseMoveTime{INT64_MAX}},
      {Data::Authorize{}},
      {Data::Close{}},
      {Data::UserSid{UINT32_MAX}},
      {Data::UserSid{}},
      {Data::OnlineStatus{std::tuple{int64_t{-1}, false}}},
      {Data::OnlineStatus{}},
      {Data::Config{{"id", std::nullopt}}},
      {Data::Config{{"permanent-password", odd}}},
      {Data::Options{}},
      {Data::Options{std::map<std::string, std::string>{}}},
      {Data::Options{c2.options}},
      {Data::NatType{-5}},
      {Data::NatType{}},
      {Data::ConfirmedKey{std::tuple{Bytes{1, 2}, Bytes{}}}},
      {Data::ConfirmedKey{}},
      {Data::RawMessage{{0, 17, 255}}},
      {Data::Socks{}},
      {Data::Socks{Socks5Server{odd, "", "w"}}},
      {Data::Test{}},
      {Data::SyncConfig{std::tuple{c, c2}}},
      {Data::SyncConfig{std::tuple{Config{}, Config2{}}}},
      {Data::SyncConfig{}},
      {Data::ClipboardFileEnabled{true}},
      {Data::PrivacyModeState{{INT32_MIN, PrivacyModeState{PrivacyModeState::OffSucceeded{}}, ""}}},
      {Data::PrivacyModeState{{5, PrivacyModeState{PrivacyModeState::OffByPeer{}}, "x"}}},
      {Data::PrivacyModeState{{0, PrivacyModeState{PrivacyModeState::OffUnknown{}}, odd}}},
      {Data::TestRendezvousServer{}},
      {Data::Deployed{}},
      {Data::Keyboard{DataKeyboard{DataKeyboard::Sequence{odd}}}},
      {Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::Shift)}}}},
      {Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'😀')}}}},
      {Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::raw(65535)}}}},
      {Data::Keyboard{DataKeyboard{DataKeyboard::GetKeyState{Key::named(KeyName::RightAlt)}}}},
      {Data::KeyboardResponse{DataKeyboardResponse{DataKeyboardResponse::GetKeyState{true}}}},
      {Data::KeyboardResponse{DataKeyboardResponse{DataKeyboardResponse::GetKeyStateError{odd}}}},
      {Data::Mouse{DataMouse{DataMouse::MoveTo{INT32_MIN, INT32_MAX}}}},
      {Data::Mouse{DataMouse{DataMouse::MoveRelative{-3, 7}}}},
      {Data::Mouse{DataMouse{DataMouse::Down{MouseButton::Left}}}},
      {Data::Mouse{DataMouse{DataMouse::Up{MouseButton::Forward}}}},
      {Data::Mouse{DataMouse{DataMouse::Click{MouseButton::ScrollRight}}}},
      {Data::Mouse{DataMouse{DataMouse::ScrollX{-1}}}},
      {Data::Mouse{DataMouse{DataMouse::ScrollY{0}}}},
      {Data::Mouse{DataMouse{DataMouse::Refresh{}}}},
      {Data::Control{DataControl{DataControl::Resolution{INT32_MIN, 0, 5, INT32_MAX}}}},
      {Data::Theme{"dark"}},
      {Data::Language{"it"}},
      {Data::Empty{}},
      {Data::Disconnected{}},
      {Data::DataPortableService{DPS{DPS::Ping{}}}},
      {Data::DataPortableService{DPS{DPS::Pong{}}}},
      {Data::DataPortableService{DPS{DPS::AuthToken{odd}}}},
      {Data::DataPortableService{DPS{DPS::AuthResult{true}}}},
      {Data::DataPortableService{DPS{DPS::ConnCount{UINT64_MAX}}}},
      {Data::DataPortableService{DPS{DPS::ConnCount{}}}},
      {Data::DataPortableService{DPS{DPS::Mouse{{Bytes{1}, -1, odd, UINT32_MAX, true, false}}}}},
      {Data::DataPortableService{DPS{DPS::Pointer{{Bytes{}, INT32_MIN}}}}},
      {Data::DataPortableService{DPS{DPS::Key{{9, 8}}}}},
      {Data::DataPortableService{DPS{DPS::RequestStart{}}}},
      {Data::DataPortableService{DPS{DPS::WillClose{}}}},
      {Data::DataPortableService{DPS{DPS::CmShowElevation{false}}}},
      {Data::SwitchSidesRequest{"123"}},
      {Data::SwitchSidesUuid{"0f8fad5b-d9cb-469f-a165-70867728950e", "123", SwitchSidesUuidMode::Check, std::nullopt}},
      {Data::SwitchSidesUuid{"u", odd, SwitchSidesUuidMode::Consume, false}},
      {Data::SwitchSidesBack{}},
      {Data::UrlLink{"https://example.org/?a=1&b=\"2\""}},
      {Data::VoiceCallIncoming{}},
      {Data::StartVoiceCall{}},
      {Data::VoiceCallResponse{false}},
      {Data::CloseVoiceCall{""}},
      {Data::FileTransferLog{{"transfer", odd}}},
      {Data::CmErr{odd}},
      {Data::ReadJobInitResult{1, -2, true, 3, FileListResult::ok({8, 3})}},
      {Data::ReadJobInitResult{1, 0, false, 3, FileListResult::err(odd)}},
      {Data::FileBlockFromCM{1, 2, {}, true, INT32_MAX}},
      {Data::FileReadDone{5, 2, 1}},
      {Data::FileReadError{5, 0, "skipped", 1}},
      {Data::FileDigestFromCM{5, 0, 1700000000, UINT64_MAX, true, 1}},
      {Data::AllFilesResult{3, 1, odd, FileListResult::ok({})}},
      {Data::CheckHwcodec{}},
      {Data::WaylandScreencastRestoreToken{{"key", "get"}}},
      {Data::HwCodecConfig{}},
      {Data::HwCodecConfig{"{}"}},
      {Data::RemoveTrustedDevices{{{97, 98}, {}, {0, 255}}}},
      {Data::RemoveTrustedDevices{}},
      {Data::ClearTrustedDevices{}},
      {Data::InstallOption{}},
      {Data::InstallOption{std::tuple{std::string("k"), std::string("v")}}},
      {Data::TerminalSessionCount{UINT64_MAX}},
      {Data::SocksWs{}},
      {Data::SocksWs{std::tuple{std::optional<Socks5Server>{}, std::string("Y")}}},
      {Data::SocksWs{std::tuple{std::optional<Socks5Server>{Socks5Server{"p", "u", "w"}}, std::string("")}}},
      {Data::Whiteboard{{"3-cursor", CustomEvent{CustomEvent::Cursor{{120.5f, -0.0f, UINT32_MAX, INT32_MIN, odd}}}}}},
      {Data::Whiteboard{{"1-cursor", CustomEvent{CustomEvent::Cursor{{0.1f, 3e38f, 0, 1, ""}}}}}},
      {Data::Whiteboard{{"", CustomEvent{CustomEvent::Clear{}}}}},
      {Data::Whiteboard{{"", CustomEvent{CustomEvent::Exit{}}}}},
      {Data::ControlPermissionsRemoteModify{}},
      {Data::ControlPermissionsRemoteModify{true}},
      {Data::CmWindowClosed{}},
  };
  std::vector<FS> fs = {
      {FS::ReadEmptyDirs{odd, true}},
      {FS::ReadDir{"/tmp", false}},
      {FS::RemoveDir{"/tmp/x", -1, true}},
      {FS::RemoveFile{"/tmp/x/y", 1, 2}},
      {FS::CreateDir{"", INT32_MIN}},
      {FS::NewWrite{"/home/u/in", 3, 0, {{"a.txt", 600}, {odd, UINT64_MAX}}, true, 12, 5}},
      {FS::NewWrite{"/", 0, 0, {}, false, 0, 0}},
      {FS::CancelWrite{7}},
      {FS::WriteBlock{3, 1, {}, false}},
      {FS::WriteDone{3, 1}},
      {FS::WriteError{3, 1, odd}},
      {FS::WriteOffset{3, 1, UINT32_MAX}},
      {FS::CheckDigest{3, 1, UINT64_MAX, 0, true, false}},
      {FS::SendConfirm{{8, 1, 16, 1}}},
      {FS::SendConfirm{}},
      {FS::Rename{1, "/a", "b"}},
      {FS::ReadFile{"/a", 1, 0, true, 2, false}},
      {FS::CancelRead{1, 2}},
      {FS::SendConfirmForRead{1, 0, true, 0, 2}},
      {FS::ReadAllFiles{"/a", 1, false, 2}},
  };
  for (auto& f : fs) v.push_back(Data{Data::FS{std::move(f)}});
  return v;
}

}  // namespace ipc

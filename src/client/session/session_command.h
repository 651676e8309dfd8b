#pragma once

// The commands queued to a controlling session's loop: from the viewer, the
// session's own threads and the loop itself. Only the loop writes to the peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "message.wyq.h"

namespace client {

namespace cmd {
struct Close {};
// Ends an insecure-connection prompt like Close; the loop ignores it otherwise.
struct Cancel {};
struct Login {
  std::string os_username;
  std::string os_password;
  std::string password;
  bool remember = false;
};
struct Message {
  message::Message msg;
};
struct InitialClipboard {
  std::optional<message::Message> msg;
  uint64_t sequence = 0;
};
struct SendFiles {
  int32_t id = 0;
  int32_t job_type = 0;  // 0 generic, 1 printer
  std::string path;
  std::string to;
  int32_t file_num = 0;
  bool include_hidden = false;
  bool is_remote = false;
};
struct RemoveDirAll {
  int32_t id = 0;
  std::string path;
  bool is_remote = false;
  bool include_hidden = false;
};
struct ConfirmDeleteFile {
  int32_t id = 0;
  int32_t file_num = 0;
};
struct SetNoConfirm {
  int32_t id = 0;
};
struct RemoveDir {
  int32_t id = 0;
  std::string path;
};
struct RemoveFile {
  int32_t id = 0;
  std::string path;
  int32_t file_num = 0;
  bool is_remote = false;
};
struct CreateDir {
  int32_t id = 0;
  std::string path;
  bool is_remote = false;
};
struct CancelJob {
  int32_t id = 0;
};
struct RemovePortForward {
  int32_t local_port = 0;
};
struct AddPortForward {
  int32_t local_port = 0;
  std::string remote_host;
  int32_t remote_port = 0;
};
struct NewRdp {};
struct SetConfirmOverrideFile {
  int32_t id = 0;
  int32_t file_num = 0;
  bool need_override = false;
  bool remember = false;
  bool is_upload = false;
};
struct AddJob : SendFiles {};
struct ResumeJob {
  int32_t id = 0;
  bool is_remote = false;
};
struct RecordScreen {
  bool start = false;
};
struct ElevateDirect {};
struct ElevateWithLogon {
  std::string username;
  std::string password;
};
struct NewVoiceCall {};
struct CloseVoiceCall {};
struct ResetDecoder {
  std::optional<size_t> display;
};
struct RenameFile {
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool is_remote = false;
};
struct TakeScreenshot {
  int32_t display = 0;
  std::string sid;
};
// Lets the session go on at an insecure-connection prompt; the loop ignores it.
struct AcceptInsecure {};
}  // namespace cmd

using SessionCommand =
    std::variant<cmd::Close, cmd::Login, cmd::Message, cmd::InitialClipboard, cmd::SendFiles, cmd::RemoveDirAll,
                 cmd::ConfirmDeleteFile, cmd::SetNoConfirm, cmd::RemoveDir, cmd::RemoveFile, cmd::CreateDir,
                 cmd::CancelJob, cmd::RemovePortForward, cmd::AddPortForward, cmd::NewRdp,
                 cmd::SetConfirmOverrideFile, cmd::AddJob, cmd::ResumeJob, cmd::RecordScreen, cmd::ElevateDirect,
                 cmd::ElevateWithLogon, cmd::NewVoiceCall, cmd::CloseVoiceCall, cmd::ResetDecoder, cmd::RenameFile,
                 cmd::TakeScreenshot, cmd::Cancel, cmd::AcceptInsecure>;

inline SessionCommand message_command(message::Message msg) { return cmd::Message{std::move(msg)}; }

}  // namespace client

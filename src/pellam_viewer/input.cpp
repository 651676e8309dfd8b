#include "pellam_viewer/input.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "pellam_viewer/keys.h"
#include "pellam_viewer/switch_sides.h"

namespace pellam_viewer {
namespace {

using client::session::Session;
using nlohmann::json;

const json* member(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view without_trailing_separators(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  return path;
}

void send_login(const Session& session, const json& input, const InputHooks& hooks) {
  const std::string password = input_text(input, "password");
  if (hooks.on_login) hooks.on_login(password);
  session.send(client::cmd::Login{"", "", password, false});
}

void type_text(const Session& session, std::string text) {
  message::KeyEvent event;
  event.set_seq(std::move(text));
  event.mode = message::KeyboardMode::Legacy;
  message::Message msg;
  msg.set_key_event(std::move(event));
  session.send_message(std::move(msg));
}

void send_chat(const Session& session, std::string text) {
  message::ChatMessage chat;
  chat.text = std::move(text);
  message::Message msg;
  msg.mut_misc().set_chat_message(std::move(chat));
  session.send_message(std::move(msg));
}

void list_peer_dir(const Session& session, std::string path) {
  message::FileAction action;
  action.mut_read_dir().path = std::move(path);
  // The page hides the hidden entries itself.
  action.mut_read_dir().include_hidden = true;
  message::Message msg;
  msg.set_file_action(std::move(action));
  session.send_message(std::move(msg));
}

client::cmd::SendFiles transfer(const json& input, std::string to, bool from_peer) {
  client::cmd::SendFiles f;
  f.id = input_int(input, "job");
  f.path = input_text(input, "path");
  f.to = std::move(to);
  f.include_hidden = true;
  f.is_remote = from_peer;
  return f;
}

}  // namespace

std::string input_text(const json& input, const char* key) {
  const json* v = member(input, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool input_flag(const json& input, const char* key) {
  const json* v = member(input, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int32_t input_int(const json& input, const char* key) {
  const json* v = member(input, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(v->get<int64_t>()));
}

std::optional<std::string> input_kind(const json& input) {
  const json* v = member(input, "t");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool apply_screen_input(const Session& session, const json& input, const InputHooks& hooks) {
  const auto kind = input_kind(input);
  if (!kind) return false;
  if (*kind == "mouse") {
    session.send_mouse(input_int(input, "mask"), input_int(input, "x"), input_int(input, "y"), input_flag(input, "alt"),
                       input_flag(input, "ctrl"), input_flag(input, "shift"), input_flag(input, "command"));
  } else if (*kind == "key") {
    send_key(session, input_text(input, "code"), input_flag(input, "down"), input_int(input, "locks"));
  } else if (*kind == "text") {
    type_text(session, input_text(input, "text"));
  } else if (*kind == "chat") {
    send_chat(session, input_text(input, "text"));
  } else if (*kind == "login") {
    send_login(session, input, hooks);
  } else if (*kind == "display") {
    session.switch_display(input_int(input, "display"));
  } else if (*kind == "restart") {
    session.restart_remote_device();
  } else if (*kind == "switch_sides") {
    if (hooks.switch_sides) {
      hooks.switch_sides(session);
    } else {
      start_switch_sides(session);
    }
  } else if (*kind == "ctrl_alt_del") {
    session.ctrl_alt_del();
  } else {
    return false;
  }
  return true;
}

bool apply_file_action(const Session& session, const json& input, const InputHooks& hooks) {
  const auto kind = input_kind(input);
  if (!kind) return false;
  const int32_t job = input_int(input, "job");
  if (*kind == "list") {
    list_peer_dir(session, input_text(input, "path"));
  } else if (*kind == "mkdir") {
    session.send(client::cmd::CreateDir{job, input_text(input, "path"), true});
  } else if (*kind == "rename") {
    session.send(client::cmd::RenameFile{job, input_text(input, "path"), input_text(input, "name"), true});
  } else if (*kind == "remove") {
    if (input_flag(input, "dir")) {
      session.send(client::cmd::RemoveDir{job, input_text(input, "path")});
    } else {
      session.send(client::cmd::RemoveFile{job, input_text(input, "path"), 0, true});
    }
  } else if (*kind == "upload") {
    session.send(transfer(
        input, upload_target(input_text(input, "path"), input_text(input, "to"), input_flag(input, "windows")), false));
  } else if (*kind == "download") {
    auto target = download_target(input_text(input, "path"), input_text(input, "to"));
    if (!target) {
      session.ui().show_job_result(job, target.error().message, 0);
      return true;
    }
    session.send(transfer(input, std::move(*target), true));
  } else if (*kind == "cancel") {
    session.send(client::cmd::CancelJob{job});
  } else if (*kind == "login") {
    send_login(session, input, hooks);
  } else if (*kind == "overwrite") {
    session.send(client::cmd::SetConfirmOverrideFile{job, input_int(input, "file"), input_flag(input, "need_override"),
                                                     input_flag(input, "remember"), input_flag(input, "is_upload")});
  } else {
    return false;
  }
  return true;
}

std::string path_file_name(std::string_view path) {
  path = without_trailing_separators(path);
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string upload_target(std::string_view local_path, std::string_view to, bool windows) {
  const std::string name = path_file_name(local_path);
  const std::string_view dir = without_trailing_separators(to);
  if (windows) return std::string(dir) + "\\" + name;
  if (dir.empty()) return "/" + name;
  return std::string(dir) + "/" + name;
}

wyq_common::Result<std::string> download_target(std::string_view peer_path, std::string_view to) {
  const std::string name = path_file_name(peer_path);
  if (name.find('\0') != std::string::npos || to.find('\0') != std::string_view::npos)
    return wyq_common::make_error("Nome di file non valido: contiene un carattere nullo");
  // The name comes from the peer's listing: it must not leave the chosen folder.
  if (name.empty() || name == "." || name == "..")
    return wyq_common::make_error("Nome di file non valido: \"" + name + "\"");
  std::string target(to);
  if (!target.empty() && target.back() != '/') target.push_back('/');
  return target + name;
}

}  // namespace pellam_viewer

#pragma once

// The viewer page's input objects ({"t": kind, ...}) as operations on a session:
// the remote-screen kinds and the file panel's actions. The window's commands and
// the headless viewer's command lines both come through here. Runs on the caller's
// thread; it keeps no state and takes no lock of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wyq_common/error.h"

namespace client::session {
class Session;
}

namespace pellam_viewer {

// Keys of an input object, lenient: a key of another type reads as its default.
// Text only from a JSON string; a flag only from a JSON boolean; an integer from a
// number written without fraction or exponent within 64 bits, cut to its low 32.
std::string input_text(const nlohmann::json& input, const char* key);
bool input_flag(const nlohmann::json& input, const char* key);
int32_t input_int(const nlohmann::json& input, const char* key);
// The kind "t" when it is a string, else nothing.
std::optional<std::string> input_kind(const nlohmann::json& input);

// What the caller adds to a "login" (keeping the password typed) and to "switch_sides".
struct InputHooks {
  std::function<void(const std::string& password)> on_login;
  std::function<void(const client::session::Session&)> switch_sides;
};

// Applies a remote-screen input ("mouse", "key", "text", "chat", "login",
// "display", "restart", "switch_sides", "ctrl_alt_del"); false when the object
// names none of them (nothing is sent then).
bool apply_screen_input(const client::session::Session& session, const nlohmann::json& input,
                        const InputHooks& hooks = {});

// Applies a file action ("list", "mkdir", "rename", "remove", "upload",
// "download", "cancel", "login", "overwrite"); false when it names none. A
// download the peer's name makes unsafe is not started: its job fails with the
// reason ("fs_error").
bool apply_file_action(const client::session::Session& session, const nlohmann::json& input,
                       const InputHooks& hooks = {});

// The last component of a path: trailing "/" and "\" removed, then the text after
// the last separator left.
std::string path_file_name(std::string_view path);
// Where an upload of `local_path` lands in the peer's directory `to`.
std::string upload_target(std::string_view local_path, std::string_view to, bool windows);
// Where a download of the peer's `peer_path` lands in the local directory `to`: a
// direct child of it. A name of "", "." or "..", or a NUL byte, is refused.
wyq_common::Result<std::string> download_target(std::string_view peer_path, std::string_view to);

}  // namespace pellam_viewer

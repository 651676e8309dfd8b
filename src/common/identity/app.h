#pragma once

// The application name, the installation state and the built-in settings.

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string get_app_name_copy();
bool has_custom_app_name();
std::string replace_app_name(std::string_view key, std::string_view text,
                             std::optional<std::string_view> arg = std::nullopt);

// The executable lies under "/usr" or "/nix/store".
bool is_installed();
// The path text, or empty when it is missing and cannot be created.
std::string ensure_directory(const std::string& path);

// Where recordings are saved: the "video-save-directory" option, else the
// user's Videos/APP_NAME (created), else the nearest existing user directory.
std::string video_save_directory();

// The user's download directory as "user-dirs.dirs" names it (XDG_DOWNLOAD_DIR),
// or empty: there is no fall-back to another directory.
std::string download_directory();

std::string get_builtin_option(std::string_view key);

}  // namespace common

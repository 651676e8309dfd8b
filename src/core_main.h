#pragma once

// The start-up dispatcher, the one-shot commands and the configuration import.

#include <optional>
#include <string>
#include <vector>

#include "wyq_common/error.h"

namespace core_main {

// None: the process has nothing more to do (no UI). A list: the arguments from
// which the program entry builds the desktop application.
std::optional<std::vector<std::string>> core_main(const std::vector<std::string>& argv);

bool is_root();

// The per-thread flag that routes a root command's IPC to the user's server.
bool& ROOT_CLI_USE_USER_SERVER();

// Copies Config and Config2 from `path` (and its "2.toml" companion). An error
// when nothing could be imported, a source is unreadable or a target unwritable.
wyq_common::Result<void> import_config(const std::string& path);

// Value of the first occurrence of `name` (the next element), none when absent.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);

}  // namespace core_main

#pragma once

// Root rights for a desktop user's process: the program starts a copy of itself
// as the privilege helper ("-gtk-sudo"), which asks for a password and runs the
// commands through sudo or su. The outcome is the helper's exit status.

#include <string>
#include <vector>

#include "wyq_common/error.h"

namespace platform::linux {

// Blocks until the helper ends; an error when it failed, was cancelled or could not start.
wyq_common::Result<void> run_cmds_privileged(const std::vector<std::string>& commands);

// The helper's mode for a process with this argument vector: "cmd" for a one-shot
// command started with a "--" switch, "gui" for the desktop application.
std::string privileged_helper_mode(const std::vector<std::string>& own_args);
// Starts `exe` as the helper in `mode` and waits for it.
wyq_common::Result<void> run_privileged_helper(const std::string& exe, const std::string& mode,
                                               const std::vector<std::string>& commands);
// "exit status: N" or "signal: N (SIGNAME)".
std::string wait_status_text(int status);

}  // namespace platform::linux

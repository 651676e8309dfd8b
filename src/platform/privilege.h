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

}  // namespace platform::linux

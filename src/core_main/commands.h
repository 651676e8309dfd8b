#pragma once

#include <string>
#include <vector>

namespace core_main::commands {

// Runs one administration command; the exit status of the process.
int run(const std::vector<std::string>& args);

std::string effective_user_name();

// Deletes a file the updater left beside the executable ("*.update-old"), never
// anything else and never through a link.
void remove_update_leftover(const std::string& path);

}  // namespace core_main::commands

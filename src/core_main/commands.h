#pragma once

#include <string>
#include <vector>

namespace core_main::commands {

// Runs one administration command; the exit status of the process.
int run(const std::vector<std::string>& args);

std::string effective_user_name();

// Tells on standard error of every store file the process could not read and
// replaced by defaults, naming the copy it was kept as.
void report_unreadable_settings();

// Deletes a file the updater left beside the executable ("*.update-old"), never
// anything else and never through a link.
void remove_update_leftover(const std::string& path);

}  // namespace core_main::commands

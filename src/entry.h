#pragma once

// The program entry shared by every process.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui_interface/server_settings.h"
#include "wyq_common/error.h"

namespace entry {

struct ShellHooks;

// `shell`: what the application shell gives the start-up; a part it leaves empty
// ends its role with "not available in this build".
int main(int argc, char** argv, const ShellHooks& shell);

enum class DesktopMode { Main, Tray, Cm };

struct ViewerStart;

// What the application shell gives the entry.
struct ShellHooks {
  // Builds the application context; its failure ends the process with status 101.
  std::function<wyq_common::Result<void>()> prepare;
  // Runs the desktop application of a mode with the process's arguments; its
  // result is the exit status.
  std::function<int(DesktopMode, const std::vector<std::string>& args)> run;
  // Runs the viewer window toward one peer; its result is the exit status.
  std::function<int(const struct ViewerStart&, const std::vector<std::string>& args)> viewer;
  // Runs a spare viewer (hidden until its order on standard input) for the product
  // name; its result is the exit status.
  std::function<int(const std::string& product, const std::vector<std::string>& args)> spare_viewer;
};

// A viewer process as its command line and standard input start it.
struct ViewerStart {
  std::string product;
  std::string peer_id;
  bool switch_sides = false;
  // The password (connect) or the switch-sides identifier.
  std::string secret;
};

// Every start, before any other option is read: the four address options made equal to
// fixed settings, or, without them, the five server options cleared unless the user
// wrote them. An option already right is not written.
void seed_server_options(const std::optional<ui_interface::ServerSettings>& fixed);
// Main and tray starts: an editable brand server becomes the user's own when no server
// is stored.
void reconcile_server_options(const nlohmann::json& brand);

}  // namespace entry

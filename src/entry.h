#pragma once

// The program entry shared by every process.

#include <functional>
#include <string>
#include <vector>

#include "wyq_common/error.h"

namespace entry {

int main(int argc, char** argv);

enum class DesktopMode { Main, Tray, Cm };

struct ViewerStart;

// What the application shell gives the entry before main runs.
struct ShellHooks {
  // Builds the application context; its failure ends the process with status 101.
  std::function<wyq_common::Result<void>()> prepare;
  // Runs the desktop application of a mode with the process's arguments; its
  // result is the exit status.
  std::function<int(DesktopMode, const std::vector<std::string>& args)> run;
  // Runs the viewer window toward one peer; its result is the exit status.
  std::function<int(const struct ViewerStart&, const std::vector<std::string>& args)> viewer;
};

// A viewer process as its command line and standard input start it.
struct ViewerStart {
  std::string product;
  std::string peer_id;
  bool switch_sides = false;
  // The password (connect) or the switch-sides identifier.
  std::string secret;
};
void set_shell(ShellHooks hooks);

}  // namespace entry

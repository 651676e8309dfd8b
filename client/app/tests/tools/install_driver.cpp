// The installer test's driver: one command of the real command core, with the real
// installer and install kind, printed as one JSON line.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brand_install.h"
#include "commands.h"
#include "platform/install_service.h"
#include "updater/fetch.h"
#include "updater/install.h"

int run_install_driver(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: install_driver COMMAND... (tn_install, tn_uninstall, tn_info, tn_update_check, "
                 "tn_update_install; one process, so an install sees the check before it)\n";
    return 2;
  }
  main::CommandEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The service is not what this test is about.
  env.get_id = [] { return std::string(); };
  env.connect_status = [] { return 0; };
  env.temporary_password = [] { return std::string(); };
  env.permanent_password_set = [] { return false; };
  env.install_kind = [] { return platform::linux::install_kind(); };
  env.unit_state = [] { return platform::linux::service_state(); };
  env.install = [](const std::string& appimage) { return brand::install_script(appimage); };
  env.uninstall = brand::uninstall;
  env.launch_installed = brand::launch_installed;
  // The program would make way for the copy it started; the driver ends after its commands.
  env.exit = [](int) {};
  env.check_update = [] { return updater::check(updater::build_time_settings()); };
  env.install_update = [getenv = env.getenv](const updater::PendingUpdate& u) {
    return main::install_update_here(u, getenv, brand::launch_installed);
  };
  for (int i = 1; i < argc; ++i) {
    auto r = main::run_command(argv[i], nlohmann::json::object(), env);
    nlohmann::json out = nlohmann::json::object();
    if (r) {
      out["ok"] = *r;
    } else {
      out["error"] = r.error().message;
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}

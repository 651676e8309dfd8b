#include "shell_bench_handler.h"

#include "commands.h"
#include "wyq_common/config/config.h"

namespace bench_shell {

bool invoke_application(webview::App& app, const webview::CallPtr& call) {
  static const main::CommandEnv env = main::real_command_env(app);
  return main::invoke_handler(app, call, env);
}

std::string prepare_store() {
  // A configured server, or the page opens on the server screen, not the identity.
  wyq_common::config::Config::set_option("custom-rendezvous-server", "127.0.0.1:9");
  return wyq_common::config::Config::get_id();
}

}  // namespace bench_shell

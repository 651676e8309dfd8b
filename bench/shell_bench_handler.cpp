#include "shell_bench_handler.h"

#include "commands.h"
#include "wyq_common/config/config.h"

namespace bench_shell {

namespace {

const main::CommandEnv& env_of(webview::App& app) {
  static const main::CommandEnv env = main::real_command_env(app);
  return env;
}

}  // namespace

bool invoke_application(webview::App& app, const webview::CallPtr& call) {
  return main::invoke_handler(app, call, env_of(app));
}

std::string first_answers(webview::App& app) { return main::first_answers_script(env_of(app)); }

std::string prepare_store() {
  // A configured server, or the page opens on the server screen, not the identity.
  wyq_common::config::Config::set_option("custom-rendezvous-server", "127.0.0.1:9");
  return wyq_common::config::Config::get_id();
}

}  // namespace bench_shell

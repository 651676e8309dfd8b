// One-shot administration commands. Results and refusals go to standard
// output as single lines; every refusal or failure ends with a non-zero status.

#include "core_main/commands.h"
#include "ipc/connection.h"

#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "brand.h"
#include "common/identity/app.h"
#include "common/api/api_request.h"
#include "common/servers/servers.h"
#include "platform/processes.h"
#include "core_main.h"
#include "custom_server.h"
#include "ipc/client.h"
#include "ui_interface/deploy.h"
#include "ui_interface/identity.h"
#include "ui_interface/server_settings.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "platform/users.h"
#include "text/terminal.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace core_main::commands {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::core_main";

constexpr int kRefused = 1;
constexpr int kUsage = 2;

namespace cfg = wyq_common::config;

void wipe(std::string& secret) {
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

void say(std::string_view line) { std::cout << line << '\n'; }

int refuse(std::string_view message) {
  say(message);
  return kRefused;
}

int usage(std::string_view text) {
  std::cerr << text << '\n';
  return kUsage;
}

bool settings_disabled() {
  return cfg::is_fixed_setting_on("disable-settings") &&
         common::get_builtin_option("allow-command-line-settings-when-settings-disabled") != "Y";
}

bool privileged() { return common::is_installed() && is_root(); }

constexpr std::string_view kPrivilegeMessage = "Installation and administrative privileges required!";

// A failure to do what was asked: said on standard error.
int fail(std::string_view message) {
  std::cerr << message << '\n';
  return kRefused;
}

// A secret given as "-" is read as one line from standard input, so that it
// need not appear in the process list. Nothing read (end of input or an empty
// line) is none: it must not clear a stored secret.
std::optional<std::string> secret_value(const std::string& value) {
  if (value != "-") return value;
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// A server's answer on the terminal: no control sequences, and a bounded length.
constexpr size_t kMaxAnswerBytes = 1024;
std::string printable_answer(std::string_view answer) { return text::for_terminal(answer, kMaxAnswerBytes); }

constexpr std::string_view kNothingRead = "Nothing was read from standard input; nothing was changed";

int cmd_get_id() {
  say(ui_interface::get_id());
  return 0;
}

int cmd_set_id(const std::vector<std::string>& args) {
  if (settings_disabled()) return refuse("Settings are disabled!");
  if (cfg::is_disable_change_id()) return refuse("Changing ID is disabled!");
  if (args.size() != 2) return usage("usage: --set-id NEW_ID");
  if (!privileged()) return refuse(kPrivilegeMessage);
  std::string answer = ui_interface::change_id(args[1], ui_interface::get_id());
  if (answer.empty()) {
    say("Done!");
    return 0;
  }
  say(answer);
  return kRefused;
}

wyq_common::Result<void> cli_set_permanent_password(std::string_view password) {
  auto r = ipc::set_permanent_password_or_local(password);
  if (!r) return std::unexpected(r.error());
  if (!*r) return wyq_common::make_error("Changing permanent password was rejected by daemon");
  return {};
}

int cmd_password(const std::vector<std::string>& args) {
  if (settings_disabled()) return refuse("Settings are disabled!");
  if (cfg::is_disable_change_permanent_password()) return refuse("Changing permanent password is disabled!");
  if (args.size() != 2) return usage("usage: --password PASSWORD (or - to read it from standard input)");
  if (!privileged()) return refuse(kPrivilegeMessage);
  auto read = secret_value(args[1]);
  if (!read) return fail(kNothingRead);
  std::string password = std::move(*read);
  auto r = cli_set_permanent_password(password);
  wipe(password);
  if (!r) return refuse(r.error().message);
  say("Done!");
  return 0;
}

int cmd_set_unlock_pin(const std::vector<std::string>& args) {
  if (cfg::is_disable_unlock_pin()) return refuse("Unlock PIN is disabled!");
  if (settings_disabled()) return refuse("Settings are disabled!");
  if (args.size() != 2) return usage("usage: --set-unlock-pin PIN (or - to read it from standard input)");
  if (!privileged()) return refuse(kPrivilegeMessage);
  auto read = secret_value(args[1]);
  if (!read) return fail(kNothingRead);
  std::string pin = std::move(*read);
  auto r = cfg::Config2::set_unlock_pin(pin);
  wipe(pin);
  if (!r) return refuse(r.error().message);
  say("Done!");
  return 0;
}

int cmd_option(const std::vector<std::string>& args) {
  if (settings_disabled()) return refuse("Settings are disabled!");
  if (!privileged()) return refuse(kPrivilegeMessage);
  if (args.size() == 2) {
    auto options = ipc::get_options();
    auto it = options.find(args[1]);
    say(it == options.end() ? std::string() : it->second);
    return 0;
  }
  if (args.size() == 3) {
    const bool server_option = ui_interface::is_server_option(args[1]);
    // A build or brand that fixes the servers puts them back at every start.
    if (server_option && brand::fixed_server_settings()) {
      return refuse("The server settings are fixed by this build");
    }
    std::map<std::string, std::string> changes{{args[1], args[2]}};
    // A server chosen here is the administrator's own: unmarked, the next start
    // of any process would empty it again.
    if (server_option && !args[2].empty()) changes.emplace(ui_interface::kServerSourceOption, "user");
    // The running session server takes the change (as root, the desktop user's
    // server, which `--option KEY` reads too), so that it holds for its next login.
    if (ipc::set_options_on_server(changes)) return 0;
    // Without one: these keys changed in what the file holds now, so that
    // concurrent commands keep each other's keys.
    if (auto r = cfg::Config::update_options(changes); !r) {
      return fail("The option could not be stored: " + r.error().message);
    }
    return 0;
  }
  return usage("usage: --option KEY [VALUE]");
}

int cmd_config(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("usage: --config SERVER_SETTINGS");
  if (!privileged()) return refuse(kPrivilegeMessage);
  std::string value = args[1];
  if (!value.ends_with(".exe")) value += ".exe";
  auto parsed = custom_server::parse_custom_server(value);
  if (!parsed || parsed->host.empty()) {
    std::cerr << "No server settings found in the value\n";
    return kRefused;
  }
  // One store for all of them, so that they are taken together or not at all.
  // Marked as the user's own choice: the start-up seeding would otherwise empty them in the next process.
  auto r = cfg::Config::update_options({{"key", parsed->key},
                                        {"custom-rendezvous-server", parsed->host},
                                        {"api-server", parsed->api},
                                        {"relay-server", parsed->relay},
                                        {"pellam-server-source", "user"}});
  if (!r) return fail("The server settings could not be stored: " + r.error().message);
  return 0;
}

std::string api_server_url() {
  return common::get_api_server(ui_interface::get_option("api-server"),
                                ui_interface::get_option("custom-rendezvous-server"));
}

int cmd_assign(const std::vector<std::string>& args) {
  if (cfg::is_register_device_disabled()) return refuse("Cannot assign an unregistrable device!");
  if (!privileged()) return refuse(kPrivilegeMessage);
  auto token = option_value(args, "--token");
  if (!token) return refuse("--token is required!");
  auto read = secret_value(*token);
  if (!read) return fail(kNothingRead);
  std::string secret = std::move(*read);

  nlohmann::json body = nlohmann::json::object();
  body["id"] = ui_interface::get_id();
  body["uuid"] = wyq_common::base64_encode(wyq_common::get_uuid());
  static constexpr std::string_view kMain[] = {"--user_name",         "--strategy_name", "--address_book_name",
                                               "--device_group_name", "--note",          "--device_username",
                                               "--device_name"};
  static constexpr std::string_view kBookDetails[] = {"--address_book_tag", "--address_book_alias",
                                                      "--address_book_password", "--address_book_note"};
  bool any_main = false;
  for (auto name : kMain) {
    if (auto v = option_value(args, name)) {
      body[std::string(name.substr(2))] = *v;
      any_main = true;
    }
  }
  if (!any_main) {
    say("At least one of the following options is required:");
    for (auto name : kMain) say("  " + std::string(name));
    return kUsage;
  }
  if (body.contains("address_book_name")) {
    for (auto name : kBookDetails) {
      if (auto v = option_value(args, name)) body[std::string(name.substr(2))] = *v;
    }
  }
  // nlohmann keeps object members in byte order; dump() writes no white space.
  auto answer = common::post_request_sync(api_server_url() + "/api/devices/cli", body.dump(),
                                          "Authorization: Bearer " + secret);
  wipe(secret);
  if (!answer) return refuse(printable_answer(answer.error().message));
  say(answer->empty() ? std::string("Done!") : printable_answer(*answer));
  return 0;
}

int cmd_deploy(const std::vector<std::string>& args) {
  if (cfg::is_register_device_disabled()) return refuse("Cannot deploy an unregistrable device!");
  if (cfg::is_outgoing_only()) return refuse("Cannot deploy Outgoing-only clients.");
  if (!privileged()) return refuse(kPrivilegeMessage);
  auto token = option_value(args, "--token");
  if (!token) return refuse("--token is required!");
  auto read = secret_value(*token);
  if (!read) return fail(kNothingRead);
  std::string secret = std::move(*read);
  std::optional<std::string> id = option_value(args, "--id");
  if (id && id->empty()) id.reset();
  auto outcome = ui_interface::deploy(secret, id);
  wipe(secret);
  switch (outcome.result) {
    case ui_interface::DeployResult::Deployed:
      say("Device deployed.");
      return 0;
    case ui_interface::DeployResult::NotEnabled:
      say("Server does not require deployment.");
      return 3;
    case ui_interface::DeployResult::InvalidInput:
      say("Invalid input.");
      return 5;
    case ui_interface::DeployResult::IdTaken:
      say("Id `" + outcome.text + "` is already used by another machine on the server.");
      return 6;
    case ui_interface::DeployResult::Failed:
      break;
  }
  say(printable_answer(outcome.text));
  return 1;
}

}  // namespace

std::string effective_user_name() {
  std::string name = platform::effective_user_name();
  return name.empty() ? std::to_string(::geteuid()) : name;
}

void remove_update_leftover(const std::string& path) {
  namespace fs = std::filesystem;
  auto exe = platform::current_exe();
  if (!exe) return;
  fs::path target(path);
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(fs::absolute(target, ec).parent_path(), ec);
  if (ec || dir != fs::path(*exe).parent_path() || target.extension() != ".update-old") {
    WLOG_WARN("Refusing to remove '{}': not an update leftover beside the executable", path);
    return;
  }
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlink(target.c_str());
}

void report_unreadable_settings() {
  for (const auto& file : cfg::unreadable_files()) {
    std::string line = fmt::format("Settings file '{}' could not be read ({}); defaults were used", file.path.string(),
                                   file.reason);
    if (!file.kept_as.empty()) line += fmt::format("; the file was kept as '{}'", file.kept_as.string());
    std::cerr << line << '\n';
  }
}

namespace {
int dispatch(const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  if (cmd == "--get-id") return cmd_get_id();
  if (cmd == "--set-id") return cmd_set_id(args);
  if (cmd == "--password") return cmd_password(args);
  if (cmd == "--set-unlock-pin") return cmd_set_unlock_pin(args);
  if (cmd == "--option") return cmd_option(args);
  if (cmd == "--config") return cmd_config(args);
  if (cmd == "--assign") return cmd_assign(args);
  if (cmd == "--deploy") return cmd_deploy(args);
  return kUsage;
}
}  // namespace

int run(const std::vector<std::string>& args) {
  // As root, these commands reach the main channel of the user who runs the server.
  const bool previous = ipc::IN_ONE_SHOT_COMMAND;
  ipc::IN_ONE_SHOT_COMMAND = true;
  const int status = dispatch(args);
  ipc::IN_ONE_SHOT_COMMAND = previous;
  return status;
}


}  // namespace core_main::commands

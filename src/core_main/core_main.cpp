// The start-up dispatcher: set-up shared by every role, then one role or one
// command, or the arguments for the desktop application.

#include "core_main.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "build_info.h"
#include "channel/run_to_completion.h"
#include "channel/scope_exit.h"
#include "common/identity/app.h"
#include "common/identity/custom_client.h"
#include "common/identity/processes.h"
#include "core_main/commands.h"
#include "gtk_sudo/gtk_sudo.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "lang/lang.h"
#include "platform/command.h"
#include "platform/crash.h"
#include "platform/install_service.h"
#include "platform/log.h"
#include "platform/processes.h"
#include "platform/service.h"
#include "platform/users.h"
#include "server/core/background.h"
#include "server/input/uinput/service.h"
#include "server/start/start.h"
#include "tray/tray.h"
#include "ui_interface/status.h"
#include "whiteboard/linux/process.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/init_log.h"
#include "wyq_common/log.h"

namespace core_main {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::core_main";

// The platform layer logs through the program's logger.
void forward_platform_log(platform::LogLevel level, std::string_view target, std::string_view file, uint32_t line,
                          std::string_view message) {
  const auto l = static_cast<wyq_common::log::Level>(level);
  if (wyq_common::log::enabled(l, target)) wyq_common::log::write(l, target, file, line, message);
}

// The crash reporter is this program started again, outside the crashed process.
void install_platform_crash_handler() {
  platform::set_crash_option_setter([](const std::string& key, const std::string& value) {
    if (auto set = wyq_common::config::Config::set_option(key, value); !set) {
      WLOG_ERROR("Failed to store {}: {}", key, set.error().message);
    }
  });
  if (auto exe = platform::current_exe()) platform::set_crash_reporter({*exe, "--crash-report"});
  platform::install_crash_handler();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_empty_link(const std::string& arg) {
  std::string prefix = lower(wyq_common::config::get_app_name()) + "://";
  if (!arg.starts_with(prefix)) return false;
  return arg.find_first_not_of('/', prefix.size()) == std::string::npos;
}

std::string log_name(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() >= 30 && a.starts_with("--portable-service-shmem-name=")) return "portable-service";
  }
  if (args.empty() || args[0].size() < 2 || !args[0].starts_with("--")) return {};
  std::string name = args[0];
  for (size_t pos; (pos = name.find("--")) != std::string::npos;) name.erase(pos, 2);
  return name;
}

// The root service with what it needs from above the platform layer.
void run_root_service() {
  platform::linux::ServiceHooks hooks;
  hooks.get_option = [](const std::string& key) { return wyq_common::config::Config::get_option(key); };
  hooks.app_name = [] { return common::get_app_name_copy(); };
  hooks.run_service_listener = [] {
    auto error = ipc::run_listener_blocking("_service");
    WLOG_DEBUG("{}", error.message);
  };
  // The virtual-input channels, started before "_service" in this order.
  hooks.uinput_control = [] { server::uinput::start_control_service(); };
  hooks.uinput_keyboard = [] { server::uinput::start_keyboard_service(); };
  hooks.uinput_mouse = [] { server::uinput::start_mouse_service(); };
  hooks.open_session_count = []() -> wyq_common::Result<uint64_t> {
    auto out = channel::run_to_completion(ipc::get_terminal_session_count_async());
    return out ? std::move(*out) : wyq_common::make_error("session count query failed");
  };
  platform::linux::start_os_service(std::move(hooks));
}

constexpr std::string_view kAdminCommands[] = {"--get-id", "--set-id", "--config", "--option",
                                               "--assign", "--deploy", "--set-unlock-pin", "--password"};

// A tray that finds one running ends at once: collected then, or whenever it ends.
void start_tray_child() {
  if (auto child = common::spawn_self({"--tray"}); !child) {
    WLOG_DEBUG("Failed to start --tray: {}", child.error().message);
  } else {
    server::reap_when_ended(*child);
  }
}

// The session server's tray: a stale one goes, a fresh child comes. Only this
// user's: a server run as root must not end the trays of other users' sessions.
void restart_tray() {
  // With the headless connection manager the desktop has no windows; a tray child
  // would be a window process taking the "_cm" channel from it.
  if (const char* headless = std::getenv("TARNOVEL_HEADLESS_CM"); headless && std::string_view(headless) == "1") return;
  const std::string pattern = lower(wyq_common::config::get_app_name()) + " --tray";
  (void)platform::run_program(platform::locate_command("pkill"), {"-U", std::to_string(geteuid()), "-f", pattern});
  // pkill does not wait: a tray still going would take the fresh one's launch as a second instance.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (common::is_other_instance_running_for_user("--tray") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  start_tray_child();
}

}  // namespace

bool& ROOT_CLI_USE_USER_SERVER() {
  thread_local bool flag = false;
  return flag;
}

bool is_root() { return platform::effective_user_name() == "root"; }

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Printed for --help and -h: a person asking for help gets it without a display.
constexpr std::string_view kUsageText =
    "Uso: pellamtarnovel [OPZIONE]\n"
    "Senza opzioni apre la finestra principale: ID e password di questo computer, e \"Controlla un PC\".\n"
    "\n"
    "Finestre e servizi:\n"
    "  --tray                 avvia nascosto, con la sola icona nell'area di notifica\n"
    "  --no-server            non avvia il servizio insieme alla finestra (con --tray: l'icona del servizio)\n"
    "  --cm                   apre la finestra delle sessioni in arrivo\n"
    "  --server               avvia il servizio che accetta le sessioni in arrivo\n"
    "  --service              avvia il servizio di sistema (da root), che avvia --server nella sessione attiva\n"
    "  --whiteboard           avvia la lavagna sopra lo schermo (la avvia il servizio)\n"
    "\n"
    "Sessioni verso un altro computer:\n"
    "  --pellam-connect ID    apre la sessione con ID (la password si legge dallo standard input)\n"
    "  --port-forward ID PORTA_LOCALE HOST PORTA\n"
    "                         inoltra 127.0.0.1:PORTA_LOCALE a HOST:PORTA visto dal computer ID\n"
    "  --pellam-spare         visualizzatore pronto in anticipo (lo avvia la finestra principale)\n"
    "\n"
    "Comandi (le modifiche sono da amministratore):\n"
    "  --get-id               stampa l'ID di questo computer\n"
    "  --set-id ID            imposta l'ID di questo computer\n"
    "  --password PASSWORD    imposta la password permanente (- la legge dallo standard input)\n"
    "  --set-unlock-pin PIN   imposta il PIN di sblocco (- lo legge dallo standard input)\n"
    "  --option CHIAVE [VAL]  legge o imposta un'opzione\n"
    "  --config STRINGA       importa le impostazioni del server\n"
    "  --import-config FILE   importa la configurazione da FILE\n"
    "  --assign --token TOKEN [--user_name NOME ...]\n"
    "                         assegna questo computer nella console di gestione\n"
    "  --deploy --token TOKEN [--id ID]\n"
    "                         registra questo computer sul server di gestione\n"
    "  --install-service      installa il servizio di sistema\n"
    "  --uninstall-service    rimuove il servizio di sistema\n"
    "  --remove FILE          rimuove la copia sostituita da un aggiornamento (la usa l'aggiornamento)\n"
    "  --version              stampa la versione\n"
    "  --build-date           stampa la data della build\n"
    "  -h, --help             stampa questo aiuto\n"
    "\n"
    "Solo nell'AppImage:\n"
    "  --appimage-extract     estrae il contenuto dell'immagine in squashfs-root/\n"
    "  --appimage-help        elenca le altre opzioni proprie dell'AppImage\n";

namespace {

// Options a first argument may be, besides the roles and commands above: the
// entry's own forms with a missing operand, the installer's switches, the test
// builds' automation switch and the crash reporter's start.
constexpr std::string_view kOtherOptions[] = {
    "--cm",           "--tray",          "--server",          "--service",
    "-gtk-sudo",      "--whiteboard",    "--install-service", "--uninstall-service",
    "--remove",       "--import-config", "--terminal-helper", "--check-hwcodec-config",
    "--version",      "--build-date",    "--crash-report",    "--install",
    "--noinstall",    "--automation",    "--pellam-connect",  "--pellam-view",
    "--pellam-spare", "--port-forward"};

bool is_dropped_switch(std::string_view a) {
  return a == "--elevate" || a == "--run-as-system" || a == "--quick_support" || a == "--no-server";
}

bool is_known_option(std::string_view a) {
  if (a.starts_with("--portable-service-shmem-name=")) return true;
  const auto in = [a](const auto& table) {
    return std::find(std::begin(table), std::end(table), a) != std::end(table);
  };
  return in(kOtherOptions) || in(kAdminCommands);
}

// The first argument past the dropped switches when it is an option nothing takes.
std::optional<std::string> unknown_option(const std::vector<std::string>& argv) {
  if (std::find(argv.begin(), argv.end(), "--noinstall") != argv.end()) return std::nullopt;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (is_dropped_switch(argv[i])) continue;
    // A link or any other word still goes to the desktop application.
    if (!argv[i].starts_with('-') || is_known_option(argv[i])) return std::nullopt;
    return argv[i];
  }
  return std::nullopt;
}

// A mistyped option does nothing else: no window, no log folder named after it.
[[noreturn]] void refuse_unknown_option(const std::string& option) {
  std::fprintf(stderr, "pellamtarnovel: opzione sconosciuta: %s\nL'elenco delle opzioni: pellamtarnovel --help\n",
               option.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

namespace {

// The arguments past the program's name, without the switches that take no part
// any more; `no_server` tells whether that one was among them.
std::vector<std::string> role_arguments(const std::vector<std::string>& argv, bool& no_server) {
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a == "--elevate" || a == "--run-as-system" || a == "--quick_support") continue;
    if (a == "--no-server") {
      no_server = true;
      continue;
    }
    args.push_back(a);
  }
  return args;
}

// A window start while a server runs without its tray brings the tray back.
void start_missing_tray(const std::vector<std::string>& args) {
  if (args.empty() && common::is_other_instance_running("--server", false) &&
      !common::is_other_instance_running_for_user("--tray")) {
    platform::linux::remove_autostart_entry(common::service_install_hooks());
    start_tray_child();
  }
}

void drop_installation_switches(std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--noinstall") != args.end()) args.clear();
  if (wyq_common::config::is_fixed_setting_on("disable-installation")) {
    std::erase(args, std::string("--install"));
  }
}

// --version and --build-date; true when it was one of them.
bool print_build_fact(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::string_view fact;
  if (args[0] == "--version") {
    fact = build_info::VERSION;
  } else if (args[0] == "--build-date") {
    fact = build_info::BUILD_DATE;
  } else {
    return false;
  }
  std::printf("%.*s\n", static_cast<int>(fact.size()), fact.data());
  return true;
}

bool is_admin_command(std::string_view first) {
  return std::find(std::begin(kAdminCommands), std::end(kAdminCommands), first) != std::end(kAdminCommands);
}

using Operands = std::vector<std::string>;

void run_tray_role(const Operands&) {
  if (!common::is_other_instance_running_for_user("--tray")) tray::start_tray();
}

void run_server_role(const Operands&) {
  WLOG_INFO("start --server with user {}", commands::effective_user_name());
  platform::linux::remove_autostart_entry(common::service_install_hooks());
  restart_tray();
  server::start_server(true, false);
}

void run_service_role(const Operands&) {
  WLOG_INFO("start --service");
  run_root_service();
}

void run_gtk_sudo_role(const Operands& operands) {
  if (operands.size() < 2) return;
  gtk_sudo::run({.app_name = common::get_app_name_copy(),
                 .translate = [](std::string_view key) { return lang::translate(std::string(key)); }});
}

void run_whiteboard_role(const Operands&) { whiteboard::run(); }

void install_service_command(const Operands&) {
  WLOG_INFO("start --install-service");
  platform::linux::install_service(common::service_install_hooks());
  wyq_common::config::wait_for_pending_saves();
}

void uninstall_service_command(const Operands&) {
  WLOG_INFO("start --uninstall-service");
  (void)platform::linux::uninstall_service(common::service_install_hooks(), false);
  wyq_common::config::wait_for_pending_saves();
}

void remove_command(const Operands& operands) {
  if (operands.size() != 1) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  commands::remove_update_leftover(operands[0]);
}

[[noreturn]] void exit_with(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

void import_config_command(const Operands& operands) {
  if (operands.size() != 1) {
    std::fprintf(stderr, "usage: --import-config PATH\n");
    exit_with(2);
  }
  std::string path = operands[0];
  if (!path.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Never import from another place than the one meant.
    if (ec) {
      std::fprintf(stderr, "Cannot resolve %s: the current directory is unknown\n", path.c_str());
      exit_with(1);
    }
    path = (cwd / path).string();
  }
  auto imported = import_config(path);
  commands::report_unreadable_settings();
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().message.c_str());
    exit_with(1);
  }
}

void run_admin_command(const std::vector<std::string>& args) {
  int status = commands::run(args);
  std::fflush(stdout);
  wyq_common::config::wait_for_pending_saves();
  commands::report_unreadable_settings();
  if (status != 0) std::_Exit(status);
}

void ignore(const Operands&) {}

// The roles and commands that run here and leave nothing to the desktop application.
struct Role {
  std::string_view name;
  void (*run)(const Operands& operands);
};
constexpr Role kRoles[] = {
    {"--tray", run_tray_role},
    {"--server", run_server_role},
    {"--service", run_service_role},
    {"-gtk-sudo", run_gtk_sudo_role},
    {"--whiteboard", run_whiteboard_role},
    {"--install-service", install_service_command},
    {"--uninstall-service", uninstall_service_command},
    {"--remove", remove_command},
    {"--import-config", import_config_command},
    {"--terminal-helper", ignore},
    {"--check-hwcodec-config", ignore},
};

const Role* find_role(std::string_view first) {
  for (const auto& role : kRoles) {
    if (role.name == first) return &role;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> core_main(const std::vector<std::string>& argv) {
  if (argv.size() >= 2 && (argv[1] == "--help" || argv[1] == "-h")) {
    std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
    return std::nullopt;
  }
  if (auto option = unknown_option(argv)) refuse_unknown_option(*option);
  // The Wayland capture-error mapper is installed with the capture (server/wayland/capture_wiring.cpp).
  common::read_custom_client_config();

  bool no_server = false;
  std::vector<std::string> args = role_arguments(argv, no_server);
  start_missing_tray(args);
  platform::set_log_hook(&forward_platform_log);
  install_platform_crash_handler();
  drop_installation_switches(args);
  if (print_build_fact(args)) return std::nullopt;

  static std::optional<wyq_common::LoggerHandle> logger = wyq_common::init_log(log_name(args));

  if (args.size() >= 2 && args[0] == "--crash-report") {
    // Started by the crash handler of a crashed copy, with its stack on standard input.
    int sig = std::atoi(args[1].c_str());
    std::exit(platform::run_crash_reporter(sig, STDIN_FILENO));
  }

  if (args.empty() || is_empty_link(args[0])) {
    // The session server thread of a window process comes with the server core.
    (void)no_server;
    return args;
  }

  // The per-thread flag is restored on every return path.
  std::optional<bool> saved_root_flag;
  channel::ScopeExit restore_root_flag([&] {
    if (saved_root_flag) ROOT_CLI_USE_USER_SERVER() = *saved_root_flag;
  });
  if (common::is_installed() && is_root() && is_admin_command(args[0])) {
    saved_root_flag = ROOT_CLI_USE_USER_SERVER();
    ROOT_CLI_USE_USER_SERVER() = true;
  }

  const std::string& first = args[0];
  if (first == "--cm") return args;  // the connection-manager window of the desktop application
  if (const Role* role = find_role(first)) {
    role->run(Operands(args.begin() + 1, args.end()));
    return std::nullopt;
  }
  if (is_admin_command(first)) {
    run_admin_command(args);
    return std::nullopt;
  }
  return args;
}

}  // namespace core_main

#include "commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app_context.h"
#include "brand_install.h"
#include "channel/run_to_completion.h"
#include "cm_events.h"
#include "common/identity/build_settings.h"
#include "common/identity/processes.h"
#include "desktop.h"
#include "platform/install_service.h"
#include "platform/processes.h"
#include "platform/thread.h"
#include "server_config.h"
#include "spare_viewer.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "ui_cm_interface/client.h"
#include "ui_interface/identity.h"
#include "ui_interface/status.h"
#include "updater/install.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

extern char** environ;

namespace main {
namespace {

constexpr std::string_view kLogTarget = "pellamtarnovel::main";

using nlohmann::json;
using wyq_common::make_error;
using wyq_common::Result;

struct CommandName {
  std::string_view name;
  CommandRun run;
};

// Every command that asks the server over IPC is a task: a slow server must not freeze the window.
constexpr std::array<CommandName, 19> kCommands = {{
    {"tn_info", CommandRun::Task},
    {"tn_exit", CommandRun::Now},
    {"tn_brand", CommandRun::Now},
    {"tn_connect", CommandRun::Now},
    {"tn_install", CommandRun::Task},
    {"tn_uninstall", CommandRun::Task},
    {"tn_new_password", CommandRun::Task},
    {"tn_server_config", CommandRun::Task},
    {"tn_set_server_config", CommandRun::Task},
    {"tn_set_permanent_password", CommandRun::Task},
    {"tn_update_check", CommandRun::Task},
    {"tn_update_install", CommandRun::Task},
    {"tn_request_assistance", CommandRun::Task},
    {"tn_cancel_assistance", CommandRun::Task},
    {"cm_backlog", CommandRun::Now},
    {"cm_authorize", CommandRun::Now},
    {"cm_close", CommandRun::Now},
    {"cm_chat", CommandRun::Now},
    {"cm_permission", CommandRun::Now},
}};

// The framework's own refusal of a missing or mistyped argument.
std::unexpected<wyq_common::Error> bad_arg(std::string_view name, const char* key, const char* reason) {
  return make_error("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + reason);
}

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::string> string_arg(std::string_view name, const json& args, const char* key) {
  const json* v = member(args, key);
  if (v == nullptr) return bad_arg(name, key, "missing");
  if (!v->is_string()) return bad_arg(name, key, "expected a string");
  return v->get<std::string>();
}

Result<int32_t> i32_arg(std::string_view name, const json& args, const char* key) {
  const json* v = member(args, key);
  if (v == nullptr) return bad_arg(name, key, "missing");
  if (!v->is_number_integer()) return bad_arg(name, key, "expected an integer");
  const bool fits = v->is_number_unsigned()
                        ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                        : v->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                              v->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!fits) return bad_arg(name, key, "out of range");
  return static_cast<int32_t>(v->get<int64_t>());
}

Result<bool> bool_arg(std::string_view name, const json& args, const char* key) {
  const json* v = member(args, key);
  if (v == nullptr) return bad_arg(name, key, "missing");
  if (!v->is_boolean()) return bad_arg(name, key, "expected a boolean");
  return v->get<bool>();
}

Result<json> tn_info(const CommandEnv& env) {
  json out = json::object();
  out["id"] = env.get_id();
  out["status"] = env.connect_status();
  if (env.service_state) out["service"] = env.service_state();
  out["password"] = env.temporary_password();
  out["permanentSet"] = env.permanent_password_set();
  out["version"] = kShellVersion;
  out["install"] = env.install_kind();
  if (env.unit_state) out["unit"] = env.unit_state();
  // Without a tray the window itself offers the way out.
  out["tray"] = env.tray_shown ? env.tray_shown() : true;
  return out;
}

Result<json> tn_exit(const CommandEnv& env) {
  if (env.getenv("APPIMAGE") && env.install_kind() == "installed") env.launch_installed();
  env.exit(0);
  return nullptr;
}

Result<json> tn_brand(const CommandEnv& env) {
  json out = env.brand.is_object() ? env.brand : json::object();
  out.erase("server");
  out["assistance"] = assistance_available(env.brand);
  out["outgoing"] = outgoing_allowed(env.brand);
  return out;
}

Result<json> tn_connect(const CommandEnv& env, const std::string& id, const std::string& password) {
  if (!outgoing_allowed(env.brand)) return make_error(std::string(kNoOutgoing));
  const std::string peer = text::remove_unicode_space(id);
  if (peer.empty()) return make_error(std::string(kIdMissing));
  // The child reads one line: a longer one could not be told from the next.
  if (password.size() + 1 > kMaxPasswordLine) return make_error(std::string(kPasswordTooLong));
  auto exe = env.current_exe();
  if (!exe) return make_error(exe.error().message);
  // A spare viewer made ready ahead shows the picture sooner than a new process.
  if (env.hand_to_spare && env.hand_to_spare(*exe, peer, password)) return nullptr;
  if (auto r = env.start_child(*exe, {"--pellam-connect", peer}, password + "\n"); !r)
    return make_error(r.error().message);
  return nullptr;
}

// The package's own copy (not an AppImage run beside it) is the package manager's to update.
bool package_managed(const CommandEnv& env) { return !env.getenv("APPIMAGE") && env.install_kind() == "package"; }

// A completed check decides the slot; a failed one leaves it as it was.
Result<json> tn_update_check(const CommandEnv& env) {
  if (package_managed(env)) return make_error(std::string(updater::kFromPackageManager));
  auto found = env.check_update();
  if (!found) return std::unexpected(found.error());
  auto& slot = updater::PENDING_UPDATE();
  if (!*found) {
    slot.set(std::nullopt);
    return nullptr;
  }
  json out = {{"version", (*found)->version}, {"notes", (*found)->notes}};
  slot.set(std::move(*found));
  return out;
}

Result<json> tn_update_install(const CommandEnv& env) {
  const std::optional<updater::PendingUpdate> update = updater::PENDING_UPDATE().get();
  if (!update) return make_error(std::string(updater::kNothingToInstall));
  if (package_managed(env)) return make_error(std::string(updater::kFromPackageManager));
  if (auto r = env.install_update(*update); !r) return make_error(r.error().message);
  // The new file starts after a delay; this process makes way for it.
  env.exit(0);
  return nullptr;
}

Result<json> unit(const Result<void>& r) {
  if (!r) return make_error(r.error().message);
  return nullptr;
}

Result<json> tn_install(const CommandEnv& env) {
  const auto appimage = env.getenv("APPIMAGE");
  if (!appimage || !text::is_valid_utf8(*appimage)) return make_error(std::string(kInstallFromAppImage));
  return unit(env.install(*appimage));
}

}  // namespace

std::optional<CommandRun> find_command(std::string_view name) {
  if (name.size() < 7 || name.size() > 25) return std::nullopt;
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run;
  }
  return std::nullopt;
}

bool outgoing_allowed(const json& brand) {
  if (!brand.is_object()) return true;
  auto it = brand.find("outgoing");
  return it == brand.end() || *it != false;
}

Result<json> run_command(std::string_view name, const json& args, const CommandEnv& env) {
  if (name == "tn_info") return tn_info(env);
  if (name == "tn_exit") return tn_exit(env);
  if (name == "tn_brand") return tn_brand(env);
  if (name == "tn_connect") {
    auto id = string_arg(name, args, "id");
    if (!id) return std::unexpected(id.error());
    auto password = string_arg(name, args, "password");
    if (!password) return std::unexpected(password.error());
    return tn_connect(env, *id, *password);
  }
  if (name == "tn_install") return tn_install(env);
  if (name == "tn_uninstall") return unit(env.uninstall());
  if (name == "tn_update_check") return tn_update_check(env);
  if (name == "tn_update_install") return tn_update_install(env);
  if (name == "tn_new_password") return unit(env.renew_password());
  if (name == "tn_server_config") return server_config_json(env.brand);
  if (name == "tn_set_server_config") {
    std::string v[5];
    const char* keys[5] = {"server", "key", "relay", "api", "kind"};
    for (int i = 0; i < 5; ++i) {
      auto s = string_arg(name, args, keys[i]);
      if (!s) return std::unexpected(s.error());
      v[i] = std::move(*s);
    }
    return unit(apply_server_config(v[0], v[1], v[2], v[3], v[4], env.brand));
  }
  if (name == "tn_set_permanent_password") {
    auto password = string_arg(name, args, "password");
    if (!password) return std::unexpected(password.error());
    return env.set_permanent_password(*password);
  }
  if (name == "tn_request_assistance") return unit(env.request_assistance());
  if (name == "tn_cancel_assistance") return unit(env.cancel_assistance());
  if (name == "cm_backlog") return cm_backlog();
  auto id = i32_arg(name, args, "id");
  if (!id) return std::unexpected(id.error());
  if (name == "cm_authorize") return cm_authorize(*id);
  if (name == "cm_close") {
    env.close(*id);
    return nullptr;
  }
  if (name == "cm_chat") {
    auto t = string_arg(name, args, "text");
    if (!t) return std::unexpected(t.error());
    env.send_chat(*id, std::string(text::utf8_prefix(*t, kMaxCmChatBytes)));
    return nullptr;
  }
  if (name == "cm_permission") {
    auto perm = string_arg(name, args, "name");
    if (!perm) return std::unexpected(perm.error());
    auto enabled = bool_arg(name, args, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    env.switch_permission(*id, std::move(*perm), *enabled);
    return nullptr;
  }
  return make_error("Command " + std::string(name) + " not found");
}

bool invoke_handler(webview::App& app, const webview::CallPtr& call, const CommandEnv& env) {
  const auto run = find_command(call->name());
  if (!run) return false;
  auto answer = [](const webview::CallPtr& c, Result<json> r) {
    if (r) {
      c->resolve(std::move(*r));
    } else {
      c->reject(std::move(r.error().message));
    }
  };
  if (*run == CommandRun::Now) {
    answer(call, run_command(call->name(), call->args(), env));
  } else {
    app.spawn([call, &env, answer] { answer(call, run_command(call->name(), call->args(), env)); });
  }
  return true;
}

Result<void> write_child_input(int fd, std::string_view data) {
  // A child that is gone must not kill this process with SIGPIPE.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  Result<void> result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The window shows it; the system's text (strerror) is English.
      result = make_error(errno == EPIPE
                              ? "la finestra di controllo si è chiusa prima di ricevere i dati"
                              : "dati non passati alla finestra di controllo (errore " + std::to_string(errno) + ")");
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!result) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

namespace {

Result<void> run_assistance(bool request, const json& brand) {
  auto out = channel::run_to_completion(request ? request_assistance(brand) : cancel_assistance());
  return out ? std::move(*out) : make_error("the help request failed");
}

// The window shows this text: the system's own (strerror) is English.
std::string spawn_failure(int err) {
  std::string why;
  switch (err) {
    case ENOENT:
    case ENOTDIR: why = "il programma non si trova"; break;
    case EACCES:
    case EPERM: why = "il programma non si può eseguire (permesso negato)"; break;
    case ENOEXEC: why = "il file non è un programma eseguibile"; break;
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE: why = "risorse del sistema esaurite, riprova"; break;
    default: why = "errore di sistema " + std::to_string(err);
  }
  return "finestra di controllo non avviata: " + why;
}

bool test_stand_in() {
  const char* stand_in = std::getenv("PT_TEST_VIEWER_EXE");
  return stand_in && *stand_in && build_settings::test_keyed();
}

}  // namespace

Result<void> start_child_process(const std::string& exe, const std::vector<std::string>& args, std::string_view input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(spawn_failure(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  // Listener sockets and every other descriptor stay in this process.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return make_error(spawn_failure(rc));
  }
  auto written = write_child_input(fds[1], input);
  ::close(fds[1]);
  if (!written) return written;
  platform::spawn_detached_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

CommandEnv real_command_env(webview::App& app) {
  CommandEnv env;
  env.brand = brand::BRAND();
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  env.get_id = [] { return ui_interface::get_id(); };
  env.connect_status = [] { return ui_interface::get_connect_status(); };
  env.service_state = [] { return std::string(ui_interface::service_state_name(ui_interface::service_state().get())); };
  env.renew_password = [] { return ui_interface::renew_temporary_password(); };
  env.temporary_password = [] { return ui_interface::temporary_password(); };
  env.permanent_password_set = [] { return ui_interface::is_permanent_password_set(); };
  env.install_kind = [] { return platform::linux::install_kind(); };
  env.unit_state = [] { return platform::linux::service_state(); };
  env.set_permanent_password = [](std::string_view p) { return ui_interface::set_permanent_password(p); };
  env.send_chat = [](int32_t id, std::string t) { ui_cm_interface::send_chat(id, std::move(t)); };
  env.switch_permission = [](int32_t id, std::string n, bool on) {
    ui_cm_interface::switch_permission(id, std::move(n), on);
  };
  env.close = [](int32_t id) { ui_cm_interface::close(id); };
  env.launch_installed = brand::launch_installed;
  env.install = [](const std::string& appimage) { return brand::install_script(appimage); };
  env.uninstall = brand::uninstall;
  env.exit = [&app](int status) { app.exit(status); };
  env.current_exe = []() -> Result<std::string> {
    // The window tests record the viewer's start instead of opening one.
    if (test_stand_in()) return std::string(std::getenv("PT_TEST_VIEWER_EXE"));
    // $APPIMAGE inside an AppImage: the viewer outlives this process's mount of it.
    if (auto exe = common::self_launcher()) return *exe;
    return make_error("il programma in esecuzione non si trova");
  };
  env.start_child = start_child_process;
  // A stand-in viewer records the starts of the window tests: no spare beside it.
  if (!test_stand_in())
    env.hand_to_spare = [](const std::string& exe, const std::string& peer, std::string_view password) {
      const bool handed = hand_to_spare(peer, password);
      // A spare taken: the next starts now, so that the next "Connetti" finds one ready too.
      if (handed) {
        start_spare(exe);
      } else {
        start_spare_later(exe, kSpareDelay);
      }
      return handed;
    };
  env.request_assistance = [b = env.brand] { return run_assistance(true, b); };
  env.cancel_assistance = [] { return run_assistance(false, nullptr); };
  env.check_update = [] { return updater::check(updater::build_time_settings()); };
  env.install_update = [getenv = env.getenv, launch = env.launch_installed](const updater::PendingUpdate& u) {
    return install_update_here(u, getenv, launch);
  };
  return env;
}

Result<void> install_update_here(const updater::PendingUpdate& update,
                                 const std::function<std::optional<std::string>(const char*)>& getenv,
                                 const std::function<void()>& launch_installed) {
  updater::InstallEnv install;
  install.settings = updater::build_time_settings();
  install.appimage = getenv("APPIMAGE").has_value();
  install.program_path = is_appimage;
  const auto tmpdir = getenv("TMPDIR");
  install.tmpdir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
  install.launch_installed = launch_installed;
  // An installed copy updates by installing the verified download system-wide.
  install.install_script = brand::install_script;
  return updater::download_and_install(update, install);
}

}  // namespace main

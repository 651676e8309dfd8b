#include "platform/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pcre.h"
#include "platform/command.h"
#include "platform/file_read.h"
#include "platform/processes.h"
#include "platform/session.h"
#include "platform/thread.h"
#include "platform/users.h"
#include "plog.h"
#include "text/strings.h"
#include "text/utf8.h"

extern char** environ;

namespace platform::linux {

using namespace std::chrono_literals;
using wyq_common::make_error;
using wyq_common::Result;

namespace {

constexpr size_t kMaxProcFile = 8 * kMiB;

bool is_greeter(std::string_view user) { return user == "sddm" || user == "gdm"; }

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> own_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t s = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
  }
  return out;
}

std::string host_name_lower() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return lower(buf);
}

// "localhost:0" and "myhost:0" both name the local display ":0".
std::string strip_host_names(std::string display) {
  const std::string host = host_name_lower();
  display = text::replace_all(display, host, "");
  return text::replace_all(display, "localhost", "");
}

const std::vector<std::string>& display_patterns() {
  static const std::vector<std::string> p{"Xwayland",   "ibus-daemon", "goa-daemon",
                                          "kded[0-9]+", "xfce4-panel", "sddm-greeter"};
  return p;
}

std::string from_session_processes(const char* key, const std::string& uid, const std::vector<std::string>& patterns,
                                   const AttemptPause& pause) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    for (const auto& pattern : patterns) {
      auto m = get_envs_of_process({key}, uid, pattern);
      if (auto it = m.find(key); it != m.end() && !it->second.empty()) return it->second;
    }
    pause();
  }
  return {};
}

// Accepted candidates must name a local display; anything else goes to the next source.
bool take_display(std::string& display, std::string candidate) {
  candidate = strip_host_names(std::move(candidate));
  if (!is_valid_display(candidate)) return false;
  display = std::move(candidate);
  return true;
}

std::string find_display(const Desktop& d, const AttemptPause& pause) {
  std::string display;
  if (take_display(display, from_session_processes("DISPLAY", d.uid, display_patterns(), pause))) return display;

  if (!d.sid.empty()) {
    auto out = run_program(locate_command("loginctl"), {"show-session", "-p", "Display", d.sid});
    std::string candidate;
    if (!out) {
      PLOG_DEBUG("Failed to get display for session {}: {}", d.sid, out.error().message);
    } else if (!out->exit_ok) {
      PLOG_DEBUG("Failed to get display for session {}: {}", d.sid, "exit status: failure");
    } else {
      std::string t(text::trim(text::utf8_lossy(out->out)));
      if (t.starts_with("Display=")) candidate = t.substr(8);
    }
    if (take_display(display, candidate)) return display;
  }

  if (!d.username.empty()) {
    if (auto out = run_program(locate_command("w"), {d.username})) {
      const std::string listing = text::utf8_lossy(out->out);
      for (auto line : lines_of(listing)) {
        auto f = fields_of(line);
        if (f.size() >= 3 && f[2].starts_with(':') && take_display(display, std::string(f[2]))) return display;
      }
    }
  }

  // The X11 socket directory, read directly: a socket of the session user wins,
  // else the last one listed.
  if (DIR* dir = ::opendir("/tmp/.X11-unix")) {
    auto owner = parse_u32(d.uid);
    std::string last;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (!name.starts_with('X')) continue;
      std::string candidate = text::replace_all(name, "X", ":");
      if (!is_valid_display(candidate)) continue;
      struct stat st {};
      const bool mine =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && owner && st.st_uid == *owner;
      if (mine) {
        display = candidate;
        break;
      }
      last = candidate;
    }
    ::closedir(dir);
    if (!display.empty()) return display;
    if (!last.empty()) return last;
  }
  return ":0";
}

std::string find_xauth(const Desktop& d, std::string_view app_name, const AttemptPause& pause) {
  std::vector<std::string> patterns = display_patterns();
  patterns.push_back(lower(app_name) + " +--tray");
  if (auto found = from_session_processes("XAUTHORITY", d.uid, patterns, pause); !found.empty()) return found;

  // The X server's "-auth" argument, read from /proc rather than from ps output.
  if (auto uid = parse_u32(d.uid)) {
    if (auto xs = x_server_auth(*uid)) {
      if (xs->path.starts_with('/') && exists(xs->path)) return xs->path;
      std::string home = process_environment_value(xs->pid, "HOME");
      if (home.empty()) {
        auto u = user_by_name(d.username);
        home = u ? u->home : "/home";
      }
      const std::string joined = home + "/" + xs->path;
      if (exists(joined)) return joined;
    }
  }
  if (const std::string gdm = fmt::format("/run/user/{}/gdm/Xauthority", d.uid); !d.uid.empty() && exists(gdm)) {
    return gdm;
  }
  if (auto u = user_by_name(d.username)) return u->home + "/.Xauthority";
  if (d.username == "root") return "/root/.Xauthority";
  if (const std::string h = fmt::format("/home/{}/.Xauthority", d.username); exists(h)) return h;
  return fmt::format("/var/lib/{}/.Xauthority", d.username);
}

void copy_env(Desktop& d, const SessionEnv& env) {
  d.display = env.display;
  d.xauth = env.xauth;
  d.wl_display = env.wl_display;
  d.dbus = env.dbus;
}

void xwayland_test(Desktop& d, std::string_view app_name, const AttemptPause& pause) {
  auto uid = parse_u32(d.uid);
  if (uid ? is_xwayland_running(true, *uid) : is_xwayland_running(false, 0)) {
    d.get_xwayland_env(app_name, pause);
  } else {
    d.get_wayland_env(pause);
  }
}

std::string self_exe_text() {
  auto exe = current_exe();
  if (!exe) return {};
  std::string s = *exe;
  if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
  return text::utf8_lossy(s);
}

// A connection-manager window of this program is open somewhere on the machine.
bool default_cm_running() {
  const std::string pattern = self_exe_text() + " --cm";
  auto pids = list_pids();
  if (!pids) return false;
  for (uint32_t pid : *pids) {
    auto raw = read_regular_file(proc_root() + "/" + std::to_string(pid) + "/cmdline", kMaxProcFile);
    if (!raw) continue;
    std::string t = text::utf8_lossy(*raw);
    for (auto& c : t) {
      if (c == '\0') c = ' ';
    }
    if (t.find(pattern) != std::string::npos) return true;
  }
  return false;
}

void default_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::mutex& term_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& term_cache() {
  static std::optional<std::string> t;
  return t;
}

std::atomic<bool>& sigint_running() {
  static std::atomic<bool> r{true};
  return r;
}

extern "C" void on_sigint(int) { sigint_running().store(false); }

// The defaults of every empty member.
ServiceHooks complete(ServiceHooks h) {
  if (!h.get_option) h.get_option = [](const std::string&) { return std::string(); };
  if (!h.app_name) h.app_name = [] { return std::string("PellamTarnovel"); };
  if (!h.refresh) h.refresh = [app = h.app_name](Desktop& d) { d.refresh(app()); };
  if (!h.sleep) h.sleep = default_sleep;
  if (!h.now) h.now = [] { return Clock::now(); };
  if (!h.kill_server_processes) h.kill_server_processes = [] { kill_server_processes(); };
  if (!h.cm_running) h.cm_running = default_cm_running;
  if (!h.server_exe) h.server_exe = [] { return current_exe(); };
  return h;
}

void force_stop(const ServiceHooks& h) {
  h.kill_server_processes();
  h.sleep(300ms);
}

void note_display(ServiceState& state) {
  const Desktop& d = state.desktop;
  PLOG_INFO("DISPLAY: {}", d.display);
  PLOG_INFO("XAUTHORITY: {}", d.xauth);
  // Kept for root-run servers' environment only: the service's own environment
  // never takes values read from a user's processes.
  auto put = [&](const char* name, const std::string& value) {
    for (auto& [n, v] : state.root_display) {
      if (n == name) {
        v = value;
        return;
      }
    }
    state.root_display.emplace_back(name, value);
  };
  if (!d.display.empty() && is_valid_display(d.display)) put("DISPLAY", d.display);
  auto owner = parse_u32(d.uid);
  if (!d.xauth.empty() && owner && is_valid_xauthority(d.xauth, *owner)) put("XAUTHORITY", d.xauth);
}

}  // namespace

void Desktop::get_wayland_env(const AttemptPause& pause) {
  SessionEnv env{display, xauth, wl_display, dbus};
  ::platform::linux::get_wayland_env(env, uid, pause);
  copy_env(*this, env);
}

void Desktop::get_xwayland_env(std::string_view app_name, const AttemptPause& pause) {
  SessionEnv env{display, xauth, wl_display, dbus};
  ::platform::linux::get_xwayland_env(env, uid, app_name, pause);
  copy_env(*this, env);
}

void Desktop::refresh(std::string_view app_name, const AttemptPause& pause) {
  if (!sid.empty()) {
    auto out = run_loginctl(std::vector<std::string>{"show-session", sid});
    if (out) {
      const std::string t = text::utf8_lossy(out->out);
      if (t.find("State=active") != std::string::npos && t.find("Seat=seat0") != std::string::npos) {
        if (protocol != "wayland") return;
        if (is_greeter(username)) {
          get_wayland_env(pause);
        } else {
          xwayland_test(*this, app_name, pause);
        }
        return;
      }
    }
  }
  auto v = seat0_session_values({0, 1, 2}, false);
  if (v[0].empty()) {
    *this = Desktop{};
    return;
  }
  sid = v[0];
  uid = v[1];
  username = v[2];
  protocol = display_server_of_session(sid);
  if (is_greeter(username) && protocol == "wayland") {
    display.clear();
    xauth.clear();
    return;
  }
  // The user database directly, never a shell line built from the name.
  auto entry = user_by_name(username);
  home = entry ? entry->home : std::string();
  if (protocol == "wayland") {
    xwayland_test(*this, app_name, pause);
    return;
  }
  display.clear();
  xauth.clear();
  display = find_display(*this, pause);
  xauth = find_xauth(*this, app_name, pause);
}

std::optional<int32_t> terminfo_max_colors(std::string_view db) {
  if (db.size() < 12) return std::nullopt;
  auto u16 = [&](size_t at) -> int32_t {
    return static_cast<int32_t>(static_cast<uint8_t>(db[at]) | (static_cast<uint8_t>(db[at + 1]) << 8));
  };
  const int32_t magic = u16(0);
  const size_t width = magic == 0432 ? 2 : magic == 01036 ? 4 : 0;
  if (width == 0) return std::nullopt;
  const int32_t names = u16(2), bools = u16(4), nums = u16(6);
  if (names < 0 || bools < 0 || nums < 0) return std::nullopt;
  constexpr size_t kMaxColors = 13;
  if (static_cast<size_t>(nums) <= kMaxColors) return std::nullopt;
  size_t at = 12 + static_cast<size_t>(names) + static_cast<size_t>(bools);
  if (at % 2) ++at;
  at += kMaxColors * width;
  if (at + width > db.size()) return std::nullopt;
  if (width == 2) {
    const int32_t v = u16(at);
    return v >= 0x8000 ? -1 : v;  // negative: absent or cancelled
  }
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(db[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

void forget_chosen_term() {
  std::lock_guard lock(term_mutex());
  term_cache().reset();
}

std::string choose_term(const std::string& uid) {
  constexpr std::string_view k256 = "xterm-256color";
  {
    std::lock_guard lock(term_mutex());
    if (term_cache()) return *term_cache();
  }
  auto cache = [&] {
    std::lock_guard lock(term_mutex());
    term_cache() = std::string(k256);
    return std::string(k256);
  };
  if (!uid.empty()) {
    if (auto own = own_env("TERM"); own && *own == k256) return cache();
    auto user = parse_u32(uid);
    std::string pattern;
    for (const char* shell : {"bash", "zsh", "fish", "sh"}) {
      if (!pattern.empty()) pattern += "|";
      pattern += fmt::format("(^|/){}(\\s|$)", shell);
    }
    auto re = Pcre::compile(pattern);
    auto pids = list_pids();
    if (user && re && pids) {
      std::vector<std::string> candidates;
      for (uint32_t pid : *pids) {
        const std::string dir = proc_root() + "/" + std::to_string(pid);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != *user) continue;
        auto cmd = read_regular_file(dir + "/cmdline", kMaxProcFile);
        if (!cmd) continue;
        const std::string program = text::utf8_lossy(std::string_view(*cmd).substr(0, cmd->find('\0')));
        if (!re->matches(program)) continue;
        const std::string raw = read_regular_file(dir + "/environ", kMaxProcFile).value_or("");
        size_t start = 0;
        while (start < raw.size()) {
          size_t end = raw.find('\0', start);
          if (end == std::string::npos) end = raw.size();
          std::string_view item(raw.data() + start, end - start);
          start = end + 1;
          if (item.substr(0, item.find('=')) != "TERM" || item.find('=') == std::string_view::npos) continue;
          const std::string value = text::utf8_lossy(item.substr(5));
          if (value == k256) return cache();
          if (value != "dumb" && value != "unknown" &&
              std::find(candidates.begin(), candidates.end(), value) == candidates.end()) {
            candidates.push_back(value);
          }
          break;
        }
      }
      if (!candidates.empty()) {
        PLOG_DEBUG("TERM_XTERM_256COLOR not found, using fallback TERM: {}", candidates.front());
        return candidates.front();
      }
    }
  }
  if (own_env("TMUX") || own_env("STY")) return "screen-256color";
  const auto& db = XTERM_256COLOR_DATABASE();
  if (db) {
    if (auto colors = terminfo_max_colors(*db); colors && *colors >= 256) return std::string(k256);
  }
  return "xterm";
}

EnvList session_environment(const Desktop& d, const std::string& term) {
  EnvList env;
  if (!d.display.empty()) {
    if (is_valid_display(d.display)) {
      env.emplace_back("DISPLAY", d.display);
    } else {
      PLOG_WARN("Not passing a malformed DISPLAY to the session server: {}", d.display);
    }
  }
  if (!d.xauth.empty()) {
    auto owner = parse_u32(d.uid);
    if (owner && is_valid_xauthority(d.xauth, *owner)) {
      env.emplace_back("XAUTHORITY", d.xauth);
    } else {
      PLOG_WARN("Not passing an XAUTHORITY that is not a regular file of the session user: {}", d.xauth);
    }
  }
  if (!d.wl_display.empty()) env.emplace_back("WAYLAND_DISPLAY", d.wl_display);
  if (!d.home.empty()) env.emplace_back("HOME", d.home);
  if (!d.dbus.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", d.dbus);
  for (const char* name :
       {"TARNOVEL_FORCED_DISPLAY_SERVER", "PULSE_LATENCY_MSEC", "PIPEWIRE_LATENCY", "TARNOVEL_HEADLESS_CM"}) {
    if (auto v = own_env(name); v && !v->empty()) env.emplace_back(name, *v);
  }
  env.emplace_back("TERM", term);
  return env;
}

Result<ChildProcess> launch_session_server(const Desktop* desktop, const EnvList& root_display,
                                           const ServiceHooks& given) {
  const ServiceHooks hooks = complete(given);
  if (!desktop) {
    std::string program;
    if (const char* appdir = std::getenv("APPDIR")) {
      const std::string launcher = std::string(appdir) + "/AppRun";
      if (exists(launcher)) program = launcher;
    }
    if (program.empty()) {
      auto exe = hooks.server_exe();
      if (!exe) return make_error("Failed to find the executable");
      program = *exe;
    }
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view item(*e);
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    for (const auto& [name, value] : root_display) {
      std::erase_if(env, [&](const auto& p) { return p.first == name; });
      env.emplace_back(name, value);
    }
    return spawn_child({program, "--server"}, env);
  }
  const EnvList env = session_environment(*desktop, choose_term(desktop->uid));
  auto exe = hooks.server_exe();
  if (!exe) return make_error("Failed to find the executable");
  if (desktop->uid.empty()) return make_error("No valid uid");
  auto cmd = user_command({desktop->uid, desktop->username, *exe, {"--server"}, env});
  if (!cmd) return std::unexpected(cmd.error());
  return spawn_child(cmd->argv, cmd->env);
}

void start_session_server(const Desktop* desktop, std::optional<ChildProcess>& child, const ServiceHooks& hooks,
                          const EnvList& root_display) {
  auto started =
      hooks.launch ? hooks.launch(desktop, root_display) : launch_session_server(desktop, root_display, hooks);
  if (!started) {
    PLOG_ERROR("Failed to start server: {}", started.error().message);
    return;
  }
  child = std::move(*started);
}

void stop_server(std::optional<ChildProcess>& slot) {
  if (!slot) return;
  ChildProcess child = std::move(*slot);
  slot.reset();
  if (auto k = child.kill(); !k) PLOG_DEBUG("{}", k.error().message);
  auto ended = child.wait_for(30ms);
  if (!ended) {
    PLOG_ERROR("error attempting to wait: {}", ended.error().message);
  } else if (!*ended) {
    (void)child.wait();
  }
}

bool should_start_server(bool try_x11, bool is_display_changed, ServiceState& state, std::optional<ChildProcess>& child,
                         const ServiceHooks& given) {
  const ServiceHooks hooks = complete(given);
  const bool cm = hooks.cm_running();
  bool should_kill = false;
  const Desktop& d = state.desktop;
  if (is_display_changed || (!d.uid.empty() && d.uid != state.uid)) {
    state.uid = d.uid;
    if (try_x11) note_display(state);
    should_kill = true;
  }
  if (!should_kill && !cm) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(hooks.now() - state.last_restart).count();
    if ((state.cm0 && elapsed > 60) || elapsed > 3600) {
      uint64_t open = 0;
      if (hooks.open_session_count) {
        auto n = hooks.open_session_count();
        if (n) {
          open = *n;
        } else {
          PLOG_DEBUG("{}", n.error().message);
        }
      }
      // A restart would cut the sessions the server carries: wait until none is open.
      if (open > 0) return false;
      PLOG_INFO("restart server");
      should_kill = true;
    }
  }
  if (should_kill && child) {
    if (auto k = child->kill(); !k) PLOG_DEBUG("{}", k.error().message);
    (void)child->wait_for(hooks.kill_wait);
    state.last_restart = hooks.now();
  }
  bool result = false;
  if (!child) {
    result = true;
  } else if (auto done = child->try_wait(); done && *done) {
    child.reset();
    result = true;
  }
  state.cm0 = cm;
  return result;
}

void service_pass(ServiceState& state, const ServiceHooks& given) {
  const ServiceHooks hooks = complete(given);
  hooks.refresh(state.desktop);
  const Desktop& d = state.desktop;
  if (!d.uid.empty() && !d.username.empty()) {
    set_active_user_cache(std::make_pair(d.uid, d.username));
  } else {
    set_active_user_cache(std::nullopt);
  }
  if (d.username == "root" || (is_greeter(d.username) && d.protocol == "wayland")) {
    stop_server(state.user_server);
    if (should_start_server(true, false, state, state.server, hooks)) {
      force_stop(hooks);
      start_session_server(nullptr, state.server, hooks, state.root_display);
    }
  } else if (d.username.empty()) {
    force_stop(hooks);
    stop_server(state.user_server);
    stop_server(state.server);
  } else {
    stop_server(state.server);
    const bool changed = d.display != state.last_display || d.xauth != state.last_xauth;
    state.last_display = d.display;
    state.last_xauth = d.xauth;
    const bool try_x11 = d.protocol != "wayland";
    if (should_start_server(try_x11, changed, state, state.user_server, hooks)) {
      force_stop(hooks);
      const Desktop snapshot = state.desktop;
      start_session_server(&snapshot, state.user_server, hooks);
    }
  }
  hooks.sleep(d.sid == state.last_sid ? 500ms : 300ms);
  state.last_sid = d.sid;
}

void start_os_service(ServiceHooks given) {
  const ServiceHooks hooks = complete(std::move(given));
  if (hooks.get_option("stop-service") == "Y") {
    // Two argument vectors: the unit name never passes through a shell.
    const std::string unit = lower(hooks.app_name());
    const std::string systemctl = locate_command("systemctl");
    for (const char* verb : {"disable", "stop"}) {
      if (auto r = run_program(systemctl, {verb, unit}); !r) PLOG_DEBUG("{}", r.error().message);
    }
  }
  hooks.kill_server_processes();
  for (const auto* body :
       {&hooks.uinput_control, &hooks.uinput_keyboard, &hooks.uinput_mouse, &hooks.run_service_listener}) {
    if (*body) spawn_detached_thread([f = *body] { f(); });
  }
  std::atomic<bool>* running = hooks.running;
  if (!running) {
    running = &sigint_running();
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
      std::printf("Failed to set Ctrl-C handler: %s\n", std::strerror(errno));
    }
  }
  ServiceState state;
  state.last_restart = hooks.now();
  while (running->load()) {
    service_pass(state, hooks);
  }
  for (auto* slot : {&state.user_server, &state.server}) {
    if (*slot) {
      if (auto k = (*slot)->kill(); !k) PLOG_DEBUG("{}", k.error().message);
    }
  }
  PLOG_INFO("Exit");
}

}  // namespace platform::linux

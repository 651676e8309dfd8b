#include "platform/session_env.h"

#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "pcre.h"
#include "platform/file_read.h"
#include "platform/processes.h"
#include "plog.h"
#include "text/utf8.h"

namespace platform::linux {
namespace {

// The kernel caps environment blocks and command lines far below this.
constexpr size_t kMaxProcFile = 8 * kMiB;

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string proc_dir(uint32_t pid) { return proc_root() + "/" + std::to_string(pid); }

bool owned_by(uint32_t pid, uint32_t uid) {
  struct stat st {};
  return ::stat(proc_dir(pid).c_str(), &st) == 0 && st.st_uid == uid;
}

// A proc file as text with NUL bytes as spaces; none when unreadable.
std::optional<std::string> proc_text(uint32_t pid, const char* file) {
  auto raw = read_regular_file(proc_dir(pid) + "/" + file, kMaxProcFile);
  if (!raw) return std::nullopt;
  std::string t = text::utf8_lossy(*raw);
  for (auto& c : t) {
    if (c == '\0') c = ' ';
  }
  return t;
}

bool command_line_matches(uint32_t pid, const Pcre& re) {
  auto cmd = proc_text(pid, "cmdline");
  if (!cmd || cmd->find("grep") != std::string::npos) return false;
  return re.matches(*cmd);
}

// Fills the empty values of `map` from the environment of `pid`; calls `taken`
// with each key that took a value.
template <typename OnTaken>
void read_environ(uint32_t pid, EnvMap& map, OnTaken&& taken) {
  const std::string raw = read_regular_file(proc_dir(pid) + "/environ", kMaxProcFile).value_or("");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view piece(raw.data() + start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq);
    if (!text::is_valid_utf8(name)) continue;
    auto it = map.find(std::string(name));
    if (it == map.end() || !it->second.empty()) continue;
    it->second = text::utf8_lossy(piece.substr(eq + 1));
    if (!it->second.empty()) taken(it->first);
  }
}

uint32_t portal_weight(const std::string& key) {
  if (key == "WAYLAND_DISPLAY") return 8;
  if (key == "DBUS_SESSION_BUS_ADDRESS") return 4;
  if (key == "DISPLAY") return 2;
  if (key == "XAUTHORITY") return 1;
  return 0;
}

std::string value_of(const EnvMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Drops display and X authority values that do not pass the checks.
void sanitize(SessionEnv& env, std::string_view uid) {
  if (!env.display.empty() && !is_valid_display(env.display)) {
    PLOG_WARN("Ignoring a malformed DISPLAY of the session: {}", env.display);
    env.display.clear();
  }
  if (!env.xauth.empty()) {
    auto owner = parse_u32(uid);
    if (!owner || !is_valid_xauthority(env.xauth, *owner)) {
      PLOG_WARN("Ignoring an XAUTHORITY that is not a file of the session user: {}", env.xauth);
      env.xauth.clear();
    }
  }
}

}  // namespace

std::optional<std::vector<uint32_t>> list_pids() {
  DIR* dir = ::opendir(proc_root().c_str());
  if (!dir) return std::nullopt;
  std::vector<uint32_t> out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!text::is_valid_utf8(name)) continue;
    if (auto pid = parse_u32(name)) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

EnvMap session_env_template() {
  return {{"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XAUTHORITY", ""}};
}

EnvMap get_envs_of_process(const std::vector<std::string>& keys, std::string_view uid, std::string_view pattern) {
  EnvMap map;
  for (const auto& k : keys) map[k] = "";
  auto user = parse_u32(uid);
  if (!user) return map;
  auto re = Pcre::compile(pattern);
  if (!re) return map;
  auto pids = list_pids();
  if (!pids || pids->empty()) return map;
  std::sort(pids->begin(), pids->end(), std::greater<>());
  for (uint32_t pid : *pids) {
    if (!owned_by(pid, *user) || !command_line_matches(pid, *re)) continue;
    read_environ(pid, map, [](const std::string&) {});
    return map;
  }
  return map;
}

EnvMap get_envs_of_portal(std::string_view uid) {
  const EnvMap tmpl = session_env_template();
  auto user = parse_u32(uid);
  if (!user) return tmpl;
  auto re = Pcre::compile("xdg-desktop-portal");
  auto pids = list_pids();
  if (!re || !pids || pids->empty()) return tmpl;
  EnvMap best = tmpl;
  int best_count = 0;
  uint32_t best_weight = 0;
  for (uint32_t pid : *pids) {
    if (!owned_by(pid, *user) || !command_line_matches(pid, *re)) continue;
    EnvMap map = tmpl;
    int count = 0;
    uint32_t weight = 0;
    read_environ(pid, map, [&](const std::string& key) {
      ++count;
      weight |= portal_weight(key);
    });
    if (count == 4) return map;
    if (count > best_count || (count == best_count && weight > best_weight)) {
      best = std::move(map);
      best_count = count;
      best_weight = weight;
    }
  }
  return best;
}

bool is_xwayland_running(bool check_uid, uint32_t uid) {
  DIR* dir = ::opendir(proc_root().c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto pid = parse_u32(name);
    if (!pid || (check_uid && !owned_by(*pid, uid))) continue;
    auto comm = proc_text(*pid, "comm");
    if (comm && comm->find("Xwayland") != std::string::npos) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void default_attempt_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void get_wayland_env(SessionEnv& env, std::string_view uid, const AttemptPause& pause) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    EnvMap m = get_envs_of_portal(uid);
    env.display = value_of(m, "DISPLAY");
    env.xauth = value_of(m, "XAUTHORITY");
    env.wl_display = value_of(m, "WAYLAND_DISPLAY");
    env.dbus = value_of(m, "DBUS_SESSION_BUS_ADDRESS");
    sanitize(env, uid);
    if (!env.wl_display.empty() && !env.dbus.empty()) return;
    pause();
  }
}

void get_xwayland_env(SessionEnv& env, std::string_view uid, std::string_view app_name, const AttemptPause& pause) {
  std::string tray;
  for (char c : app_name) tray.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::vector<std::string> patterns{"xdg-desktop-portal", "Xwayland",   "ibus-daemon",
                                          "goa-daemon",         "kded[0-9]+", tray + " +--tray"};
  const std::vector<std::string> keys{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  for (int attempt = 0; attempt < 10; ++attempt) {
    env = SessionEnv{};
    int best = 0;
    for (const auto& pattern : patterns) {
      EnvMap m = get_envs_of_process(keys, uid, pattern);
      SessionEnv c{value_of(m, "DISPLAY"), value_of(m, "XAUTHORITY"), value_of(m, "WAYLAND_DISPLAY"),
                   value_of(m, "DBUS_SESSION_BUS_ADDRESS")};
      sanitize(c, uid);
      const bool complete = !c.display.empty() && (!c.xauth.empty() || (!c.wl_display.empty() && !c.dbus.empty()));
      const int score = complete ? 3 : (!c.wl_display.empty() && !c.dbus.empty()) ? 2 : !c.display.empty() ? 1 : 0;
      if (score > best) {
        env = c;
        best = score;
      }
      if (complete) return;
    }
    if (best >= 2) return;
    pause();
  }
}

bool is_valid_display(std::string_view d) {
  if (d.size() < 2 || d[0] != ':') return false;
  size_t i = 1;
  auto digits = [&] {
    size_t s = i;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
    return i > s;
  };
  if (!digits()) return false;
  if (i == d.size()) return true;
  if (d[i] != '.') return false;
  ++i;
  return digits() && i == d.size();
}

bool is_valid_xauthority(const std::string& path, uid_t owner) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
}

std::string process_environment_value(uint32_t pid, std::string_view name) {
  const std::string raw = read_regular_file(proc_dir(pid) + "/environ", kMaxProcFile).value_or("");
  std::string found;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view piece(raw.data() + start, end - start);
    start = end + 1;
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      found = text::utf8_lossy(piece.substr(name.size() + 1));
    }
  }
  return found;
}

std::optional<XServerAuth> x_server_auth(uid_t uid) {
  auto pids = list_pids();
  if (!pids) return std::nullopt;
  std::sort(pids->begin(), pids->end());
  for (uint32_t pid : *pids) {
    if (!owned_by(pid, uid)) continue;
    auto args = process_arguments(static_cast<pid_t>(pid));
    if (args.empty()) continue;
    bool is_xorg = false;
    for (const auto& a : args) is_xorg = is_xorg || a.find("Xorg") != std::string::npos;
    if (!is_xorg) continue;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-auth" && !args[i + 1].empty()) return XServerAuth{pid, args[i + 1]};
    }
  }
  return std::nullopt;
}

const std::optional<std::string>& XTERM_256COLOR_DATABASE() {
  static const std::optional<std::string> db = []() -> std::optional<std::string> {
    const std::string term = "xterm-256color";
    std::vector<std::string> dirs;
    auto env = [](const char* n) -> std::optional<std::string> {
      const char* v = std::getenv(n);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    if (auto t = env("TERMINFO")) {
      dirs.push_back(*t);
    } else if (auto home = env("HOME")) {
      dirs.push_back(*home + "/.terminfo");
    }
    if (auto list = env("TERMINFO_DIRS")) {
      size_t s = 0;
      while (s <= list->size()) {
        size_t e = list->find(':', s);
        if (e == std::string::npos) e = list->size();
        if (e > s) dirs.push_back(list->substr(s, e - s));
        s = e + 1;
      }
    }
    if (auto prefix = env("PREFIX")) {
      for (const char* sub : {"/etc/terminfo", "/lib/terminfo", "/share/terminfo"}) dirs.push_back(*prefix + sub);
    }
    for (const char* sys : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/usr/lib/terminfo"}) {
      dirs.push_back(sys);
    }
    for (const auto& d : dirs) {
      for (const char* sub : {"x", "78"}) {
        auto data = read_regular_file(d + "/" + sub + "/" + term, 4 * kMiB);
        // Legacy (0432) and extended-number (01036) compiled formats, little endian.
        if (data && data->size() >= 12 &&
            ((static_cast<uint8_t>((*data)[0]) == 0x1a && (*data)[1] == 0x01) ||
             (static_cast<uint8_t>((*data)[0]) == 0x1e && (*data)[1] == 0x02))) {
          return std::move(*data);
        }
      }
    }
    PLOG_ERROR("Failed to initialize {} database: {}", term, "Capability database not found.");
    return std::nullopt;
  }();
  return db;
}

}  // namespace platform::linux

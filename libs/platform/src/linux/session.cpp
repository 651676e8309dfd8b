#include "platform/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "platform/file_read.h"
#include "platform/processes.h"
#include "platform/users.h"
#include "plog.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace platform::linux {

using wyq_common::Result;

namespace {

const std::string& loginctl_path() {
  static const std::string path = locate_command("loginctl");
  return path;
}

const std::string& shell_path() {
  static const std::string path = locate_command("sh");
  return path;
}

std::string output_text(const ProgramOutput& out) { return text::utf8_lossy(out.out); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool is_greeter_name(std::string_view user) { return user == "sddm" || user == "gdm"; }

// A line of the session list worth looking at: not the footer, enough columns.
bool is_session_line(std::string_view line) {
  if (line.find("sessions") != std::string_view::npos) return false;
  size_t spaces = 0;
  for (char c : line) spaces += c == ' ';
  return spaces >= 3;
}

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::pair<std::string, std::string>>& cache() {
  static std::optional<std::pair<std::string, std::string>> c;
  return c;
}

}  // namespace

namespace {

// The sessions and their states change far less often than once a second, while
// a session's threads ask about them many times a second: each answer is kept
// for that long, so an idle session starts no loginctl process per query.
constexpr std::chrono::milliseconds kLoginctlAnswerLife{1000};
// A query that keeps failing (no logind on the machine, a session that is gone)
// would otherwise start a process every second for nothing: its failures are kept
// twice as long each time, up to this.
constexpr std::chrono::milliseconds kLoginctlFailureLifeCap{30'000};

bool loginctl_failed(const Result<ProgramOutput>& output) { return !output || !output->exit_ok; }

struct LoginctlAnswer {
  std::chrono::steady_clock::time_point at;
  Result<ProgramOutput> output;
  uint32_t failures = 0;  // in a row, this one included

  std::chrono::milliseconds life() const {
    if (failures <= 1) return kLoginctlAnswerLife;
    const uint32_t doublings = std::min<uint32_t>(failures - 1, 5);
    return std::min(kLoginctlAnswerLife * (uint32_t{1} << doublings), kLoginctlFailureLifeCap);
  }
};
struct LoginctlAnswers {
  std::mutex mu;
  uint64_t generation = 0;
  std::map<std::vector<std::string>, LoginctlAnswer> by_args;
  bool told_failing = false;
};
LoginctlAnswers& loginctl_answers() {
  static LoginctlAnswers* answers = new LoginctlAnswers();
  return *answers;
}

Result<ProgramOutput> run_loginctl_now(const std::vector<std::string>& args) {
  if (std::getenv("FLATPAK_ID") != nullptr) {
    // flatpak-spawn passes its arguments to the host as an argument vector, so
    // each argument stays one word there too.
    std::vector<std::string> host{"--host", loginctl_path()};
    host.insert(host.end(), args.begin(), args.end());
    return run_program(locate_command("flatpak-spawn"), host);
  }
  return run_program(loginctl_path(), args);
}

}  // namespace

Result<ProgramOutput> run_loginctl(const std::optional<std::vector<std::string>>& args) {
  const std::vector<std::string> key = args.value_or(std::vector<std::string>{});
  auto& answers = loginctl_answers();
  const auto now = std::chrono::steady_clock::now();
  const uint64_t generation = command_runner_generation();
  {
    std::lock_guard lock(answers.mu);
    if (answers.generation != generation) {
      answers.by_args.clear();
      answers.generation = generation;
      answers.told_failing = false;
    }
    if (auto it = answers.by_args.find(key); it != answers.by_args.end() && now - it->second.at < it->second.life()) {
      return it->second.output;
    }
  }
  auto output = run_loginctl_now(key);
  bool tell = false;
  {
    std::lock_guard lock(answers.mu);
    if (answers.generation == generation) {
      uint32_t failures = 0;
      if (loginctl_failed(output)) {
        auto it = answers.by_args.find(key);
        failures = (it != answers.by_args.end() ? it->second.failures : 0) + 1;
      }
      std::erase_if(answers.by_args,
                    [&](const auto& entry) { return now - entry.second.at >= kLoginctlFailureLifeCap; });
      answers.by_args.insert_or_assign(key, LoginctlAnswer{now, output, failures});
      if (failures == 3 && !answers.told_failing) tell = answers.told_failing = true;
    }
  }
  if (tell) {
    std::string command = "loginctl";
    for (const auto& arg : key) command += " " + arg;
    PLOG_WARN("{} keeps failing ({}); a failing query is asked again at most every {} s", command,
              output ? "status " + describe_wait_status(output->wait_status) : output.error().message,
              kLoginctlFailureLifeCap.count() / 1000);
  }
  return output;
}

std::vector<std::string> session_line_columns(std::string_view line, const std::vector<size_t>& indexes) {
  std::vector<std::string_view> cols;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) cols.push_back(line.substr(start, i - start));
  }
  std::vector<std::string> out;
  out.reserve(indexes.size());
  for (size_t idx : indexes) out.emplace_back(idx < cols.size() ? cols[idx] : std::string_view());
  return out;
}

bool is_session_active(std::string_view session_id) {
  auto out = run_loginctl(std::vector<std::string>{"show-session", "-p", "State", std::string(session_id)});
  if (!out) return false;
  return output_text(*out).find("active") != std::string::npos;
}

namespace {

// The display server of a session of this Type: the environment's for a text
// session or none, else "x11".
std::string display_server_of_type(std::string type) {
  if (!type.empty() && type != "tty" && type != "unspecified") return type;
  if (auto t = env("XDG_SESSION_TYPE"); t && !t->empty()) return lower(std::move(*t));
  return "x11";
}

}  // namespace

std::string display_server_of_session(std::string_view session_id) {
  std::string t;
  if (auto out = run_loginctl(std::vector<std::string>{"show-session", "-p", "Type", std::string(session_id)})) {
    t = text::replace_all(output_text(*out), "Type=", "");
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  }
  return display_server_of_type(lower(std::move(t)));
}

namespace {

// A session's State and Type in one loginctl run: each run costs a process and
// a round trip to logind, and the searches below need both of each candidate.
struct SessionFacts {
  bool active = false;
  std::string type;  // lower case, without fallback
};
SessionFacts session_facts(const std::string& id) {
  SessionFacts f;
  auto out = run_loginctl(std::vector<std::string>{"show-session", "-p", "State", "-p", "Type", id});
  if (!out) return f;
  const std::string text = output_text(*out);
  for (auto line : lines_of(text)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.starts_with("State=")) f.active = line.find("active") != std::string_view::npos;
    if (line.starts_with("Type=")) f.type = lower(std::string(line.substr(5)));
  }
  return f;
}

// The chosen session's columns and display server, from the session list.
struct Seat0Pick {
  std::vector<std::string> values;
  std::string display_server;
};
std::optional<Seat0Pick> seat0_pick(std::string_view listing, const std::vector<size_t>& indexes, bool skip_greeter) {
  const auto lines = lines_of(listing);
  std::unordered_map<std::string, SessionFacts> asked;
  auto facts_of = [&](const std::string& id) -> const SessionFacts& {
    auto it = asked.find(id);
    if (it == asked.end()) it = asked.emplace(id, session_facts(id)).first;
    return it->second;
  };
  // The first pass takes a seat0 session; the second any graphical one.
  auto pick = [&](std::string_view line, bool any_seat) -> std::optional<Seat0Pick> {
    auto cols = session_line_columns(line, {0, 2});
    const SessionFacts& f = facts_of(cols[0]);
    if (!f.active) return std::nullopt;
    std::string kind = display_server_of_type(f.type);
    if (skip_greeter && is_greeter_name(cols[1]) && kind == "wayland") return std::nullopt;
    // The kind falls back to the environment's type for a text session, so a
    // console or ssh login would pass as "x11": its own type decides here.
    if (any_seat && (kind == "tty" || kind == "unspecified" || f.type == "tty" || f.type == "unspecified"))
      return std::nullopt;
    return Seat0Pick{session_line_columns(line, indexes), std::move(kind)};
  };
  for (auto line : lines) {
    if (!is_session_line(line) || line.find("seat0") == std::string_view::npos) continue;
    if (auto p = pick(line, false)) return p;
  }
  for (auto line : lines) {
    if (!is_session_line(line)) continue;
    if (auto p = pick(line, true)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> seat0_session_values(const std::vector<size_t>& indexes, bool skip_greeter) {
  if (auto listed = run_loginctl()) {
    if (auto pick = seat0_pick(output_text(*listed), indexes, skip_greeter)) return std::move(pick->values);
  }
  return std::vector<std::string>(indexes.size());
}

std::string detect_display_server() {
  if (auto forced = env("TARNOVEL_FORCED_DISPLAY_SERVER")) return *forced;
  auto listed = run_loginctl();
  if (!listed) return "x11";
  if (auto pick = seat0_pick(output_text(*listed), {0}, true); pick && !pick->values[0].empty())
    return std::move(pick->display_server);
  if (auto sid = env("XDG_SESSION_ID"); sid && !sid->empty()) return display_server_of_session(*sid);
  // The session of this process itself, read directly rather than through cat.
  std::string own = read_regular_file(proc_root() + "/self/sessionid", 64).value_or("");
  if (!own.empty() && own != "4294967295") return display_server_of_session(own);
  if (auto t = env("XDG_SESSION_TYPE")) return *t;
  return "x11";
}

Result<std::string> run_shell_command(std::string_view command_line) {
  auto ran = run_program(shell_path(), {"-c", std::string(command_line)});
  if (!ran) return std::unexpected(ran.error());
  return output_text(*ran);
}

std::optional<std::string> xwayland_display() {
  auto out = run_shell_command("pgrep -a Xwayland");
  if (!out || out->find("Xwayland") == std::string::npos) return std::nullopt;
  // pgrep prints the process id, the program path, then the first argument.
  std::istringstream words(*out);
  std::string word;
  for (int i = 0; i < 3; ++i) {
    if (!(words >> word)) return std::nullopt;
  }
  if (!word.starts_with(':')) return std::nullopt;
  return word;
}

std::optional<std::string> xwayland_display_of_user(uid_t uid) {
  auto is_display = [](const std::string& a) {
    return a.size() >= 2 && a.size() <= 8 && a[0] == ':' && a.find_first_not_of("0123456789", 1) == std::string::npos;
  };
  for (const auto& p : platform::process_snapshot()) {
    if (p.uid != uid || p.args.size() < 2) continue;
    const std::string& program = p.args[0];
    if (program != "Xwayland" && !program.ends_with("/Xwayland")) continue;
    if (is_display(p.args[1])) return p.args[1];
  }
  return std::nullopt;
}

std::optional<std::string> current_user_home_dir() {
  const uid_t uid = ::getuid();
  auto user = user_by_uid(uid);
  if (!user) {
    PLOG_WARN("Failed to get user info for uid {}", uid);
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(user->home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    PLOG_WARN("Home directory for uid {} does not exist or is not a directory: {}", uid, user->home);
    return std::nullopt;
  }
  return user->home;
}

std::pair<std::string, std::string> parse_os_release(std::string_view text) {
  // Same result as awk -F'=' '/^KEY=/ {print $2}': the text between the first and
  // second "=", every matching line printed.
  auto field = [&](std::string_view key) {
    std::string printed;
    for (auto line : lines_of(text)) {
      if (!line.starts_with(key)) continue;
      std::string_view rest = line.substr(key.size());
      rest = rest.substr(0, rest.find('='));
      printed.append(rest);
      printed.push_back('\n');
    }
    std::string_view v = text::trim(printed);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  };
  return {field("NAME="), field("VERSION_ID=")};
}

const std::pair<std::string, std::string>& os_release() {
  static const std::pair<std::string, std::string> value =
      parse_os_release(read_regular_file("/etc/os-release", kMiB).value_or(""));
  return value;
}

std::string active_username() {
  if (is_flatpak()) {
    auto user = user_by_uid(::geteuid());
    return user ? user->name : "unknown";
  }
  if (auto cached = active_user_cache()) return cached->second;
  return seat0_session_values({2}, true)[0];
}

void set_active_user_cache(std::optional<std::pair<std::string, std::string>> user) {
  std::lock_guard lock(cache_mutex());
  cache() = std::move(user);
}

std::optional<std::pair<std::string, std::string>> active_user_cache() {
  std::lock_guard lock(cache_mutex());
  return cache();
}

bool is_session_locked() {
  if (is_nologin_user()) return false;
  auto values = seat0_session_values({0}, true);
  if (values.empty()) {
    PLOG_DEBUG("Failed to check is locked, values vector is empty.");
    return false;
  }
  if (values[0].empty()) {
    PLOG_DEBUG("Failed to check is locked, session is empty.");
    return false;
  }
  auto out = run_loginctl(std::vector<std::string>{"show-session", values[0], "--property=LockedHint"});
  if (!out) return false;
  return output_text(*out).find("LockedHint=yes") != std::string::npos;
}

bool is_login_screen_wayland() {
  auto listed = run_loginctl();
  if (!listed) return false;
  auto pick = seat0_pick(output_text(*listed), {2}, false);
  return pick && is_greeter_name(pick->values[0]) && pick->display_server == "wayland";
}

}  // namespace platform::linux

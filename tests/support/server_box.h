#pragma once

// The built executable as a `--server` in a box of its own: a private HOME and,
// through a mount namespace, a private /tmp (its IPC sockets live in /tmp
// whatever HOME is). Needs root; the tests skip otherwise.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "held_port.h"
#include "xvfb.h"

extern char** environ;

namespace test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr uid_t kNobody = 65534;

// An ordinary user with a login shell: the server offers file transfer to no
// other, and starts its connection manager for no user without a shell.
inline std::optional<uid_t> login_user() {
  std::optional<uid_t> found;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string_view shell = pw->pw_shell ? pw->pw_shell : "";
    if (pw->pw_uid != 0 && shell.ends_with("sh") && !found) found = pw->pw_uid;
  }
  ::endpwent();
  return found;
}

// A process started with posix_spawn; its standard output is read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  // `in`: the standard input of the process, when not -1.
  static Child spawn(std::vector<std::string> args, const std::vector<std::string>& env, int in = -1) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.out = ::fdopen(fds[0], "r");
    return c;
  }
  std::optional<std::string> line() {
    char buf[4096];
    if (!out || !std::fgets(buf, sizeof(buf), out)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The exit status, -1 when it did not end by itself within the limit (then killed).
  int wait(std::chrono::milliseconds limit = 10s) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    int status = -1;
    if (r == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
    if (out) std::fclose(out);
    out = nullptr;
    return status;
  }
};

// Sends each request to a server's main channel with the independent client; its
// reply lines.
inline std::vector<std::string> main_channel(const fs::path& socket, std::vector<std::string> requests) {
  std::vector<std::string> args = {PT_PYTHON3, std::string(PT_FIXTURES) + "/ipc_main_client.py", socket.string()};
  args.insert(args.end(), requests.begin(), requests.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Child c = Child::spawn(args, env);
  std::vector<std::string> lines;
  while (auto l = c.line()) lines.push_back(*l);
  c.wait();
  return lines;
}

inline std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") || v.starts_with("DISPLAY=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.emplace_back("HOME=/tmp/home");
  return env;
}

// `library` preloaded into the programs run with `env`. A sanitizer runtime then no
// longer comes first, which it would refuse.
inline void preload_into(std::vector<std::string>& env, const std::string& library) {
  bool asan = false;
  for (auto& e : env) {
    if (e.starts_with("ASAN_OPTIONS=")) {
      e += ":verify_asan_link_order=0";
      asan = true;
    }
  }
  if (!asan) env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env.push_back("LD_PRELOAD=" + library);
}

// The commands that keep a checkout and a build tree under /tmp (CI may clone
// there) visible beneath a private /tmp at `priv`, run before `priv` goes over
// /tmp: each top-level /tmp entry holding one is bound at its own name in `priv`.
inline std::string keep_trees_in_private_tmp(const fs::path& priv) {
  std::vector<std::string> kept;
  std::string commands;
  for (const fs::path& tree : {fs::path(PT_PELLAM_EXE).parent_path(), fs::path(PT_FIXTURES)}) {
    const std::string path = tree.lexically_normal().string();
    if (!path.starts_with("/tmp/")) continue;
    const std::string entry = path.substr(5, path.find('/', 5) - 5);
    if (entry.empty() || std::ranges::find(kept, entry) != kept.end()) continue;
    kept.push_back(entry);
    fs::create_directories(priv / entry);
    commands += "mount --bind '/tmp/" + entry + "' '" + (priv / entry).string() + "' || exit 1; ";
  }
  return commands;
}

// One `--server` process with its own HOME and /tmp.
class ServerBox {
 public:
  explicit ServerBox(uid_t uid = 0) : uid_(uid) {
    char tmpl[] = "/tmp/pt-server-XXXXXX";
    priv_ = ::mkdtemp(tmpl);
    fs::permissions(priv_, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(priv_ / "home/.config/pellamtarnovel");
    if (uid_ != 0) chown_tree(priv_ / "home");
  }
  // A second server beside `first`: the same HOME and /tmp.
  struct Beside {};
  ServerBox(Beside, const ServerBox& first) : uid_(first.uid_), priv_(first.priv_), owner_(false) {}
  ~ServerBox() {
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGKILL);
      server_.wait(2s);
    }
    if (stdin_ >= 0) ::close(stdin_);
    std::error_code ec;
    if (owner_) fs::remove_all(priv_, ec);
    if (!installed_.empty()) fs::remove_all(installed_.parent_path(), ec);
  }

  // `users_servers`: the server options are the user's own choice, as the server
  // screen and `--config` mark them; without it they are what a fresh install holds.
  void set_options(const std::map<std::string, std::string>& options, bool users_servers = true) {
    std::ofstream f(priv_ / "home/.config/pellamtarnovel/PellamTarnovel2.toml");
    f << "rendezvous_server = \"\"\nnat_type = 0\nserial = 0\n\n[options]\n";
    if (users_servers) f << "pellam-server-source = \"user\"\n";
    for (const auto& [k, v] : options) f << '"' << k << "\" = \"" << v << "\"\n";
    f.close();
    if (uid_ != 0) chown_tree(priv_ / "home");
  }

  // The device's identity written before the start, so the server signs with a
  // known key: its public half, in hex.
  std::string seed_device(const std::string& id) {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    auto list = [](const uint8_t* b, size_t n) {
      std::string out = "[";
      for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(b[i]);
      return out + "]";
    };
    std::ofstream f(config_file());
    f << "id = \"" << id << "\"\nkey_pair = [" << list(sk, sizeof sk) << ", " << list(pk, sizeof pk) << "]\n";
    f.close();
    sodium_memzero(sk, sizeof sk);
    if (uid_ != 0) chown_tree(priv_ / "home");
    std::string hex;
    for (uint8_t b : pk) hex += fmt_hex(b);
    return hex;
  }
  fs::path config_file() const { return priv_ / "home/.config/pellamtarnovel/PellamTarnovel.toml"; }

  // Extra environment of the server ("NAME=value"); by default it sees the test
  // binary's own X server and runs the headless connection manager without a tray
  // (TARNOVEL_HEADLESS_CM named here chooses otherwise).
  void set_env(std::vector<std::string> env) { extra_env_ = std::move(env); }
  void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }

  // Another X server than the test binary's shared one (":N").
  void set_display(std::string display) { display_ = std::move(display); }

  // Another user than the server's holds the seat0 session: a root server then
  // starts the desktop's programs as that user. Before the start.
  void set_desktop_user(uid_t uid) { desktop_uid_ = uid; }

#ifdef PT_PELLAM_TEST_EXE
  // The test build of the executable, which honours the test knobs of its
  // environment (the release build ignores them). Before the start.
  void use_test_build() { exe_ = PT_PELLAM_TEST_EXE; }
#endif

  // A library preloaded into the server (and the tools that start it).
  void set_preload(std::string library) { preload_ = std::move(library); }

  // `file` appears in place of `target` inside the box only (a bind mount), e.g. a
  // stand-in for a system tool. Paths without quotes.
  void bind_over(const fs::path& file, const fs::path& target) { binds_.emplace_back(file, target); }

  // The server's standard input stays open while the box lives (its children, such
  // as a headless connection manager, end at its end), instead of the test's own.
  void hold_stdin() { hold_stdin_ = true; }

  // A line on the held standard input, read by the server's children (a headless
  // connection manager takes its commands there).
  bool write_stdin(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line that the server or its children write on standard output; none
  // when none came within the limit.
  std::optional<std::string> stdout_line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!server_.out || left.count() <= 0) return std::nullopt;
      pollfd p{::fileno(server_.out), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      out_buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The server runs inside this network namespace (a name under /var/run/netns).
  void set_netns(std::string name) { netns_ = std::move(name); }

  // Another role of the executable than "--server" (e.g. "--service").
  void set_role(std::string role) { role_ = std::move(role); }
  // A pid namespace of its own, with its own /proc; the box's first process is its
  // init, and the whole namespace ends with the box.
  void own_pid_namespace() { own_pids_ = true; }
  // Shell commands run inside the box, with the private /tmp in place, before the
  // program starts; a failure stops the start.
  void set_prelude(std::string commands) { prelude_ = std::move(commands); }

  // A one-shot command of an installed copy of the executable (the administrative
  // commands want one under /usr), with the box's HOME and /tmp, so that it can
  // reach no server but the box's own. Its exit status and standard output.
  // Several may run at once.
  std::pair<int, std::string> run_installed(const std::vector<std::string>& command) {
    const fs::path exe = installed_copy();
    // The box's user holds the seat0 session, so that a root command reaches the
    // box's server, or none, and never another test's. The trees stay visible, as
    // for the server: the sanitizers read their suppressions from them.
    const std::string script =
        seat0_session() + keep_trees_in_private_tmp(priv_) + "mount --rbind \"$0\" /tmp && exec \"$@\"";
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                     "/bin/sh",          "-c",      script,          priv_.string(),
                                     exe.string()};
    args.insert(args.end(), command.begin(), command.end());
    Child c = Child::spawn(args, base_env());
    std::string out;
    while (auto l = c.line()) out += *l + "\n";
    const int status = c.wait(30s);
    if (uid_ != 0) chown_tree(priv_ / "home");
    return {status, out};
  }

  void start() {
    // Inside the namespace: the private directory over /tmp, then the server (as the user).
    // The X server's socket directory stays visible, also from another network
    // namespace, where the abstract socket is not.
    std::string script =
        keep_trees_in_private_tmp(priv_) +
        "if [ -d /tmp/.X11-unix ]; then mkdir -p \"$0/.X11-unix\" && mount --bind /tmp/.X11-unix \"$0/.X11-unix\"; fi; "
        "mount --rbind \"$0\" /tmp && " +
        (prelude_.empty() ? std::string() : "{ " + prelude_ + "\n} && ") + "exec \"$@\"";
    for (const auto& [file, target] : binds_)
      script = "mount --bind '" + file.string() + "' '" + target.string() + "' || exit 1; " + script;
    // First, so that a test's own stand-in replaces it.
    script = seat0_session() + script;
    std::vector<std::string> args;
    if (!netns_.empty()) args = {"/usr/bin/nsenter", "--net=/var/run/netns/" + netns_};
    for (const std::string a : {"/usr/bin/unshare", "--mount", "--propagation", "private"}) args.push_back(a);
    if (own_pids_) {
      for (const std::string a : {"--pid", "--fork", "--kill-child", "--mount-proc"}) args.push_back(a);
    }
    for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), script, priv_.string()}) {
      args.push_back(a);
    }
    if (uid_ != 0) {
      for (const char* a : {"/usr/bin/setpriv", "--clear-groups"}) args.emplace_back(a);
      args.push_back("--reuid=" + std::to_string(uid_));
      args.push_back("--regid=" + std::to_string(uid_));
    }
    args.emplace_back(exe_);
    args.emplace_back(role_);
    started_ = std::chrono::steady_clock::now();
    auto env = base_env();
    env.push_back("DISPLAY=" + (display_.empty() ? test_support::shared_xvfb().display() : display_));
    // No tray child unless the test chooses: it would serve the box's "_cm" in place
    // of the manager the server starts, and a root server's restart of the tray
    // ends the trays of the boxes beside. The headless manager then lives on the
    // held standard input.
    const bool cm_chosen =
        std::ranges::any_of(extra_env_, [](const std::string& e) { return e.starts_with("TARNOVEL_HEADLESS_CM="); });
    if (!cm_chosen) env.emplace_back("TARNOVEL_HEADLESS_CM=1");
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    if (!preload_.empty()) preload_into(env, preload_);
    int in[2] = {-1, -1};
    if (hold_stdin_ || !cm_chosen) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    server_ = Child::spawn(args, env, in[0]);
    if (in[0] >= 0) ::close(in[0]);
    stdin_ = in[1];
    // The manager's event lines wait there for the tests that never read them.
    if (server_.out) (void)::fcntl(::fileno(server_.out), F_SETPIPE_SZ, 1 << 20);
  }

  fs::path ipc_dir() const { return priv_ / ("PellamTarnovel-" + std::to_string(uid_)); }
  fs::path main_socket() const { return ipc_dir() / "ipc"; }
  fs::path service_socket() const { return priv_ / "PellamTarnovel-service/ipc_service"; }
  fs::path log_file() const { return log_file_of(role_.substr(2)); }
  // The log of a role ("server", "service", "cm") run with the box's HOME, or with
  // `home` (inside the box) when given.
  fs::path log_file_of(const std::string& role, const std::string& home = "/tmp/home") const {
    return priv_ / fs::path(home).lexically_relative("/tmp") /
           (".local/share/logs/PellamTarnovel/" + role + "/" + fs::path(exe_).filename().string() + "_rCURRENT.log");
  }
  pid_t pid() const { return server_.pid; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Every log of the box's HOME: the server's and those of the commands run in it.
  std::string all_logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(priv_ / "home/.local/share/logs", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      text += "\n==== " + e.path().string() + "\n" + ss.str();
    }
    return text;
  }

  std::string log_text() const {
    std::ifstream f(log_file());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The first log line holding `text`, once it is written.
  std::optional<std::string> wait_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::istringstream lines(log_text());
      for (std::string l; std::getline(lines, l);) {
        if (l.find(text) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until `text` appears in at least `count` log lines; the number seen.
  size_t wait_log_count(const std::string& text, size_t count, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::istringstream lines(log_text());
      size_t seen = 0;
      for (std::string l; std::getline(lines, l);) seen += l.find(text) != std::string::npos;
      if (seen >= count || std::chrono::steady_clock::now() > deadline) return seen;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool wait_path(const fs::path& p, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  int interrupt() {
    ::kill(server_.pid, SIGINT);
    return server_.wait();
  }
  int wait_exit() { return server_.wait(); }

  const fs::path& priv() const { return priv_; }

 private:
  // The box's user holds the seat0 session (its "/tmp/seat0" for the stand-in
  // loginctl): a root process of the box finds that user as the desktop's, as it
  // would on the user's machine. The commands that put it in place.
  std::string seat0_session() const {
    const uid_t desktop = desktop_uid_.value_or(uid_);
    const passwd* pw = ::getpwuid(desktop);
    if (!pw || !fs::exists("/usr/bin/loginctl")) return {};
    if (!fs::exists(priv_ / "seat0")) std::ofstream(priv_ / "seat0") << "c1 " << desktop << " " << pw->pw_name << "\n";
    return "mount --bind '" PT_FIXTURES "/fake_loginctl' /usr/bin/loginctl || exit 1; ";
  }
  static std::string fmt_hex(uint8_t b) {
    static const char* digits = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
  }
  // A home the box's user cannot own would fail its test later, for another reason.
  void chown_tree(const fs::path& root) {
    auto give = [this](const fs::path& p) {
      if (::chown(p.c_str(), uid_, uid_) != 0) ADD_FAILURE() << "chown " << p << ": " << std::strerror(errno);
    };
    give(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) give(e.path());
  }

  // The box's installed copy of the executable (the administrative commands want
  // one under /usr), made at its first use.
  fs::path installed_copy() {
    std::lock_guard lock(installed_mu_);
    if (installed_.empty()) {
      char tmpl[] = "/usr/local/lib/pt-box-XXXXXX";
      fs::create_directories("/usr/local/lib");
      const fs::path dir = ::mkdtemp(tmpl);
      fs::copy_file(PT_PELLAM_EXE, dir / "pellamtarnovel");
      installed_ = dir / "pellamtarnovel";
    }
    return installed_;
  }

  std::mutex installed_mu_;
  fs::path installed_;
  uid_t uid_;
  std::optional<uid_t> desktop_uid_;
  fs::path priv_;
  bool owner_ = true;
  std::string netns_;
  std::string role_ = "--server";
  std::string exe_ = PT_PELLAM_EXE;
  bool own_pids_ = false;
  std::string prelude_;
  std::string display_;
  std::vector<std::string> extra_env_;
  std::string preload_;
  std::vector<std::pair<fs::path, fs::path>> binds_;
  bool hold_stdin_ = false;
  int stdin_ = -1;
  std::string out_buf_;
  Child server_;
  std::chrono::steady_clock::time_point started_;
};

// "[2026-12-19 17:13:21.767136 +00:00] ..." as seconds of the day.
inline double log_seconds(const std::string& line) {
  std::smatch m;
  static const std::regex re(R"(^\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+))");
  if (!std::regex_search(line, m, re)) return -1;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

inline double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace test

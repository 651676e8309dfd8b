#pragma once
// The built program as the headless viewer, in a private HOME and /tmp of its own
// (a mount namespace: needs root), optionally inside a network namespace.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rendezvous_test_server.h"
#include "server_box.h"

namespace test {

// The password line and JSON commands
// on its standard input, one JSON event per line on its standard output.
class Viewer {
 public:
  using Json = nlohmann::json;
  struct Setup {
    std::string netns;                          // a name under /var/run/netns; empty: this one
    std::map<std::string, std::string> options;        // options of the viewer's HOME
    std::map<std::string, std::string> local_options;  // its local (per-machine) options
    // The HOME and /tmp of a `ServerBox` to share (the device's own server), instead of
    // fresh ones; its options stay as the box wrote them.
    std::filesystem::path share;
    // More environment ("NAME=value"): DISPLAY, PULSE_SERVER and the like.
    std::vector<std::string> env;
    bool files = false;  // a file-transfer session instead of the remote screen
    // The viewer window, as a person starts it, instead of the headless viewer; its
    // DISPLAY comes with `env`.
    bool window = false;
    // A port forward instead ("--port-forward TARGET ..."): the arguments after the
    // target, such as the local port, the remote host and the remote port.
    std::optional<std::vector<std::string>> port_forward;
    // The viewer's own device id, so that what the peer derives from it is known.
    std::string device_id;
    // A spare viewer window ("--pellam-spare"): nothing is written until `order`,
    // and it logs as the connect viewer it becomes.
    bool spare = false;
  };
  Viewer(const std::string& target, const std::string& password_line) : Viewer(target, password_line, Setup{}) {}
  Viewer(const std::string& target, const std::string& password_line, const Setup& setup) {
    ::signal(SIGPIPE, SIG_IGN);
    if (setup.share.empty()) {
      char tmpl[] = "/tmp/pt-viewer-XXXXXX";
      priv_ = ::mkdtemp(tmpl);
      owner_ = true;
    } else {
      priv_ = setup.share;
    }
    std::filesystem::create_directories(priv_ / "home/.config/pellamtarnovel");
    if (!setup.options.empty()) {
      std::ofstream f(priv_ / "home/.config/pellamtarnovel/PellamTarnovel2.toml");
      // Without a "user" source the program clears the server options at start.
      f << "[options]\n\"pellam-server-source\" = \"user\"\n";
      for (const auto& [k, v] : setup.options) f << '"' << k << "\" = \"" << v << "\"\n";
    }
    if (!setup.device_id.empty()) {
      std::ofstream(priv_ / "home/.config/pellamtarnovel/PellamTarnovel.toml")
          << "id = \"" << setup.device_id << "\"\n";
    }
    if (!setup.local_options.empty()) {
      std::ofstream f(priv_ / "home/.config/pellamtarnovel/PellamTarnovel_local.toml");
      f << "[options]\n";
      for (const auto& [k, v] : setup.local_options) f << '"' << k << "\" = \"" << v << "\"\n";
    }
    // The X server's socket directory stays visible, also from another network
    // namespace, where the abstract socket is not.
    const std::string script =
        keep_trees_in_private_tmp(priv_) +
        "if [ -d /tmp/.X11-unix ]; then mkdir -p \"$0/.X11-unix\" && mount --bind /tmp/.X11-unix \"$0/.X11-unix\"; fi; "
        "mount --rbind \"$0\" /tmp && exec \"$@\"";
    std::vector<std::string> args;
    if (!setup.netns.empty()) args = {"/usr/bin/nsenter", "--net=/var/run/netns/" + setup.netns};
    for (const std::string a : {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c"}) {
      args.push_back(a);
    }
    role_ = setup.port_forward ? "port-forward" : "pellam-connect";
    for (const std::string& a : {script, priv_.string(), std::string(PT_PELLAM_EXE)}) args.push_back(a);
    if (setup.spare) {
      args.emplace_back("--pellam-spare");
    } else {
      args.push_back("--" + role_);
      args.push_back(target);
    }
    if (setup.port_forward) args.insert(args.end(), setup.port_forward->begin(), setup.port_forward->end());
    std::vector<std::string> env = test::base_env();
    env.emplace_back("HOME=/tmp/home");
    if (!setup.window) env.emplace_back(setup.files ? "TARNOVEL_HEADLESS_VIEWER=files" : "TARNOVEL_HEADLESS_VIEWER=1");
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (!setup.spare) write_line(password_line);
  }
  ~Viewer() {
    if (in_ >= 0) ::close(in_);
    (void)wait(std::chrono::seconds(5));
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    if (owner_) std::filesystem::remove_all(priv_, ec);
  }

  void send(const Json& command) { write_line(command.dump()); }
  // A spare's order: the target line, then the password line.
  void order(const std::string& target, const std::string& password_line) { write_line(target + "\n" + password_line); }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }

  // The first event that `match` accepts; null when none came in time. Every event
  // read on the way is kept in `seen()`.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t i = checked_; ; ++i) {
      while (i >= seen_.size()) {
        if (!read_line(deadline)) return nullptr;
      }
      checked_ = i + 1;
      if (match(seen_[i])) return seen_[i];
    }
  }
  Json wait_event(const std::string& ev, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const Json& e) { return e.value("ev", "") == ev; }, limit);
  }
  const std::vector<Json>& seen() const { return seen_; }
  // Drops the events read so far, for a long run of many tiles.
  void forget_seen() {
    seen_.clear();
    checked_ = 0;
  }
  pid_t pid() const { return pid_; }
  // The viewer's HOME as seen from here; inside it is /tmp/home.
  std::filesystem::path home() const { return priv_ / "home"; }
  // The viewer's log file so far.
  std::string log_text() const {
    std::ifstream f(priv_ / ("home/.local/share/logs/PellamTarnovel/" + role_ + "/pellamtarnovel_rCURRENT.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string seen_text() const { return Json(seen_).dump(); }

  // The exit status, -1 when it did not end in time (then killed).
  int wait(std::chrono::milliseconds limit) {
    if (pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    pid_t r = 0;
    // Reading on keeps the viewer from blocking on a full pipe.
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      if (!read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) continue;
    }
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      while (read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
      }
    } else {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
    }
    pid_ = -1;
    return status_;
  }

 private:
  bool read_line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        seen_.push_back(j.is_discarded() ? Json{{"not_json", line}} : j);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::filesystem::path priv_;
  std::string role_;
  bool owner_ = false;
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
  std::vector<Json> seen_;
  size_t checked_ = 0;
};

// The real `--server` on an X display, reached directly on a free port with a
// permanent password: the other end of the viewer tests.
struct DirectServer {
  RendezvousTestServer rv;
  ServerBox box;
  HeldTcpPort port;

  void start(const std::string& display, const std::string& password) {
    box.set_display(display);
    box.seed_device("123456789");
    box.set_options({{"custom-rendezvous-server", rv.host()},
                     {"key", rv.key()},
                     {"direct-server", "Y"},
                     {"direct-access-port", std::to_string(port.port())}});
    const auto [status, out] = box.run_installed({"--password", password});
    ASSERT_EQ(status, 0) << out;
    box.start();
    ASSERT_TRUE(box.wait_log("Direct server listening on")) << box.log_text();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port.port()); }
};

// Files for the file-transfer sessions.

// Random bytes, written fast: whole 64-bit words from one generator.
inline void write_random(const std::filesystem::path& p, size_t size, uint64_t seed) {
  std::filesystem::create_directories(p.parent_path());
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> buf(size_t{1} << 17);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  for (size_t left = size; left > 0;) {
    for (auto& w : buf) w = gen();
    const size_t n = std::min(left, buf.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

inline std::string ev_of(const nlohmann::json& e) { return e.is_object() ? e.value("ev", "") : "none"; }

// The end of file-transfer job `id`, done or failed.
inline bool is_job_end(const nlohmann::json& e, int id) {
  const std::string ev = e.value("ev", "");
  return (ev == "fs_done" || ev == "fs_error") && e.value("job", -1) == id;
}

// Readies a box of `user` (from `login_user()`) for file transfer, before its start:
// the server offers it only to the user of an active desktop session, which a
// stand-in session manager (written under `scratch`) reports, and uploads are
// written by the connection manager that the server starts, living as long as
// the server's standard input.
inline void ready_for_files(ServerBox& box, uid_t user, const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const passwd* pw = ::getpwuid(user);
  ASSERT_NE(pw, nullptr);
  const fs::path fake = scratch / "loginctl";
  write_text(fake, "#!/bin/sh\ncase \"$*\" in\n  '') echo 'c1 " + std::to_string(user) + " " + pw->pw_name +
                       " seat0 tty7' ;;\n  *State*) echo State=active ;;\n  *Type*) echo Type=x11 ;;\nesac\n");
  fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  box.bind_over(fake, "/usr/bin/loginctl");
  box.set_env({"TARNOVEL_HEADLESS_CM=1"});
  box.hold_stdin();
}

}  // namespace test

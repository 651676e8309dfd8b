#pragma once

// Outside servers for the network tests: child processes on 127.0.0.1 (Python
// fixtures, Debian's proxies) and a test CA made by the openssl command.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "held_port.h"

extern char** environ;

namespace test {

namespace fs = std::filesystem;

inline fs::path fixture_dir() { return PT_FIXTURES; }

inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process, ended (SIGTERM) when this goes away.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv[0] (an absolute path); with `read_port` its first stdout line is the port.
  bool start(const std::vector<std::string>& argv, bool read_port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    out_ = out[0];
    if (!read_port) return true;
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) return false;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      if (c == '\n') break;
      line.push_back(c);
    }
    port_ = static_cast<uint16_t>(std::stoi(line));
    return true;
  }

  // A program that misses its SIGTERM (tinyproxy can, when it comes early in its
  // start) is killed after 5 s, so that a test never hangs in its teardown.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  uint16_t port() const { return port_; }
  void set_port(uint16_t p) { port_ = p; }

  // Waits (at most 15 s) for a stdout line equal to `want`, skipping others.
  bool wait_line(const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string line;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line == want) return true;
      line.clear();
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

inline bool wait_for_port(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The hex of what the scripted server read, one entry per connection.
inline std::vector<std::string> recorded(const fs::path& p) {
  std::vector<std::string> lines;
  for (int i = 0;; ++i) {
    fs::path f = p.string() + "." + std::to_string(i);
    if (!fs::exists(f)) return lines;
    lines.push_back(read_file(f));
  }
}

// Waits until the scripted server has seen `n` connections.
inline bool wait_records(const fs::path& p, size_t n) {
  for (int i = 0; i < 200 && recorded(p).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return recorded(p).size() >= n;
}

inline void forget_records(const fs::path& p) {
  for (int i = 0; fs::remove(p.string() + "." + std::to_string(i)); ++i) {
  }
}

// A CA, a server certificate it signed (127.0.0.1 and localhost), and a
// self-signed one with the same names.
struct TlsTestCa {
  fs::path dir;
  bool ok = false;
  fs::path ca() const { return dir / "ca.pem"; }
  fs::path cert() const { return dir / "server.pem"; }
  fs::path key() const { return dir / "server.key"; }
  fs::path self_cert() const { return dir / "self.pem"; }
  fs::path self_key() const { return dir / "self.key"; }

  explicit TlsTestCa(const fs::path& where) : dir(where) {
    fs::create_directories(dir);
    const std::string o = "/usr/bin/openssl";
    const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    ok = run_command({o, "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", (dir / "ca.key").string(),
                      "-out", ca().string(), "-days", "2", "-subj", "/CN=Test CA"}) == 0 &&
         run_command({o, "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", key().string(), "-out",
                      (dir / "server.csr").string(), "-subj", "/CN=localhost"}) == 0 &&
         run_command({o, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca().string(), "-CAkey",
                      (dir / "ca.key").string(), "-CAcreateserial", "-out", cert().string(), "-days", "2", "-extfile",
                      (dir / "san.ext").string()}) == 0 &&
         run_command({o, "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", self_key().string(),
                      "-out", self_cert().string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                      "subjectAltName=IP:127.0.0.1,DNS:localhost"}) == 0;
  }
};

}  // namespace test

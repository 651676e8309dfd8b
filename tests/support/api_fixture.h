#pragma once

// The management-API fixture (tests/fixtures/api_server.py), a test CA made with
// the openssl command, and tinyproxy, each as a child process of the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "fixture_process.h"
#include "held_port.h"

extern char** environ;

namespace test {

namespace fs = std::filesystem;

inline pid_t spawn(const std::vector<std::string>& args, int* stdout_fd = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdout_fd) {
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd) {
    ::close(fds[1]);
    *stdout_fd = fds[0];
  }
  return pid;
}

inline int run_and_wait(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string b64decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// A test CA and a server certificate for 127.0.0.1 and localhost signed by it.
struct TestCa {
  fs::path ca_crt, server_crt, server_key;
  bool ok = false;

  explicit TestCa(const fs::path& dir) {
    const std::string ossl = "/usr/bin/openssl";
    ca_crt = dir / "ca.crt";
    server_crt = dir / "server.crt";
    server_key = dir / "server.key";
    auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    spit(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ok = run_and_wait({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", ca_key, "-out", ca_crt, "-subj", "/CN=Test API CA", "-days", "2", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) == 0 &&
         run_and_wait({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}) == 0 &&
         run_and_wait({ossl, "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out",
                       server_crt, "-days", "2", "-extfile", ext}) == 0;
  }
};

// One recorded request.
struct Seen {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int client_port = 0;

  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

class ApiServer {
 public:
  ApiServer(const fs::path& dir, const TestCa* ca = nullptr) : answers_(dir / "answers.json"), log_(dir / "requests.log") {
    spit(answers_, "{}");
    spit(log_, "");
    std::vector<std::string> options = {"--answers", answers_, "--log", log_};
    if (ca) options.insert(options.end(), {"--cert", ca->server_crt, "--key", ca->server_key});
    proc_ = std::make_unique<FixtureProcess>(FixtureProcess::python("api_server.py", options),
                                             std::vector<std::string>{}, true);
    const std::string line = proc_->line(std::chrono::seconds(10)).value_or("");
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~ApiServer() { proc_->kill_now(SIGTERM); }

  int port() const { return port_; }
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  // `delay_s`: the answer is held back that long.
  void answer(const std::string& path, int status, const std::string& body, double delay_s = 0) {
    auto all = nlohmann::json::parse(slurp(answers_));
    all[path] = {{"status", status}, {"body", body}, {"delay_s", delay_s}};
    spit(answers_, all.dump());
  }
  void answer_bytes(const std::string& path, int status, const std::string& bytes_b64) {
    auto all = nlohmann::json::parse(slurp(answers_));
    all[path] = {{"status", status}, {"body_b64", bytes_b64}};
    spit(answers_, all.dump());
  }

  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      Seen s{j["method"], j["path"], b64decode(j["body_b64"]), {}, j["client_port"]};
      for (const auto& h : j["headers"]) s.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  fs::path answers_, log_;
  std::unique_ptr<FixtureProcess> proc_;
  int port_ = 0;
};

inline bool wait_for_port(int port) {
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    ::usleep(50000);  // the proxy takes a moment to listen
  }
  return false;
}

}  // namespace test

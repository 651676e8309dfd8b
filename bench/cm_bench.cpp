// The connection manager as the session server meets it: a 1 GiB download through
// the "_cm" channel of a running headless `pellamtarnovel --cm` beside a plain
// socket-pair copy of the same bytes, Login to the page's "add" event, and the CPU
// time of the status worker while nothing happens.
//
// Runs as root: the process takes a private /tmp (a mount namespace), so the
// channel sockets of a real instance are never touched.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asio_test_support.h"
#include "base/fs/transfer_job.h"
#include "ipc/connection.h"
#include "ipc/server.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ipc::Data;
constexpr uint64_t kDownloadSize = 1ull << 30;

bool g_private_tmp = false;

// A private /tmp for the whole process and its children. A build tree under /tmp
// stays visible: its program's folder is bound back in at the same path.
bool private_tmp() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string exe_dir = fs::path(PT_PELLAM_EXE).parent_path().string();
  int keep = -1;
  if (exe_dir.starts_with("/tmp/")) {
    keep = ::open(exe_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (keep < 0) return false;
  }
  bool ok = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  if (ok && keep >= 0) {
    std::error_code ec;
    fs::create_directories(exe_dir, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(keep);
    ok = !ec && ::mount(from.c_str(), exe_dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  if (keep >= 0) ::close(keep);
  return ok;
}

// A headless "--cm" whose page events are read off its standard output.
class Cm {
 public:
  Cm() {
    home_ = "/tmp/pt-bench-cm-home";
    fs::create_directories(home_ + "/.config/pellamtarnovel");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("TARNOVEL_")) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home_);
    env.push_back("TARNOVEL_HEADLESS_CM=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = PT_PELLAM_EXE, arg = "--cm";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    // Sessions can connect once the channel's socket is there.
    const fs::path socket = "/tmp/PellamTarnovel-" + std::to_string(::geteuid()) + "/ipc_cm";
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(socket) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Cm() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  // The next output line holding `needle`, within 10 s.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (!lines_.empty()) {
        const bool hit = lines_.front().find(needle) != std::string::npos;
        lines_.pop_front();
        if (hit) return true;
      }
      if (eof_ || cv_.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
  }

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::string home_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

Cm& cm() {
  static Cm c;
  return c;
}

const std::string& big_file() {
  static const std::string path = [] {
    std::string p = "/tmp/pt-bench-cm-home/big.bin";
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary);
    std::vector<uint64_t> chunk(1 << 17);
    std::mt19937_64 rng(11);
    for (uint64_t done = 0; done < kDownloadSize; done += chunk.size() * 8) {
      for (auto& v : chunk) v = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
    return p;
  }();
  return path;
}

using test::run;

Data login(int32_t id) {
  ipc::Login l;
  l.id = id;
  l.peer_id = "bench" + std::to_string(id);
  l.name = "bench";
  return Data{l};
}

// The server's side of one download; the bytes received, 0 on failure.
asio::awaitable<uint64_t> download(int32_t id) {
  auto conn = co_await ipc::connect(3000, "_cm");
  if (!conn) co_return 0;
  // Named values only: g++ 12 destroys temporaries of a co_await expression twice.
  const Data hello = login(id);
  if (!co_await conn->send(hello)) co_return 0;
  const Data read{Data::FS{ipc::FS{ipc::FS::ReadFile{big_file(), id, 0, false, id, true}}}};
  if (!co_await conn->send(read)) co_return 0;
  uint64_t got = 0;
  for (;;) {
    auto next = co_await conn->next();
    if (!next) co_return 0;
    if (!*next) continue;
    Data& d = **next;
    if (auto* r = std::get_if<Data::ReadJobInitResult>(&d.value)) {
      if (!std::holds_alternative<ipc::Bytes>(r->result.value)) co_return 0;
    } else if (auto* g = std::get_if<Data::FileDigestFromCM>(&d.value)) {
      const Data confirm{Data::FS{ipc::FS{ipc::FS::SendConfirmForRead{id, g->file_num, false, 0, id}}}};
      (void)co_await conn->send(confirm);
    } else if (std::holds_alternative<Data::FileBlockFromCM>(d.value)) {
      auto raw = co_await conn->next_raw();
      if (!raw) co_return 0;
      got += raw->size();
    } else if (std::holds_alternative<Data::FileReadDone>(d.value)) {
      break;
    } else if (std::holds_alternative<Data::FileReadError>(d.value)) {
      co_return 0;
    }
  }
  const Data close{Data::Close{}};
  (void)co_await conn->send(close);
  co_return got;
}

// The same bytes read in blocks and written through a socket pair to a reader thread.
double socket_pair_seconds() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  const auto start = Clock::now();
  std::thread reader([fd = sv[1]] {
    std::vector<char> buf(base::fs::kBlockSize);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  const int in = ::open(big_file().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(base::fs::kBlockSize);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) {
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(sv[0], buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) std::abort();
      off += w;
    }
  }
  ::close(in);
  ::close(sv[0]);
  reader.join();
  ::close(sv[1]);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CmDownload(benchmark::State& state) {
  if (!g_private_tmp) return state.SkipWithError("needs root for a private /tmp");
  (void)big_file();
  (void)cm();
  int32_t id = 100;
  double cm_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run(download(++id)) != kDownloadSize) return state.SkipWithError("the download failed");
    cm_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double per_run = cm_seconds / static_cast<double>(state.iterations());
  const double pair = socket_pair_seconds();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
  state.counters["cm_s"] = per_run;
  state.counters["socketpair_s"] = pair;
  state.counters["cm_over_socketpair"] = per_run / pair;
}
BENCHMARK(BM_CmDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SocketPairCopy(benchmark::State& state) {
  (void)big_file();
  for (auto _ : state) benchmark::DoNotOptimize(socket_pair_seconds());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_SocketPairCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Login to the page's "add" event, one new session at a time.
void BM_LoginToAdd(benchmark::State& state) {
  if (!g_private_tmp) return state.SkipWithError("needs root for a private /tmp");
  auto& c = cm();
  std::vector<double> ms;
  int32_t id = 1000;
  for (auto _ : state) {
    const int32_t this_id = ++id;
    const auto start = Clock::now();
    bool ok = run([](int32_t i, Cm& m) -> asio::awaitable<bool> {
      auto conn = co_await ipc::connect(3000, "_cm");
      const Data hello = login(i), close{Data::Close{}};
      if (!conn || !co_await conn->send(hello)) co_return false;
      const bool added = m.wait_for("\"ev\":\"add\"");
      (void)co_await conn->send(close);
      co_return added;
    }(this_id, c));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) return state.SkipWithError("no add event");
    if (!c.wait_for("\"ev\":\"remove\"")) return state.SkipWithError("no remove event");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_LoginToAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The status worker asking a real main-channel server once a second; the CPU time
// of its thread over a few seconds, as a share of one core.
void BM_StatusWorkerIdle(benchmark::State& state) {
  if (!g_private_tmp) return state.SkipWithError("needs root for a private /tmp");
  // One stored option: "options_cached" reaching 1 shows the worker's asks were answered.
  (void)wyq_common::config::Config::set_option("bench-marker", "1");
  static std::thread server([] { (void)ipc::run_listener_blocking(""); });
  static std::thread worker(ui_interface::start_service_state_sync);
  clockid_t clock;
  if (pthread_getcpuclockid(worker.native_handle(), &clock) != 0) return state.SkipWithError("no thread clock");
  auto cpu = [&] {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  std::this_thread::sleep_for(std::chrono::seconds(2));  // connected and settled
  double used = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpu();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    used += cpu() - c0;
    wall += std::chrono::duration<double>(Clock::now() - w0).count();
  }
  state.counters["worker_core_percent"] = 100.0 * used / wall;
  state.counters["service_status"] = ui_interface::get_connect_status();
  state.counters["options_cached"] = static_cast<double>(ui_interface::option_cache().get().size());
  state.counters["server_socket"] = fs::exists("/tmp/PellamTarnovel-" + std::to_string(::geteuid()) + "/ipc");
}
BENCHMARK(BM_StatusWorkerIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The program's own name: it names the channel sockets.
  wyq_common::config::set_app_name(std::string(ipc::kProductAppName));
  g_private_tmp = private_tmp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The worker and the listener threads run for ever.
  std::fflush(stdout);
  std::_Exit(0);
}

// Remote terminal sessions through the service loop beside a bare pty:
// - a keystroke until its echo is queued for the peer as `TerminalData`, beside a
//   write to a pty master and the read of its echo;
// - bulk output of a shell until it is queued, whole, beside a bare read loop on the
//   master of a shell doing the same;
// - the resident memory the server spends per open terminal, beside a bare pty
//   with two threads.

#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/terminal/terminal_service.h"
#include "wyq_common/compress/compress.h"

namespace {

namespace fs = std::filesystem;
namespace ts = server::terminal_service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

message::TerminalAction open_action(int32_t id) {
  message::TerminalAction a;
  a.mut_open().terminal_id = id;
  a.mut_open().rows = 24;
  a.mut_open().cols = 80;
  return a;
}

message::TerminalAction data_action(int32_t id, std::string_view text) {
  message::TerminalAction a;
  a.mut_data().terminal_id = id;
  a.mut_data().data = base::wire::Bytes(text);
  return a;
}

// One service with a subscribed queue and its loop thread.
struct Served {
  explicit Served(const std::string& id) : id(id) {
    (void)ts::attach_service(id, false);
    service = ts::new_terminal_service(id);
    service->subscribe(server::ConnSubscriber{1, main.sender(), std::nullopt});
  }
  ~Served() {
    service->unsubscribe(1);
    service.reset();
    ts::remove_service(id);
  }
  // The output bytes of the next queued message, decompressed; empty on a timeout.
  std::string next(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto item = main.try_pop();
      if (!item) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      const auto& r = item->message->terminal_response();
      if (!r.has_data()) continue;
      std::span<const uint8_t> raw(r.data().data.data(), r.data().data.size());
      if (!r.data().compressed) return std::string(raw.begin(), raw.end());
      auto plain = wyq_common::compress::decompress(raw, 64u << 20);
      return plain ? std::string(plain->begin(), plain->end()) : std::string();
    }
    return {};
  }
  // Output until `marker` shows (kept in `seen`).
  bool until(const std::string& marker, std::string& seen, Clock::duration limit = 60s) {
    const auto deadline = Clock::now() + limit;
    // Only the new end is searched: the text grows to tens of megabytes.
    size_t from = 0;
    while (seen.find(marker, from) == std::string::npos && Clock::now() < deadline) {
      from = seen.size() > marker.size() ? seen.size() - marker.size() : 0;
      seen += next(deadline - Clock::now());
    }
    return seen.find(marker, from) != std::string::npos;
  }
  std::string id;
  server::QueueReceiver main;
  std::unique_ptr<server::Service> service;
};

void BM_KeystrokeEchoQueued(benchmark::State& state) {
  Served s("bench_keys");
  (void)ts::handle_action(s.id, open_action(1));
  // The pty itself echoes, as it does for a shell that reads a line.
  (void)ts::handle_action(s.id, data_action(1, "exec cat >/dev/null\n"));
  std::string seen;
  std::this_thread::sleep_for(300ms);
  while (!s.next(200ms).empty()) {
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)ts::handle_action(s.id, data_action(1, "k\n"));
    std::string got;
    while (got.find('k') == std::string::npos) {
      std::string piece = s.next();
      if (piece.empty()) break;
      got += piece;
    }
    const double t = ms(Clock::now() - t0);
    samples.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_KeystrokeEchoQueued)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_BarePtyEcho(benchmark::State& state) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty");
    return;
  }
  std::vector<double> samples;
  char buf[64];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::write(master, "k\n", 2) != 2) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    const double t = ms(Clock::now() - t0);
    if (n <= 0) break;
    tcflush(slave, TCIFLUSH);
    samples.push_back(t);
    state.SetIterationTime(t / 1000);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  ::close(master);
  ::close(slave);
}
BENCHMARK(BM_BarePtyEcho)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// Bulk rates in MB/s of the last runs, for the verdict line at the end.
double g_bulk_mbps = 0, g_bare_bulk_mbps = 0;

// Text of realistic make-up: numbered lines.
const fs::path& bulk_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("pt_terminal_bench_" + std::to_string(::getpid()));
    std::ofstream f(p);
    for (int i = 1; i <= 8'000'000; ++i) f << i << '\n';
    return p;
  }();
  return path;
}

void BM_BulkOutputQueued(benchmark::State& state) {
  const fs::path& file = bulk_file();
  const auto size = fs::file_size(file);
  int64_t lost = 0;
  int32_t id = 0;
  double seconds = 0;
  for (auto _ : state) {
    Served s("bench_bulk");
    ++id;
    (void)ts::handle_action(s.id, open_action(id));
    (void)ts::handle_action(s.id, data_action(id, "stty raw -echo\n"));
    std::this_thread::sleep_for(300ms);
    while (!s.next(200ms).empty()) {
    }
    std::string seen;
    const auto t0 = Clock::now();
    (void)ts::handle_action(s.id, data_action(id, "printf '\\123TART'; cat " + file.string() + "; printf '\\105ND'\n"));
    const bool done = s.until("END", seen, 120s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    seconds += secs;
    const size_t start = seen.find("START");
    const size_t end = seen.rfind("END");
    const auto got = done && start != std::string::npos ? end - start - 5 : 0;
    lost += static_cast<int64_t>(size) - static_cast<int64_t>(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["lost_bytes"] = static_cast<double>(lost);
  if (seconds > 0) g_bulk_mbps = static_cast<double>(state.iterations() * size) / seconds / 1e6;
}
BENCHMARK(BM_BulkOutputQueued)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BarePtyReadLoop(benchmark::State& state) {
  const fs::path& file = bulk_file();
  const auto size = fs::file_size(file);
  int64_t lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    int master = -1;
    const auto t0 = Clock::now();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      const std::string cmd = "stty raw -echo; cat " + file.string();
      execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      _exit(127);
    }
    std::vector<char> buf(4096);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    seconds += secs;
    lost += static_cast<int64_t>(size) - static_cast<int64_t>(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["lost_bytes"] = static_cast<double>(lost);
  if (seconds > 0) g_bare_bulk_mbps = static_cast<double>(state.iterations() * size) / seconds / 1e6;
}
BENCHMARK(BM_BarePtyReadLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr int kTerminals = 16;

// Each terminal fills its history (1 MiB kept) before the count.
void BM_RssPerTerminal(benchmark::State& state) {
  for (auto _ : state) {
    Served s("bench_rss");
    malloc_trim(0);  // the earlier benchmarks' slack out of the baseline
    const long before = rss_kb();
    std::string seen;
    for (int32_t id = 1; id <= kTerminals; ++id) {
      (void)ts::handle_action(s.id, open_action(id));
      (void)ts::handle_action(s.id, data_action(id, "seq 1 400000 | tail -c 2000000; echo D\\ONE\n"));
    }
    for (int i = 0; i < kTerminals; ++i) {
      if (!s.until("DONE", seen, 60s)) break;
      seen.erase(0, seen.find("DONE") + 4);
    }
    std::this_thread::sleep_for(200ms);
    // Untrimmed, the figure also holds what the allocator keeps of the 32 MB burst
    // that went through the queue; trimmed, what the terminals themselves hold.
    state.counters["rss_kib_per_terminal_untrimmed"] = static_cast<double>(rss_kb() - before) / kTerminals;
    malloc_trim(0);
    state.counters["rss_kib_per_terminal"] = static_cast<double>(rss_kb() - before) / kTerminals;
  }
}
BENCHMARK(BM_RssPerTerminal)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BarePtyWithTwoThreadsRss(benchmark::State& state) {
  for (auto _ : state) {
    const long before = rss_kb();
    std::vector<int> fds;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTerminals; ++i) {
      int master = -1, slave = -1;
      if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) break;
      fds.push_back(master);
      fds.push_back(slave);
      threads.emplace_back([master] {
        char b[4096];
        while (::read(master, b, sizeof b) > 0) {
        }
      });
      threads.emplace_back([] { std::this_thread::sleep_for(300ms); });
    }
    std::this_thread::sleep_for(200ms);
    state.counters["rss_kib_per_terminal"] = static_cast<double>(rss_kb() - before) / kTerminals;
    // Slaves first: the hang-up ends the blocked reads.
    for (auto it = fds.rbegin(); it != fds.rend(); ++it) ::close(*it);
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_BarePtyWithTwoThreadsRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("SHELL", "/bin/sh", 1);  // the same shell as the bare loops
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bulk_mbps > 0 && g_bare_bulk_mbps > 0) {
    std::fprintf(stderr,
                 "bench_terminal: bulk output %.1f MB/s beside the bare pty loop's %.1f MB/s (%.2f) "
                 "(goal >= 50 MB/s: %s)\n",
                 g_bulk_mbps, g_bare_bulk_mbps, g_bulk_mbps / g_bare_bulk_mbps, g_bulk_mbps >= 50 ? "met" : "MISSED");
  }
  std::error_code ec;
  fs::remove(bulk_file(), ec);
  return 0;
}

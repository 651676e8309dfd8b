// The management-API traffic: a sync tick beside an empty tick of the same loop
// (process CPU time, the request threads included), and a recording's upload
// beside `curl --data-binary` of the same file, both to one loopback sink.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kestrel/record/record.h"
#include "pellam_federazione/pellam_federazione.h"
#include "server/core/web_console_sync.h"
#include "wyq_common/config/config.h"
#include "wyqs_http/record_upload.h"
#include "wyqs_http/sync.h"

// Measures two client paths against an HTTP sink that runs on threads of this same process. The
// first benchmark makes two sync ticks per iteration, with and without an address, and compares
// the CPU time of the whole process. The second compares the wall time of the uploader and of a
// spawned curl on one file. Both take their URL from the one sink, and both call home() first, so
// HOME already points at a fresh temporary directory when options are set or files written.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// HTTP/1.1 on 127.0.0.1 that reads each body and answers "{}" (keep-alive, 100-continue).
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for base().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started after listen, and it keeps `this`: a Sink must live as long as the process, which
    // the static in sink() provides.
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // One thread per connection, since serve() stays with a keep-alive connection until the peer
      // closes it and would hold up the next client.
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    std::string buf;
    std::vector<char> chunk(1 << 20);
    while (true) {
      size_t end;
      // A read can end inside the head or run on into the body, so bytes gather in buf until the
      // blank line shows up.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, chunk.data(), chunk.size());
        if (n <= 0) return (void)::close(c);
        buf.append(chunk.data(), static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      // Header names are case-insensitive; lowering this copy lets the plain searches below match
      // any spelling.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      uint64_t length = 0;
      // 15 is the length of "content-length:"; stoull skips the space after it and stops at the
      // line end. Without the header the body counts as empty.
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoull(head.substr(at + 15));
      // A client that asked for this holds its body back, so the interim reply must go out before
      // the body is read.
      if (head.find("expect: 100-continue") != std::string::npos) {
        const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::write(c, cont, sizeof cont - 1);
      }
      // Counts the body bytes that came with the head: with length 100 and 40 bytes in buf, 60 are
      // left to read.
      uint64_t have = std::min<uint64_t>(length, buf.size());
      buf.erase(0, have);
      while (have < length) {
        // Capped at what is left of the body, so the read can't swallow the start of the next
        // request.
        ssize_t n = ::read(c, chunk.data(), std::min<uint64_t>(chunk.size(), length - have));
        if (n <= 0) return (void)::close(c);
        have += static_cast<uint64_t>(n);
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n{}";
      if (::write(c, reply, sizeof reply - 1) < 0) return (void)::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
};

Sink& sink() {
  static Sink s;
  return s;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Home {
  fs::path dir;
  Home() {
    // mkdtemp writes the final name over the X's, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "pt-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("HOME", dir.c_str(), 1);
  }
};
Home& home() {
  static Home h;
  return h;
}

// Ticks with a live connection (a heartbeat every tick) beside ticks without an
// API address, which end at once; both through the same tick function.
void BM_SyncTickBesideEmptyTick(benchmark::State& state) {
  home();
  wyq_common::config::Config::set_option("api-server", sink().base());
  auto hooks = server::web_console_sync_hooks(pellam_federazione::Hooks{});
  hooks.live_conns = [] { return std::vector<int32_t>{1}; };
  // Copied after live_conns is set, so the two ticks differ in the address alone.
  auto empty = hooks;
  empty.api_address = [] { return std::string(); };
  // Separate states, so that neither tick sees what the other has recorded.
  wyqs_http::sync::LoopState st, st_empty;
  wyqs_http::sync::Timing timing;
  auto t = wyqs_http::sync::Clock::time_point{};
  double tick_cpu = 0, empty_cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Time is passed in, not waited for: 200 iterations cover 600 seconds of tick time without a
    // sleep.
    t += std::chrono::seconds(3);
    double a = process_cpu_seconds();
    wyqs_http::sync::tick(st, hooks, timing, t);
    double b = process_cpu_seconds();
    wyqs_http::sync::tick(st_empty, empty, timing, t);
    double c = process_cpu_seconds();
    tick_cpu += b - a;
    empty_cpu += c - b;
    ++n;
  }
  state.counters["tick_cpu_ms"] = tick_cpu / static_cast<double>(n) * 1e3;
  state.counters["empty_tick_cpu_ms"] = empty_cpu / static_cast<double>(n) * 1e3;
  state.counters["tick_over_empty"] = empty_cpu > 0 ? tick_cpu / empty_cpu : 0;
}
BENCHMARK(BM_SyncTickBesideEmptyTick)->Iterations(200)->UseRealTime();

fs::path recording(size_t bytes) {
  const fs::path p = home().dir / "incoming_123456789_20260101000000000_display0_vp9.webm";
  // A file of the right size is reused. Keep `bytes` a multiple of 1 MiB: writing goes by whole
  // blocks, and a rounded-up file would never match.
  if (fs::exists(p) && fs::file_size(p) == bytes) return p;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // The fixed seed gives the same content on each run.
  std::mt19937_64 rng(1);
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return p;
}

double curl_seconds(const fs::path& file, const std::string& url) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "--data-binary", "@" + file.string(), url};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the spawn, so curl's own start-up counts in its time.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One 64 MiB recording, finished at once: new, eight 8 MiB parts and the tail.
void BM_RecordUploadBesideCurl(benchmark::State& state) {
  const size_t bytes = 64u << 20;
  const auto file = recording(bytes);
  namespace ru = wyqs_http::record_upload;
  using Kind = kestrel::common::record::RecordNotice::Kind;
  auto up = ru::make_uploader(sink().base());
  double ours = 0, curl = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    ru::handle_notice(up, {Kind::FileCreated, file});
    ru::handle_notice(up, {Kind::FileFinished, file});
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
    // Relies on the upload being complete when the second handle_notice returns.
    if (!up.uploading || up.offset != bytes) state.SkipWithError("the upload did not finish");
    curl += curl_seconds(file, sink().base() + "/api/record?type=part&file=x&offset=0&length=" + std::to_string(bytes));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MiB_s"] = n * static_cast<double>(bytes) / (1 << 20) / ours;
  state.counters["curl_MiB_s"] = n * static_cast<double>(bytes) / (1 << 20) / curl;
  // Times are divided the other way round to give a speed ratio: 2 s for curl over 1 s for ours is
  // 2, twice as fast.
  state.counters["ours_over_curl"] = curl / ours;
}
BENCHMARK(BM_RecordUploadBesideCurl)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

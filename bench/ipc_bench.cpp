// The IPC channel between two processes beside a plain Unix socket doing the same:
// 128 KiB raw frames one way, and a configuration query round trip.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "asio_test_support.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "wyq_common/config/config.h"

namespace {

constexpr size_t kFrame = 128 * 1024;

using test::run;

void write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::_Exit(1);
    p += w;
    n -= static_cast<size_t>(w);
  }
}
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A child that reads fixed-size blocks, acknowledging every `batch` of them with one byte.
pid_t plain_sink(int fd, int other, size_t batch) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(other);
    std::vector<uint8_t> buf(kFrame);
    for (size_t i = 1; read_all(fd, buf.data(), buf.size()); ++i) {
      if (i % batch == 0) write_all(fd, buf.data(), 1);
    }
    std::_Exit(0);
  }
  return pid;
}

void BM_PlainSocketBlocks(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  pid_t child = plain_sink(sv[1], sv[0], 64);
  ::close(sv[1]);
  std::vector<uint8_t> buf(kFrame, 7);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) write_all(sv[0], buf.data(), buf.size());
    uint8_t ack;
    read_all(sv[0], &ack, 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * kFrame);
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
}

void BM_ChannelRawFrames(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    asio::io_context io;
    ipc::Socket s(io);
    s.assign(asio::local::stream_protocol(), sv[1]);
    ipc::Connection conn(std::move(s));
    run(io, [&]() -> asio::awaitable<int> {
      for (size_t i = 1;; ++i) {
        auto f = co_await conn.next_raw();
        if (!f) break;
        if (i % 64 == 0) {
          ipc::Bytes ack{1};
          (void)co_await conn.send_raw(std::move(ack));
        }
      }
      co_return 0;
    }());
    std::_Exit(0);
  }
  ::close(sv[1]);
  asio::io_context io;
  ipc::Socket s(io);
  s.assign(asio::local::stream_protocol(), sv[0]);
  ipc::Connection conn(std::move(s));
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<int> {
      for (int i = 0; i < 64; ++i) {
        ipc::Bytes frame(kFrame, 7);
        (void)co_await conn.send_raw(std::move(frame));
      }
      (void)co_await conn.next_raw();
      co_return 0;
    }());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * kFrame);
  conn.socket().close();
  ::waitpid(child, nullptr, 0);
}

void BM_PlainSocketPingPong(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    uint8_t b[64];
    for (;;) {
      ssize_t n = ::read(sv[1], b, sizeof(b));
      if (n <= 0) std::_Exit(0);
      write_all(sv[1], b, static_cast<size_t>(n));
    }
  }
  ::close(sv[1]);
  // A request and reply of the sizes of the configuration query.
  const std::string req = "\x8c{\"t\":\"Config\",\"c\":[\"rendezvous_servers\",null]}";
  std::vector<uint8_t> reply(req.size());
  for (auto _ : state) {
    write_all(sv[0], reinterpret_cast<const uint8_t*>(req.data()), req.size());
    read_all(sv[0], reply.data(), reply.size());
  }
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
}

// The reference of a request over a fresh connection: a plain Unix-socket server in a
// second process, connected to, asked and closed once per iteration.
void BM_PlainSocketConnectPingPong(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("pt-ipc-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/plain";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 64);
  pid_t child = ::fork();
  if (child == 0) {
    uint8_t b[256];
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) std::_Exit(0);
      ssize_t n = ::read(c, b, sizeof(b));
      if (n > 0) write_all(c, b, static_cast<size_t>(n));
      ::close(c);
    }
  }
  ::close(listener);
  const std::string req = "\x8c{\"t\":\"Config\",\"c\":[\"rendezvous_servers\",null]}";
  std::vector<uint8_t> reply(req.size());
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    write_all(fd, reinterpret_cast<const uint8_t*>(req.data()), req.size());
    read_all(fd, reply.data(), reply.size());
    ::close(fd);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A real main-channel server in a second process, asked over a fresh connection each time.
void BM_ConfigQueryRoundTrip(benchmark::State& state) {
  const std::string app = "PtIpcBench" + std::to_string(::getpid());
  wyq_common::config::set_app_name(app);
  int ready[2];
  if (::pipe(ready) != 0) return state.SkipWithError("no pipe for the server's readiness");
  pid_t child = ::fork();
  if (child == 0) {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto l = co_await ipc::new_listener("");
      char c = l ? 1 : 0;
      write_all(ready[1], reinterpret_cast<uint8_t*>(&c), 1);
      if (l) (void)co_await ipc::serve_listener(std::move(*l), "");
    }, asio::detached);
    io.run();
    std::_Exit(0);
  }
  uint8_t ok = 0;
  read_all(ready[0], &ok, 1);
  asio::io_context io;
  for (auto _ : state) {
    bool answered = run(io, []() -> asio::awaitable<bool> {
      auto conn = co_await ipc::connect(1000, "");
      if (!conn) co_return false;
      ipc::Data q{ipc::Data::Config{std::tuple{std::string("rendezvous_servers"), std::nullopt}}};
      (void)co_await conn->send(q);
      auto r = co_await conn->next_timeout(1000);
      co_return r && *r;
    }());
    if (!answered) state.SkipWithError("no answer");
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
}

// The same query on one kept connection: the cost of the exchange itself.
void BM_ConfigQueryKeptConnection(benchmark::State& state) {
  const std::string app = "PtIpcBenchK" + std::to_string(::getpid());
  wyq_common::config::set_app_name(app);
  int ready[2];
  if (::pipe(ready) != 0) return state.SkipWithError("no pipe for the server's readiness");
  pid_t child = ::fork();
  if (child == 0) {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto l = co_await ipc::new_listener("");
      char c = l ? 1 : 0;
      write_all(ready[1], reinterpret_cast<uint8_t*>(&c), 1);
      if (l) (void)co_await ipc::serve_listener(std::move(*l), "");
    }, asio::detached);
    io.run();
    std::_Exit(0);
  }
  uint8_t ok = 0;
  read_all(ready[0], &ok, 1);
  asio::io_context io;
  auto conn = run(io, ipc::connect(1000, ""));
  for (auto _ : state) {
    run(io, [&]() -> asio::awaitable<int> {
      ipc::Data q{ipc::Data::Config{std::tuple{std::string("rendezvous_servers"), std::nullopt}}};
      (void)co_await conn->send(q);
      (void)co_await conn->next();
      co_return 0;
    }());
  }
  conn->socket().close();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
}

}  // namespace

BENCHMARK(BM_PlainSocketBlocks)->UseRealTime();
BENCHMARK(BM_ChannelRawFrames)->UseRealTime();
BENCHMARK(BM_PlainSocketPingPong)->UseRealTime();
BENCHMARK(BM_ConfigQueryKeptConnection)->UseRealTime();
BENCHMARK(BM_PlainSocketConnectPingPong)->UseRealTime();
BENCHMARK(BM_ConfigQueryRoundTrip)->UseRealTime();
BENCHMARK_MAIN();

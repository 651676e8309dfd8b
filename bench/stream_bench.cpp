// Framed stream throughput between two processes over loopback, plain and sealed,
// beside sealing alone.

#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <benchmark/benchmark.h>

#include "wyq_common/stream/stream.h"

namespace {

using wyq_common::Bytes;
using wyq_common::tcp::FramedStream;

constexpr uint8_t kSync = 0xFF;

wyq_common::tcp::Encrypt test_key() {
  wyq_common::tcp::SessionKey key{};
  key.fill(0x42);
  return wyq_common::tcp::Encrypt(key);
}

// The receiving process: reads frames (opening them when keyed) and answers each
// one-byte sync frame, until the sender goes away.
[[noreturn]] void receiver(int listen_fd, bool keyed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), listen_fd);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        const auto local = socket.local_endpoint();
        FramedStream stream(std::make_unique<wyq_common::TcpTransport>(std::move(socket)), local);
        if (keyed) stream.set_key(test_key());
        for (;;) {
          auto item = co_await stream.next();
          if (!item || !*item) break;
          if ((*item)->size() == 1 && (**item)[0] == kSync) co_await stream.send_bytes(Bytes(1, kSync));
        }
      },
      asio::detached);
  io.run();
  ::_exit(0);
}

void stream_throughput(benchmark::State& state, bool keyed) {
  const size_t size = static_cast<size_t>(state.range(0));
  // The listener and the loop are made on each side of the fork, so the two
  // processes share no event queue.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port));
  const pid_t child = ::fork();
  if (child == 0) receiver(fd, keyed);
  ::close(fd);
  asio::io_context io;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await FramedStream::connect(endpoint, std::nullopt, 3000);
        if (!connected) {
          state.SkipWithError(connected.error().message.c_str());
          co_return;
        }
        FramedStream stream = std::move(*connected);
        if (keyed) stream.set_key(test_key());
        const Bytes message(size, 0x5A);
        for (auto _ : state) {
          if (auto r = co_await stream.send_bytes(message); !r) {
            state.SkipWithError(r.error().message.c_str());
            break;
          }
        }
        co_await stream.send_bytes(Bytes(1, kSync));
        co_await stream.next();
      },
      asio::detached);
  io.run();
  ::waitpid(child, nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_StreamFramed(benchmark::State& state) { stream_throughput(state, false); }
void BM_StreamSealed(benchmark::State& state) { stream_throughput(state, true); }

// The cipher alone, with the same per-frame allocation the stream makes.
void BM_SecretboxAlone(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto key = test_key();
  const Bytes message(size, 0x5A);
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce.data(), &counter, sizeof counter);
    Bytes sealed(size + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(sealed.data(), message.data(), size, nonce.data(), key.send_key.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Real time for all three: the streams wait on the other process, which CPU time
// would not count, so sealing alone is timed the same way to compare with them.
BENCHMARK(BM_SecretboxAlone)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_StreamFramed)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_StreamSealed)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

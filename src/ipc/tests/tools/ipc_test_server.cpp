// Serves the main channel of the application name given as argument 2:
//   ipc_test_server --server APP_NAME
// With "--hung" it holds the channel's socket and never answers.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ipc/listener.h"
#include "ipc/server.h"
#include "wyq_common/config/config.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return 2;
  wyq_common::config::set_app_name(argv[2]);
  if (argc > 3 && std::string(argv[3]) == "--hung") {
    std::string path = ipc::get_path("");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) return 3;
    std::puts("ready");
    std::fflush(stdout);
    // Accepts, reads nothing and answers nothing, until told to close by EOF on stdin.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return 4;
      char buf[64];
      ssize_t n = ::read(c, buf, sizeof(buf));
      // A Close frame ends the hung holder.
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("Close") != std::string::npos) return 0;
    }
  }
  asio::io_context io(1);
  int status = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto listener = co_await ipc::new_listener("");
    if (!listener) {
      status = ipc::on_main_listener_failure(listener.error());
      co_return;
    }
    std::puts("ready");
    std::fflush(stdout);
    auto err = co_await ipc::serve_listener(std::move(*listener), "");
    status = 1;
  }, asio::detached);
  io.run();
  return status;
}

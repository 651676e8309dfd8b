// A logged-in remote session fed what a peer may send once it is in: the input is
// a run of messages (each after its 2-byte little-endian length), sealed with the
// session key as a peer seals them, read back through the session's own stream
// and handed to the connection's message handling, as its loop does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "server/connection/connection.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/core/session_scope.h"
#include "wyq_common/tcp/frame_crypto.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace {

constexpr size_t kMaxMessages = 256;

// A peer's pipe keeps what is written to it; the session's pipe serves those
// bytes to its reads, and its own replies vanish.
class Pipe final : public wyq_common::ByteTransport {
 public:
  Pipe(asio::any_io_executor ex, bool keep) : ex_(std::move(ex)), keep_(keep) {}
  asio::awaitable<wyq_common::IoResult<size_t>> read_some(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), data_.size() - at_);
    std::memcpy(b.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<wyq_common::IoResult<size_t>> write_some(std::span<const uint8_t> d) override {
    if (keep_) data_.insert(data_.end(), d.begin(), d.end());
    co_return d.size();
  }
  asio::awaitable<wyq_common::IoResult<void>> flush() override { co_return wyq_common::IoResult<void>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::any_io_executor get_executor() override { return ex_; }

  void take_from(Pipe& peer) { data_ = std::move(peer.data_); }

 private:
  asio::any_io_executor ex_;
  bool keep_;
  std::vector<uint8_t> data_;
  size_t at_ = 0;
};

wyq_common::tcp::SessionKey key() {
  wyq_common::tcp::SessionKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

wyq_common::FramedStream framed(std::unique_ptr<Pipe> pipe) {
  wyq_common::FramedStream f(std::move(pipe), wyq_common::TcpEndpoint(asio::ip::make_address("127.0.0.1"), 21118));
  f.set_key(wyq_common::tcp::Encrypt(key()));
  return f;
}

asio::awaitable<void> drive(std::vector<std::vector<uint8_t>> messages, asio::any_io_executor ex, bool& done) {
  // The peer seals each message into its frame.
  auto peer_pipe = std::make_unique<Pipe>(ex, true);
  Pipe* peer_raw = peer_pipe.get();
  auto peer = framed(std::move(peer_pipe));
  for (auto& m : messages) (void)co_await peer.send_bytes(std::move(m));

  auto pipe = std::make_unique<Pipe>(ex, false);
  pipe->take_from(*peer_raw);
  auto conn = std::make_shared<server::Connection>(1, wyq_common::Stream(framed(std::move(pipe))), ex);
  conn->set_peer(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000));
  auto& state = conn->login().state();
  state.authorized = true;
  state.login_kind = static_cast<uint8_t>(server::SessionKind::Remote);
  // What a full-permission session may do, except restarting the machine.
  auto& permissions = conn->permissions();
  permissions.keyboard = permissions.clipboard = permissions.audio = permissions.file = true;
  message::LoginRequest login;
  login.my_id = "fuzz-peer";
  login.my_name = "fuzz";
  login.username = "123456789";
  state.login_request = login;
  while (true) {
    auto item = co_await conn->peer_stream().next();
    if (!item || !*item) break;
    auto parsed = message::Message::parse_from_bytes(**item);
    if (!parsed) continue;
    if (!co_await conn->on_message(std::move(*parsed))) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No display, no home of the machine's user: what the handlers try on the
  // desktop fails, and what they store lands in a scratch directory.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  char tmpl[] = "/tmp/pt-fuzz-dispatch-XXXXXX";
  if (const char* home = ::mkdtemp(tmpl)) ::setenv("HOME", home, 1);
  ::unsetenv("XDG_CONFIG_HOME");
  wyq_common::log::install_sink([](const wyq_common::log::Record&) {}, [](wyq_common::log::Level, std::string_view) {
    return false;
  });
  // Downloads are the manager's to read, never this process's.
  server::FileHandler::set_download_reader(server::FileHandler::DownloadReader::Manager);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> messages;
  for (size_t at = 0; at + 2 <= size && messages.size() < kMaxMessages;) {
    const size_t n = std::min<size_t>(data[at] | (size_t{data[at + 1]} << 8), size - at - 2);
    messages.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  if (messages.empty()) return 0;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, drive(std::move(messages), io.get_executor(), done), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Work the handlers leave behind (timers, posts) ends with the context.
  for (int i = 0; !done && i < 100000 && io.run_one_for(std::chrono::milliseconds(50)); ++i) {
  }
  io.poll();
  return 0;
}

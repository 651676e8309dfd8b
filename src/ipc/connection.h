#pragma once

// One framed IPC connection over a Unix stream socket, and connecting to a channel.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/data.h"
#include "wyq_common/bytes_codec.h"
#include "wyq_common/error.h"

namespace ipc {

using wyq_common::Result;
using Socket = asio::local::stream_protocol::socket;

inline constexpr size_t kConnectionBufferSize = 8192;
// Every channel refuses frames above this; the codec alone would allow 1 GiB.
inline constexpr size_t kMaxFrameLength = kMaxFrameJson;

inline constexpr const char* kResetByPeer = "reset by the peer";
inline constexpr const char* kBytesRemaining = "bytes remaining on stream";

// Set by the start-up dispatcher while it runs a one-shot command on this thread.
extern thread_local bool IN_ONE_SHOT_COMMAND;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The kernel's record of the process at the other end of a Unix socket.
std::optional<PeerCredentials> peer_credentials(int fd);

class Connection {
 public:
  explicit Connection(Socket socket);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  asio::awaitable<Result<void>> send(const Data& data);
  asio::awaitable<Result<void>> send_raw(Bytes bytes);
  // A value, no message (nullopt: a frame that is not a `Data`), or an error.
  asio::awaitable<Result<std::optional<Data>>> next();
  asio::awaitable<Result<std::optional<Data>>> next_timeout(uint64_t ms);
  asio::awaitable<Result<Bytes>> next_raw();

  Socket& socket() { return socket_; }
  std::optional<PeerCredentials> peer() const { return peer_credentials(const_cast<Socket&>(socket_).native_handle()); }

 private:
  enum class FrameEnd { None, Clean, Partial, Failed };
  // One whole frame, or how the stream ended.
  asio::awaitable<Result<Bytes>> next_frame(FrameEnd& end);
  asio::awaitable<Result<void>> append_and_flush(Bytes payload);

  Socket socket_;
  wyq_common::bytes_codec::BytesCodec codec_;
  Bytes rbuf_;
  size_t rpos_ = 0;
  Bytes wbuf_;
  // A read that failed leaves the connection dead; later reads give this again.
  std::optional<std::string> dead_;
  bool dead_clean_ = false;
};

// Connects to the channel `postfix` within `ms`.
asio::awaitable<Result<Connection>> connect(uint64_t ms, std::string_view postfix);
// Connects to an explicit socket path, requiring the server to run as `expected_uid`.
asio::awaitable<Result<Connection>> connect_path(uint64_t ms, std::string path, std::optional<uid_t> expected_uid);

// The uid of the `--server` process whose main channel a root one-shot command uses.
Result<uint32_t> find_server_process_uid();

}  // namespace ipc

// IPC frames cut at random through a real socket pair: every frame arrives
// whole and in order, and reads as the same message as before the trip.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ipc/data.h"
#include "wyq_common/bytes_codec.h"

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) std::abort();
    for (int f : fd) fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    for (int f : fd) close(f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::mt19937 cuts(data[0]);
  // The payloads: the rest of the input split at each NUL byte.
  std::vector<wyq_common::bytes_codec::Bytes> frames(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) frames.emplace_back();
    else frames.back().push_back(data[i]);
  }
  wyq_common::bytes_codec::BytesCodec writer;
  wyq_common::bytes_codec::Bytes stream;
  for (const auto& f : frames) {
    if (!writer.encode(f, stream)) std::abort();
  }

  Pair pair;
  wyq_common::bytes_codec::BytesCodec reader;
  wyq_common::bytes_codec::Bytes inbox;
  size_t sent = 0;
  size_t pos = 0;
  size_t next = 0;
  uint8_t buf[4096];
  while (next < frames.size()) {
    if (sent < stream.size()) {
      size_t n = std::min<size_t>(stream.size() - sent, 1 + cuts() % 97);
      ssize_t w = write(pair.fd[0], stream.data() + sent, n);
      if (w > 0) sent += static_cast<size_t>(w);
    }
    ssize_t r = read(pair.fd[1], buf, 1 + cuts() % sizeof buf);
    if (r > 0) inbox.insert(inbox.end(), buf, buf + r);
    if (r <= 0 && sent == stream.size() && pos == inbox.size()) std::abort();  // frames lost
    for (;;) {
      auto got = reader.decode_at(inbox, pos);
      if (!got) std::abort();
      if (!*got) break;
      const auto& frame = **got;
      if (next >= frames.size() || frame != frames[next]) std::abort();
      // The message read after the trip is the one the sender framed.
      auto before = ipc::parse(std::string_view(reinterpret_cast<const char*>(frames[next].data()), frames[next].size()));
      auto after = ipc::parse(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
      if (before.has_value() != after.has_value() || (before && !(*before == *after))) std::abort();
      ++next;
    }
  }
  return 0;
}

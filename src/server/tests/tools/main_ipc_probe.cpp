// Preloaded (LD_PRELOAD) into a run of the program itself, so that a session
// server sees one of the program's own processes on its main channel and answers
// what it answers only to them (the temporary password, for one). Before the
// program's own code runs, it sends the Data text of PT_PROBE_REQUEST as one
// frame to the socket PT_PROBE_SOCKET, prints the reply frame on standard output
// and ends the process: 0 with a reply, 1 without. Nothing of the program's IPC
// code takes part. Without PT_PROBE_SOCKET it does nothing.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "main_ipc_probe: %s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

__attribute__((constructor)) void probe() {
  const char* path = std::getenv("PT_PROBE_SOCKET");
  const char* request = std::getenv("PT_PROBE_REQUEST");
  if (!path) return;
  if (!request) fail("PT_PROBE_REQUEST is not set");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) fail("socket path too long");
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect");
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The frame head: the length shifted left by two, the head size minus one in
  // the low bits, little-endian in 1 to 4 bytes.
  const size_t n = std::strlen(request);
  const size_t head = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  const unsigned long value = (static_cast<unsigned long>(n) << 2) | (head - 1);
  unsigned char h[4];
  for (size_t i = 0; i < head; ++i) h[i] = static_cast<unsigned char>(value >> (8 * i));
  if (!write_all(fd, h, head) || !write_all(fd, reinterpret_cast<const unsigned char*>(request), n)) {
    fail("cannot send the request");
  }

  unsigned char first = 0;
  if (!read_all(fd, &first, 1)) fail("no reply");
  const size_t size = (first & 3u) + 1;
  unsigned char rest[4] = {first, 0, 0, 0};
  if (size > 1 && !read_all(fd, rest + 1, size - 1)) fail("truncated reply head");
  unsigned long length = 0;
  for (size_t i = 0; i < size; ++i) length |= static_cast<unsigned long>(rest[i]) << (8 * i);
  length >>= 2;
  auto* body = static_cast<unsigned char*>(std::malloc(length + 1));
  if (!body || !read_all(fd, body, length)) fail("truncated reply");
  ::close(fd);
  if (!write_all(1, body, length) || !write_all(1, reinterpret_cast<const unsigned char*>("\n"), 1)) {
    fail("cannot print the reply");
  }
  std::free(body);
  ::_exit(0);
}

}  // namespace

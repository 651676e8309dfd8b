#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {

using wyq_common::make_error;
using wyq_common::Result;
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string quoted(const std::filesystem::path& p) { return fmt::format("'{}'", p.string()); }

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_size, std::error_code* open_error) {
  if (open_error) open_error->clear();
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    int err = errno;
    if (open_error) *open_error = std::error_code(err, std::generic_category());
    return make_error(fmt::format("Cannot open {}: {}", quoted(path), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return make_error(fmt::format("Cannot examine {}: {}", quoted(path), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return make_error(fmt::format("{} is not a regular file", quoted(path)));
  auto too_large = [&] { return make_error(fmt::format("{} is larger than {} bytes", quoted(path), max_size)); };
  if (static_cast<unsigned long long>(st.st_size) > max_size) return too_large();

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte past the cap is asked for, so a file that grew is seen as too large.
  while (out.size() <= max_size) {
    size_t want = std::min(sizeof buf, max_size + 1 - out.size());
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("Cannot read {}: {}", quoted(path), std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return too_large();
}

}  // namespace platform

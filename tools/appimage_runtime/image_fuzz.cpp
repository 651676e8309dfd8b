// The AppImage runtime's reading of its squashfs image, from any bytes: the image
// opened, every entry walked and every file read through to the end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#include "image.h"
}

namespace {

int ok_dir(void*, const char*, mode_t) { return 0; }
int ok_leave(void*) { return 0; }
int ok_file(void*, const char*, mode_t) { return 0; }
int ok_data(void*, const char*, size_t) { return 0; }
int ok_end(void*) { return 0; }
int ok_link(void*, const char*, const char*) { return 0; }

const pt_sink kDiscard = {ok_dir, ok_leave, ok_file, ok_data, ok_end, ok_link};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  sqfs fs;
  char why[512];
  if (pt_image_open(&fs, fd, 0, size, why, sizeof why) == 0) {
    (void)pt_image_walk(&fs, size, &kDiscard, nullptr, why, sizeof why);
    sqfs_destroy(&fs);
  }
  ::close(fd);
  return 0;
}

// The AppImage runtime's reading of its squashfs image, from any bytes: the image
// opened and its tree checked as before a mount; on a tree the check passes, what
// the mount then serves through the library's own folder code (each path looked
// up from the root, its owners and link, each folder listed from every offset)
// and through the runtime's file reader (blocks out of order); then every entry
// walked and every file read through to the end as the unpacking does.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Entries served per input at most, so that one input stays quick.
constexpr int kServed = 512;

void list_folder(sqfs* fs, sqfs_inode* folder) {
  sqfs_name name;
  sqfs_dir_entry entry;
  sqfs_dentry_init(&entry, name);
  std::vector<sqfs_off_t> offsets;
  sqfs_dir dir;
  sqfs_err err = SQFS_OK;
  if (sqfs_dir_open(fs, folder, &dir, 0) != SQFS_OK) return;
  while (offsets.size() < kServed && sqfs_dir_next(fs, &dir, &entry, &err)) offsets.push_back(sqfs_dentry_next_offset(&entry));
  for (const sqfs_off_t offset : offsets) {
    if (sqfs_dir_open(fs, folder, &dir, offset) == SQFS_OK) (void)sqfs_dir_next(fs, &dir, &entry, &err);
  }
}

void read_backwards(sqfs* fs, const sqfs_inode* inode, uint64_t image_size) {
  pt_file file;
  if (pt_file_open(&file, fs, inode, image_size) != nullptr) return;
  std::vector<char> block(fs->sb.block_size);
  for (uint64_t i = file.blocks; i > 0 && file.blocks - i < 64; --i) {
    size_t n = 0;
    if (pt_file_block(&file, i - 1, block.data(), &n) != nullptr) return;
  }
}

void serve_like_the_mount(sqfs* fs, uint64_t image_size) {
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) return;
  sqfs_err err = SQFS_OK;
  for (int served = 0; served < kServed && sqfs_traverse_next(&trv, &err); ++served) {
    if (trv.dir_end) continue;
    sqfs_inode inode;
    bool found = false;
    if (sqfs_inode_get(fs, &inode, sqfs_inode_root(fs)) != SQFS_OK ||
        sqfs_lookup_path(fs, &inode, trv.path, &found) != SQFS_OK || !found)
      continue;
    sqfs_id_t id = 0;
    (void)sqfs_id_get(fs, inode.base.uid, &id);
    (void)sqfs_id_get(fs, inode.base.guid, &id);
    if (S_ISLNK(inode.base.mode)) {
      size_t size = 0;
      if (sqfs_readlink(fs, &inode, nullptr, &size) != SQFS_OK) continue;
      std::vector<char> target(size);
      (void)sqfs_readlink(fs, &inode, target.data(), &size);
    } else if (S_ISDIR(inode.base.mode)) {
      list_folder(fs, &inode);
    } else if (S_ISREG(inode.base.mode)) {
      read_backwards(fs, &inode, image_size);
    }
  }
  sqfs_traverse_close(&trv);
}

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
    if (pt_image_walk(&fs, size, PT_WALK_CHECK, nullptr, nullptr, why, sizeof why) == PT_WALK_OK)
      serve_like_the_mount(&fs, size);
    (void)pt_image_walk(&fs, size, PT_WALK_EXTRACT, &kDiscard, nullptr, why, sizeof why);
    pt_image_close(&fs);
  }
  ::close(fd);
  return 0;
}

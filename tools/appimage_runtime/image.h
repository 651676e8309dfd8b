/* Reading the squashfs image that follows the runtime. libsquashfuse trusts what
 * the image says: a fragment index, a table block's length, a metadata offset
 * past the end of its block and a name's length are used unchecked. So the
 * runtime reads folders and files with its own bounded code, hands the library
 * only a metadata cursor it has checked against the block it names, and checks
 * the whole tree before the mount lets the library's own folder code at it. A
 * damaged image is refused by name and never read out of bounds. Shared by the
 * runtime and its fuzz target; no state of its own. */
#ifndef PT_APPIMAGE_IMAGE_H
#define PT_APPIMAGE_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <squashfuse/squashfuse.h>

/* Deeper trees, or more entries than this many per inode, are a loop in a
 * damaged directory table. */
#define PT_IMAGE_MAX_DEPTH 128
#define PT_IMAGE_MAX_LINK 4096

/* What the walk hands over, in the image's order: a folder's entries come between
 * its enter_dir and its leave_dir. Each returns 0, or -1 with errno set, which
 * ends the walk. */
struct pt_sink {
  int (*enter_dir)(void* ctx, const char* name, mode_t mode);
  int (*leave_dir)(void* ctx);
  int (*begin_file)(void* ctx, const char* name, mode_t mode);
  int (*file_data)(void* ctx, const char* data, size_t size);
  int (*end_file)(void* ctx);
  int (*symlink)(void* ctx, const char* name, const char* target);
};

enum pt_walk_result { PT_WALK_OK, PT_WALK_DAMAGED, PT_WALK_SINK };

/* EXTRACT hands every entry and every file's bytes to the sink. CHECK reads only
 * the metadata, everything the mount's folder, inode and link code will read
 * (folder indexes, owner indexes, block lists, fragment entries), and needs no
 * sink: file blocks are checked as the mount reads them (pt_file_block). */
enum pt_walk_mode { PT_WALK_EXTRACT, PT_WALK_CHECK };

/* Opens the image at `offset` of `fd`; -1 with the reason in `why` when it is no
 * squashfs image this runtime reads. The caller closes `fd` after pt_image_close. */
int pt_image_open(sqfs* fs, int fd, uint64_t offset, uint64_t image_size, char* why, size_t why_size);

/* Frees what the opening took. sqfs_destroy leaves the table of extended
 * attributes behind, so it goes here (after sqfs_ll_destroy, for a mount). */
void pt_image_close(sqfs* fs);

/* Walks the whole tree. Names that could leave the tree are damage; devices,
 * pipes and sockets are skipped. On PT_WALK_DAMAGED `why` says what and where;
 * on PT_WALK_SINK errno is the sink's and `why` names the entry. */
enum pt_walk_result pt_image_walk(sqfs* fs, uint64_t image_size, enum pt_walk_mode mode, const struct pt_sink* sink,
                                  void* ctx, char* why, size_t why_size);

/* One regular file read block by block, in any order (in order is quickest):
 * each block's position, stored length and unpacked length are checked against
 * the image and the file before its bytes are copied out. */
struct pt_file {
  sqfs* fs;
  sqfs_inode inode;
  sqfs_blocklist list;
  uint64_t listed; /* blocks in the block list; a tail in a fragment comes after */
  uint64_t blocks; /* blocks of the file, the fragment's tail included */
  uint64_t next;   /* the block the list gives next */
};

/* NULL, or why the inode is no file this reader reads. */
const char* pt_file_open(struct pt_file* f, sqfs* fs, const sqfs_inode* inode, uint64_t image_size);

/* Copies block `index` into `out` (room for the image's block size) and its
 * length into *size; NULL, or the damage found. */
const char* pt_file_block(struct pt_file* f, uint64_t index, char* out, size_t* size);

#endif

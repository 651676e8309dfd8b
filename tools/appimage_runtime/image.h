/* Reading the squashfs image that follows the runtime. libsquashfuse trusts what
 * the image says (a fragment index is looked up without a check against the
 * table), so every entry is checked here before the library reads it: a damaged
 * image is refused by name and never crashes the reader. Shared by the runtime
 * and its fuzz target; no state of its own. */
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

/* Opens the image at `offset` of `fd`; -1 with the reason in `why` when it is no
 * squashfs image this runtime reads. */
int pt_image_open(sqfs* fs, int fd, uint64_t offset, uint64_t image_size, char* why, size_t why_size);

/* The reason an inode cannot be read safely, or NULL. */
const char* pt_inode_damage(const sqfs* fs, const sqfs_inode* inode, uint64_t image_size);

/* Walks the whole tree into `sink`. Names that could leave the tree are damage;
 * devices, pipes and sockets are skipped. On PT_WALK_DAMAGED `why` says what and
 * where; on PT_WALK_SINK errno is the sink's and `why` names the entry. */
enum pt_walk_result pt_image_walk(sqfs* fs, uint64_t image_size, const struct pt_sink* sink, void* ctx, char* why,
                                  size_t why_size);

#endif

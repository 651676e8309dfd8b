#define _GNU_SOURCE
#include "image.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Release images are made with zstd; the decompressors of the other kinds are not
 * linked, so that the runtime needs only libraries every Debian system has. */
int lzo1x_decompress_safe(const unsigned char* src, unsigned long src_len, unsigned char* dst, unsigned long* dst_len,
                          void* wrkmem) {
  (void)src, (void)src_len, (void)dst, (void)dst_len, (void)wrkmem;
  return -1;
}
int LZ4_decompress_safe(const char* src, char* dst, int compressed_size, int dst_capacity) {
  (void)src, (void)dst, (void)compressed_size, (void)dst_capacity;
  return -1;
}

/* A tree that unpacks to far more than the image holds is a damaged size field,
 * not a release (a release unpacks to a few times its size). */
#define PT_MAX_EXPANSION 256
#define PT_EXPANSION_SLACK (16u << 20)

static void say(char* why, size_t why_size, const char* format, ...) {
  if (why_size == 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(why, why_size, format, ap);
  va_end(ap);
}

/* One table of `count` entries of `each` bytes: its index of block positions must
 * lie inside the image. */
static int table_fits(uint64_t start, uint64_t count, uint64_t each, uint64_t used) {
  const uint64_t blocks = (count * each + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
  return start <= used && blocks <= (used - start) / 8;
}

/* The superblock's own claims, checked before the library allocates by them. */
static const char* superblock_damage(const struct squashfs_super_block* sb, uint64_t image_size) {
  if (sb->s_magic != SQUASHFS_MAGIC) return "no squashfs image";
  if (sb->block_size < 4096 || sb->block_size > (1u << 20) || (sb->block_size & (sb->block_size - 1)) != 0 ||
      (1u << sb->block_log) != sb->block_size)
    return "bad block size";
  if (sb->bytes_used > image_size || sb->bytes_used < sizeof *sb) return "truncated";
  const uint64_t used = sb->bytes_used;
  if (sb->inode_table_start >= used || sb->directory_table_start >= used ||
      sb->inode_table_start > sb->directory_table_start)
    return "inode or directory table outside the image";
  if (!table_fits(sb->id_table_start, sb->no_ids, 4, used)) return "id table outside the image";
  if (sb->fragments != 0 && !table_fits(sb->fragment_table_start, sb->fragments, 16, used))
    return "fragment table outside the image";
  return NULL;
}

int pt_image_open(sqfs* fs, int fd, uint64_t offset, uint64_t image_size, char* why, size_t why_size) {
  struct squashfs_super_block sb;
  if (pread(fd, &sb, sizeof sb, (off_t)offset) != (ssize_t)sizeof sb) {
    say(why, why_size, "truncated");
    return -1;
  }
  const char* damage = superblock_damage(&sb, image_size);
  if (damage != NULL) {
    say(why, why_size, "%s", damage);
    return -1;
  }
  const sqfs_err err = sqfs_init(fs, fd, (size_t)offset);
  if (err != SQFS_OK) {
    say(why, why_size, "%s", err == SQFS_BADCOMP ? "compression this runtime does not read" : "unreadable superblock");
    return -1;
  }
  return 0;
}

static int basic_type(int type) {
  switch (type) {
    case SQUASHFS_LDIR_TYPE: return SQUASHFS_DIR_TYPE;
    case SQUASHFS_LREG_TYPE: return SQUASHFS_REG_TYPE;
    case SQUASHFS_LSYMLINK_TYPE: return SQUASHFS_SYMLINK_TYPE;
    case SQUASHFS_LBLKDEV_TYPE: return SQUASHFS_BLKDEV_TYPE;
    case SQUASHFS_LCHRDEV_TYPE: return SQUASHFS_CHRDEV_TYPE;
    case SQUASHFS_LFIFO_TYPE: return SQUASHFS_FIFO_TYPE;
    case SQUASHFS_LSOCKET_TYPE: return SQUASHFS_SOCKET_TYPE;
    default: return type;
  }
}

const char* pt_inode_damage(const sqfs* fs, const sqfs_inode* inode, uint64_t image_size) {
  const uint64_t used = fs->sb.bytes_used;
  const uint64_t limit = image_size > (UINT64_MAX - PT_EXPANSION_SLACK) / PT_MAX_EXPANSION
                             ? UINT64_MAX
                             : image_size * PT_MAX_EXPANSION + PT_EXPANSION_SLACK;
  switch (basic_type(inode->base.inode_type)) {
    case SQUASHFS_REG_TYPE:
      if (inode->xtra.reg.start_block > used) return "file data outside the image";
      if (inode->xtra.reg.file_size > limit) return "file larger than the image can hold";
      if (inode->xtra.reg.frag_idx != SQUASHFS_INVALID_FRAG &&
          (inode->xtra.reg.frag_idx >= fs->sb.fragments || inode->xtra.reg.frag_off >= fs->sb.block_size))
        return "fragment outside the fragment table";
      return NULL;
    case SQUASHFS_DIR_TYPE:
      if (inode->xtra.dir.start_block > used - fs->sb.directory_table_start) return "folder outside the image";
      return NULL;
    case SQUASHFS_SYMLINK_TYPE:
      if (inode->xtra.symlink_size == 0 || inode->xtra.symlink_size > PT_IMAGE_MAX_LINK) return "bad link length";
      return NULL;
    default: return NULL;
  }
}

struct walker {
  sqfs* fs;
  uint64_t image_size;
  const struct pt_sink* sink;
  void* ctx;
  char* why;
  size_t why_size;
  int depth;
  uint64_t entries;
  uint64_t max_entries;
  uint64_t bytes;
  uint64_t max_bytes;
  char* buf;
};

static enum pt_walk_result damaged(struct walker* w, const char* path, const char* what) {
  say(w->why, w->why_size, "%s: %s", path, what);
  return PT_WALK_DAMAGED;
}

static enum pt_walk_result sink_failed(struct walker* w, const char* path) {
  const int e = errno;
  say(w->why, w->why_size, "%s", path);
  errno = e;
  return PT_WALK_SINK;
}

/* The library copies a file's tail from its fragment block at the inode's offset
 * without looking at the block's size. */
static int fragment_fits(sqfs* fs, sqfs_inode* inode) {
  if (inode->xtra.reg.frag_idx == SQUASHFS_INVALID_FRAG || inode->xtra.reg.file_size % fs->sb.block_size == 0) return 1;
  size_t offset = 0, size = 0;
  sqfs_block* block = NULL;
  if (sqfs_frag_block(fs, inode, &offset, &size, &block) != SQFS_OK || block == NULL) return 0;
  return offset <= block->size && size <= block->size - offset;
}

/* Block by block, each read starting at a block's first byte: the library takes
 * a short block's size minus the offset read into it without a check. */
static enum pt_walk_result copy_file(struct walker* w, sqfs_inode* inode, const char* name, const char* path,
                                     mode_t mode) {
  const sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  const sqfs_off_t block = (sqfs_off_t)w->fs->sb.block_size;
  if (w->bytes + (uint64_t)size > w->max_bytes) return damaged(w, path, "the tree is larger than the image can hold");
  w->bytes += (uint64_t)size;
  if (!fragment_fits(w->fs, inode)) return damaged(w, path, "fragment outside its block");
  if (w->sink->begin_file(w->ctx, name, mode) != 0) return sink_failed(w, path);
  for (sqfs_off_t at = 0; at < size;) {
    const sqfs_off_t want = size - at < block ? size - at : block;
    sqfs_off_t n = want;
    if (sqfs_read_range(w->fs, inode, at, &n, w->buf) != SQFS_OK || n != want) {
      (void)w->sink->end_file(w->ctx);
      return damaged(w, path, "unreadable file data");
    }
    if (w->sink->file_data(w->ctx, w->buf, (size_t)n) != 0) {
      const int e = errno;
      (void)w->sink->end_file(w->ctx);
      errno = e;
      return sink_failed(w, path);
    }
    at += n;
  }
  return w->sink->end_file(w->ctx) == 0 ? PT_WALK_OK : sink_failed(w, path);
}

static enum pt_walk_result copy_link(struct walker* w, sqfs_inode* inode, const char* name, const char* path) {
  char target[PT_IMAGE_MAX_LINK + 1];
  size_t size = sizeof target;
  if (sqfs_readlink(w->fs, inode, target, &size) != SQFS_OK) return damaged(w, path, "unreadable link");
  target[PT_IMAGE_MAX_LINK] = '\0';
  if (strlen(target) != inode->xtra.symlink_size) return damaged(w, path, "bad link length");
  return w->sink->symlink(w->ctx, name, target) == 0 ? PT_WALK_OK : sink_failed(w, path);
}

/* One entry of the traversal: checked, then handed to the sink. */
static enum pt_walk_result visit(struct walker* w, sqfs_traverse* trv) {
  const char* name = sqfs_dentry_name(&trv->entry);
  const char* path = trv->path;
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL)
    return damaged(w, path, "a name outside the tree");
  if (++w->entries > w->max_entries) return damaged(w, path, "more entries than inodes (a loop)");
  sqfs_inode inode;
  if (sqfs_inode_get(w->fs, &inode, sqfs_dentry_inode(&trv->entry)) != SQFS_OK)
    return damaged(w, path, "unreadable inode");
  const int type = basic_type(inode.base.inode_type);
  if (type != basic_type(sqfs_dentry_type(&trv->entry))) return damaged(w, path, "the folder and the inode disagree");
  const char* damage = pt_inode_damage(w->fs, &inode, w->image_size);
  if (damage != NULL) return damaged(w, path, damage);
  const mode_t mode = inode.base.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID);
  switch (type) {
    case SQUASHFS_DIR_TYPE:
      if (w->depth >= PT_IMAGE_MAX_DEPTH) return damaged(w, path, "folders nested too deep");
      if (w->sink->enter_dir(w->ctx, name, mode) != 0) return sink_failed(w, path);
      ++w->depth;
      return PT_WALK_OK;
    case SQUASHFS_REG_TYPE: return copy_file(w, &inode, name, path, mode);
    case SQUASHFS_SYMLINK_TYPE: return copy_link(w, &inode, name, path);
    default: return PT_WALK_OK;
  }
}

static enum pt_walk_result walk_all(struct walker* w) {
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, w->fs, sqfs_inode_root(w->fs)) != SQFS_OK) return damaged(w, "/", "unreadable root");
  enum pt_walk_result rc = PT_WALK_OK;
  sqfs_err err = SQFS_OK;
  while (rc == PT_WALK_OK && sqfs_traverse_next(&trv, &err)) {
    if (!trv.dir_end) {
      rc = visit(w, &trv);
    } else if (w->depth > 0) {
      --w->depth;
      if (w->sink->leave_dir(w->ctx) != 0) rc = sink_failed(w, trv.path);
    }
  }
  if (rc == PT_WALK_OK && err != SQFS_OK) rc = damaged(w, trv.path ? trv.path : "/", "unreadable folder");
  sqfs_traverse_close(&trv);
  return rc;
}

enum pt_walk_result pt_image_walk(sqfs* fs, uint64_t image_size, const struct pt_sink* sink, void* ctx, char* why,
                                  size_t why_size) {
  struct walker w;
  memset(&w, 0, sizeof w);
  w.fs = fs;
  w.image_size = image_size;
  w.sink = sink;
  w.ctx = ctx;
  w.why = why;
  w.why_size = why_size;
  w.max_entries = 4 * (uint64_t)fs->sb.inodes + 16;
  w.max_bytes = image_size > (UINT64_MAX - PT_EXPANSION_SLACK) / PT_MAX_EXPANSION
                    ? UINT64_MAX
                    : image_size * PT_MAX_EXPANSION + PT_EXPANSION_SLACK;
  w.buf = malloc(fs->sb.block_size);
  if (w.buf == NULL) {
    say(why, why_size, "out of memory");
    return PT_WALK_SINK;
  }
  const enum pt_walk_result rc = walk_all(&w);
  free(w.buf);
  return rc;
}

#define _GNU_SOURCE
#include "image.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The image's records are read in place. */
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the image reader reads squashfs records in place: little-endian hosts only"
#endif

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
 * not a release (a release unpacks to a few times its size). The same bound holds
 * the metadata the walk reads, so that a loop in the tables ends. */
#define PT_MAX_EXPANSION 256
#define PT_EXPANSION_SLACK (16u << 20)
/* Entries under one folder header, and bytes of a name, at most. */
#define PT_DIR_HEADER_ENTRIES 256
/* An inode costs the metadata budget at most this much. */
#define PT_INODE_COST 64

static void say(char* why, size_t why_size, const char* format, ...) {
  if (why_size == 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(why, why_size, format, ap);
  va_end(ap);
}

static uint64_t expansion_limit(uint64_t image_size) {
  return image_size > (UINT64_MAX - PT_EXPANSION_SLACK) / PT_MAX_EXPANSION
             ? UINT64_MAX
             : image_size * PT_MAX_EXPANSION + PT_EXPANSION_SLACK;
}

/* ---- the superblock and the tables ---- */

/* A block of the tables or the data lies after the superblock and inside the
 * image. (The library's block caches also take position 0 for an empty slot.) */
static int position_ok(const sqfs* fs, uint64_t pos) {
  return pos >= sizeof(struct squashfs_super_block) && pos < fs->sb.bytes_used;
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
      sb->block_log >= 32 || (1u << sb->block_log) != sb->block_size)
    return "bad block size";
  if (sb->bytes_used > image_size || sb->bytes_used < sizeof *sb) return "truncated";
  const uint64_t used = sb->bytes_used;
  if (sb->inode_table_start >= used || sb->directory_table_start >= used ||
      sb->inode_table_start > sb->directory_table_start)
    return "inode or directory table outside the image";
  if (sb->no_ids == 0 || !table_fits(sb->id_table_start, sb->no_ids, 4, used)) return "id table outside the image";
  if (sb->fragments != 0 && !table_fits(sb->fragment_table_start, sb->fragments, 16, used))
    return "fragment table outside the image";
  if (sb->lookup_table_start != (uint64_t)SQUASHFS_INVALID_BLK && !table_fits(sb->lookup_table_start, sb->inodes, 8, used))
    return "export table outside the image";
  return NULL;
}

/* The table of extended attributes' index, which sqfs_init reads whole. */
static const char* xattr_damage(int fd, uint64_t offset, const struct squashfs_super_block* sb) {
  if (sb->xattr_id_table_start == (uint64_t)SQUASHFS_INVALID_BLK) return NULL;
  struct squashfs_xattr_id_table head;
  const uint64_t used = sb->bytes_used;
  if (sb->xattr_id_table_start > used - sizeof head ||
      pread(fd, &head, sizeof head, (off_t)(offset + sb->xattr_id_table_start)) != (ssize_t)sizeof head ||
      !table_fits(sb->xattr_id_table_start + sizeof head, head.xattr_ids, 16, used))
    return "extended attribute table outside the image";
  return NULL;
}

/* The library copies a table's entry out of its metadata block without looking
 * at the block's length: every block must hold the entries it is meant to. */
static const char* table_damage(sqfs* fs, const sqfs_table* table, uint64_t count) {
  const uint64_t bytes = count * table->each;
  for (uint64_t i = 0; i * SQUASHFS_METADATA_SIZE < bytes; ++i) {
    const uint64_t want = bytes - i * SQUASHFS_METADATA_SIZE < SQUASHFS_METADATA_SIZE
                              ? bytes - i * SQUASHFS_METADATA_SIZE
                              : SQUASHFS_METADATA_SIZE;
    sqfs_off_t pos = (sqfs_off_t)table->blocks[i];
    sqfs_block* block = NULL;
    if (!position_ok(fs, table->blocks[i]) || sqfs_md_cache(fs, &pos, &block) != SQFS_OK)
      return "unreadable table block";
    if (block->size < want) return "table block cut short";
  }
  return NULL;
}

int pt_image_open(sqfs* fs, int fd, uint64_t offset, uint64_t image_size, char* why, size_t why_size) {
  struct squashfs_super_block sb;
  if (pread(fd, &sb, sizeof sb, (off_t)offset) != (ssize_t)sizeof sb) {
    say(why, why_size, "truncated");
    return -1;
  }
  const char* damage = superblock_damage(&sb, image_size);
  if (damage == NULL) damage = xattr_damage(fd, offset, &sb);
  if (damage != NULL) {
    say(why, why_size, "%s", damage);
    return -1;
  }
  const sqfs_err err = sqfs_init(fs, fd, (size_t)offset);
  if (err != SQFS_OK) {
    /* sqfs_init has destroyed what it made, but for that one table. */
    sqfs_table_destroy(&fs->xattr_table);
    say(why, why_size, "%s", err == SQFS_BADCOMP ? "compression this runtime does not read" : "unreadable superblock");
    return -1;
  }
  damage = table_damage(fs, &fs->id_table, fs->sb.no_ids);
  if (damage == NULL) damage = table_damage(fs, &fs->frag_table, fs->sb.fragments);
  if (damage != NULL) {
    say(why, why_size, "%s", damage);
    pt_image_close(fs);
    return -1;
  }
  return 0;
}

void pt_image_close(sqfs* fs) {
  sqfs_destroy(fs);
  sqfs_table_destroy(&fs->xattr_table);
}

/* ---- metadata ---- */

/* The library's metadata reader takes a cursor's offset into the block it names
 * without a check: the offset must lie inside that block. Once inside, the reader
 * stays inside on its own. */
static const char* md_start(sqfs* fs, uint64_t block, uint64_t offset) {
  if (!position_ok(fs, block)) return "metadata outside the image";
  sqfs_off_t pos = (sqfs_off_t)block;
  sqfs_block* b = NULL;
  if (sqfs_md_cache(fs, &pos, &b) != SQFS_OK) return "unreadable metadata block";
  return offset < b->size ? NULL : "metadata offset outside its block";
}

struct walker {
  sqfs* fs;
  uint64_t image_size;
  enum pt_walk_mode mode;
  const struct pt_sink* sink;
  void* ctx;
  char* why;
  size_t why_size;
  int depth;
  uint64_t entries;
  uint64_t max_entries;
  uint64_t bytes;     /* file bytes of the tree so far */
  uint64_t max_bytes;
  uint64_t metadata;  /* metadata bytes the walk may still read */
  char* buf;
  size_t path_len;
  char path[PT_IMAGE_MAX_DEPTH * (SQUASHFS_NAME_LEN + 1) + 2];
};

static const char* where(const struct walker* w) { return w->path_len == 0 ? "/" : w->path; }

static enum pt_walk_result damaged(struct walker* w, const char* what) {
  say(w->why, w->why_size, "%s: %s", where(w), what);
  return PT_WALK_DAMAGED;
}

static enum pt_walk_result sink_failed(struct walker* w) {
  const int e = errno;
  say(w->why, w->why_size, "%s", where(w));
  errno = e;
  return PT_WALK_SINK;
}

/* `size` bytes at the cursor, charged to the walk's metadata budget. */
static const char* md_take(struct walker* w, sqfs_md_cursor* cur, void* buf, size_t size) {
  if (size > w->metadata) return "more metadata than the image can hold (a loop)";
  w->metadata -= size;
  return sqfs_md_read(w->fs, cur, buf, size) == SQFS_OK ? NULL : "unreadable metadata";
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

/* What the mount's attribute and folder code would read unchecked. */
static const char* inode_damage(const sqfs* fs, const sqfs_inode* inode) {
  if (inode->base.uid >= fs->sb.no_ids || inode->base.guid >= fs->sb.no_ids) return "owner outside the id table";
  switch (basic_type(inode->base.inode_type)) {
    case SQUASHFS_DIR_TYPE:
      if (inode->xtra.dir.dir_size < 3) return "bad folder length";
      if (inode->xtra.dir.start_block >= fs->sb.bytes_used - fs->sb.directory_table_start)
        return "folder outside the image";
      return NULL;
    case SQUASHFS_SYMLINK_TYPE:
      if (inode->xtra.symlink_size == 0 || inode->xtra.symlink_size > PT_IMAGE_MAX_LINK) return "bad link length";
      return NULL;
    default: return NULL;
  }
}

static const char* inode_read(struct walker* w, sqfs_inode_id id, sqfs_inode* inode) {
  const char* damage = md_start(w->fs, w->fs->sb.inode_table_start + (id >> 16), id & 0xffff);
  if (damage != NULL) return damage;
  if (w->metadata < PT_INODE_COST) return "more metadata than the image can hold (a loop)";
  w->metadata -= PT_INODE_COST;
  if (sqfs_inode_get(w->fs, inode, id) != SQFS_OK) return "unreadable inode";
  return inode_damage(w->fs, inode);
}

/* ---- files ---- */

const char* pt_file_open(struct pt_file* f, sqfs* fs, const sqfs_inode* inode, uint64_t image_size) {
  memset(f, 0, sizeof *f);
  if (basic_type(inode->base.inode_type) != SQUASHFS_REG_TYPE) return "not a file";
  const uint64_t size = inode->xtra.reg.file_size, block = fs->sb.block_size;
  if (inode->xtra.reg.start_block > fs->sb.bytes_used) return "file data outside the image";
  if (size > expansion_limit(image_size)) return "file larger than the image can hold";
  const int tail_in_fragment = inode->xtra.reg.frag_idx != SQUASHFS_INVALID_FRAG && size % block != 0;
  if (inode->xtra.reg.frag_idx != SQUASHFS_INVALID_FRAG &&
      (inode->xtra.reg.frag_idx >= fs->sb.fragments || inode->xtra.reg.frag_off >= block))
    return "fragment outside the fragment table";
  f->fs = fs;
  f->inode = *inode;
  f->blocks = (size + block - 1) / block;
  f->listed = tail_in_fragment ? size / block : f->blocks;
  sqfs_blocklist_init(fs, &f->inode, &f->list);
  return NULL;
}

static size_t block_length(const struct pt_file* f, uint64_t index) {
  const uint64_t block = f->fs->sb.block_size, size = f->inode.xtra.reg.file_size;
  return index + 1 < f->blocks || size % block == 0 ? (size_t)block : (size_t)(size % block);
}

/* The fragment's entry, read by the runtime: the library takes the entry out of
 * its table block, and later the file's tail out of the fragment, without
 * looking at either block's length. */
static const char* fragment_entry(struct pt_file* f, struct squashfs_fragment_entry* entry) {
  sqfs* fs = f->fs;
  const uint64_t at = (uint64_t)f->inode.xtra.reg.frag_idx * sizeof *entry;
  sqfs_off_t pos = (sqfs_off_t)fs->frag_table.blocks[at / SQUASHFS_METADATA_SIZE];
  sqfs_block* table = NULL;
  if (sqfs_md_cache(fs, &pos, &table) != SQFS_OK) return "unreadable fragment table";
  if (table->size < at % SQUASHFS_METADATA_SIZE + sizeof *entry) return "fragment table cut short";
  memcpy(entry, (const char*)table->data + at % SQUASHFS_METADATA_SIZE, sizeof *entry);
  const uint64_t stored = entry->size & ~(uint32_t)SQUASHFS_COMPRESSED_BIT_BLOCK;
  if (stored == 0 || stored > fs->sb.block_size || !position_ok(fs, entry->start_block) ||
      stored > fs->sb.bytes_used - entry->start_block)
    return "fragment outside the image";
  return NULL;
}

static const char* fragment_read(struct pt_file* f, char* out, size_t want) {
  struct squashfs_fragment_entry entry;
  const char* damage = fragment_entry(f, &entry);
  if (damage != NULL) return damage;
  sqfs_block* block = NULL;
  if (sqfs_data_cache(f->fs, &f->fs->frag_cache, (sqfs_off_t)entry.start_block, entry.size, &block) != SQFS_OK)
    return "unreadable fragment";
  const size_t offset = f->inode.xtra.reg.frag_off;
  if (offset > block->size || want > block->size - offset) return "file tail outside its fragment";
  memcpy(out, (const char*)block->data + offset, want);
  return NULL;
}

/* Moves the block list to block `index` (the list stands at block next - 1),
 * from the file's start when it is past it. */
static const char* list_seek(struct pt_file* f, uint64_t index) {
  if (f->next > index + 1) {
    sqfs_blocklist_init(f->fs, &f->inode, &f->list);
    f->next = 0;
  }
  while (f->next < index + 1) {
    if (sqfs_blocklist_next(&f->list) != SQFS_OK) return "unreadable block list";
    ++f->next;
  }
  return NULL;
}

/* Where the list stands must be a block inside the image, no longer than a block
 * (or a hole, which reads nothing). */
static const char* listed_block_damage(const struct pt_file* f) {
  const uint64_t used = f->fs->sb.bytes_used, stored = f->list.input_size;
  if (stored == 0) return NULL;
  if (stored > f->fs->sb.block_size) return "a block longer than the image's block size";
  if (!position_ok(f->fs, f->list.block) || stored > used - f->list.block) return "file data outside the image";
  return NULL;
}

const char* pt_file_block(struct pt_file* f, uint64_t index, char* out, size_t* size) {
  if (index >= f->blocks) return "a block after the file's end";
  const size_t want = block_length(f, index);
  *size = want;
  if (index >= f->listed) return fragment_read(f, out, want);
  const char* damage = list_seek(f, index);
  if (damage == NULL) damage = listed_block_damage(f);
  if (damage != NULL) return damage;
  if (f->list.input_size == 0) {
    memset(out, 0, want); /* a hole */
    return NULL;
  }
  sqfs_block* block = NULL;
  if (sqfs_data_cache(f->fs, &f->fs->data_cache, (sqfs_off_t)f->list.block, f->list.header, &block) != SQFS_OK)
    return "unreadable file data";
  if (block->size != want) return "a block of the wrong length";
  memcpy(out, block->data, want);
  return NULL;
}

/* The mount's reads check each block's bytes as they go; before the mount, the
 * block list and the fragment entry are checked as the walk meets the file,
 * without unpacking any data. */
static const char* file_check(struct walker* w, struct pt_file* f) {
  for (uint64_t i = 0; i < f->listed; ++i) {
    if (w->metadata < sizeof(uint32_t)) return "more metadata than the image can hold (a loop)";
    w->metadata -= sizeof(uint32_t);
    const char* damage = list_seek(f, i);
    if (damage == NULL) damage = listed_block_damage(f);
    if (damage != NULL) return damage;
  }
  if (f->listed == f->blocks) return NULL;
  struct squashfs_fragment_entry entry;
  return fragment_entry(f, &entry);
}

static enum pt_walk_result copy_file(struct walker* w, const sqfs_inode* inode, const char* name, mode_t mode) {
  const uint64_t size = inode->xtra.reg.file_size;
  if (size > w->max_bytes - w->bytes) return damaged(w, "the tree is larger than the image can hold");
  w->bytes += size;
  struct pt_file f;
  const char* damage = pt_file_open(&f, w->fs, inode, w->image_size);
  if (damage == NULL && w->mode == PT_WALK_CHECK) damage = file_check(w, &f);
  if (damage != NULL) return damaged(w, damage);
  if (w->mode == PT_WALK_CHECK) return PT_WALK_OK;
  if (w->sink->begin_file(w->ctx, name, mode) != 0) return sink_failed(w);
  for (uint64_t i = 0; i < f.blocks; ++i) {
    size_t n = 0;
    damage = pt_file_block(&f, i, w->buf, &n);
    if (damage != NULL) {
      (void)w->sink->end_file(w->ctx);
      return damaged(w, damage);
    }
    if (w->sink->file_data(w->ctx, w->buf, n) != 0) {
      const int e = errno;
      (void)w->sink->end_file(w->ctx);
      errno = e;
      return sink_failed(w);
    }
  }
  return w->sink->end_file(w->ctx) == 0 ? PT_WALK_OK : sink_failed(w);
}

static enum pt_walk_result copy_link(struct walker* w, const sqfs_inode* inode, const char* name) {
  char target[PT_IMAGE_MAX_LINK + 1];
  sqfs_md_cursor cur = inode->next;
  const size_t size = inode->xtra.symlink_size;
  const char* damage = md_take(w, &cur, target, size);
  if (damage != NULL) return damaged(w, damage);
  target[size] = '\0';
  if (strlen(target) != size) return damaged(w, "bad link length");
  if (w->mode == PT_WALK_CHECK) return PT_WALK_OK;
  return w->sink->symlink(w->ctx, name, target) == 0 ? PT_WALK_OK : sink_failed(w);
}

/* ---- folders ---- */

/* A folder's index (large folders only) lets the library's lookup jump to one of
 * the folder's headers: each entry must name exactly the position of a header the
 * walk reads, else the library would read a name's length from any byte. */
struct jump {
  uint64_t at;    /* the header's position in the listing */
  uint64_t block; /* the metadata block the library starts from */
  uint64_t offset;
};

/* A folder's listing being read: headers, each followed by its entries. */
struct listing {
  sqfs_md_cursor cur;
  uint64_t left;      /* bytes of the listing not read yet */
  uint64_t at;        /* bytes read */
  uint32_t entries;   /* entries left under the current header */
  uint32_t inode_block;
  struct jump* jumps;
  size_t jump_count;
  size_t jumps_met;
};

struct entry {
  sqfs_inode_id inode;
  int type;
  char name[SQUASHFS_NAME_LEN + 1];
};

static const char* index_read(struct walker* w, const sqfs_inode* folder, struct listing* l) {
  const size_t count = folder->base.inode_type == SQUASHFS_LDIR_TYPE ? folder->xtra.dir.idx_count : 0;
  if (count == 0) return NULL;
  /* Each entry names a header of its own, and a header holds at least one entry. */
  const size_t smallest = sizeof(struct squashfs_dir_header) + sizeof(struct squashfs_dir_entry) + 1;
  if (count > l->left / smallest) return "folder index longer than its folder";
  l->jumps = calloc(count, sizeof *l->jumps);
  if (l->jumps == NULL) return "out of memory";
  l->jump_count = count;
  sqfs_md_cursor cur = folder->next;
  char name[SQUASHFS_NAME_LEN];
  for (size_t i = 0; i < count; ++i) {
    struct squashfs_dir_index index;
    const char* damage = md_take(w, &cur, &index, sizeof index);
    if (damage != NULL) return damage;
    if (index.size >= SQUASHFS_NAME_LEN) return "folder index name too long";
    damage = md_take(w, &cur, name, index.size + 1);
    if (damage != NULL) return damage;
    l->jumps[i].at = index.index;
    l->jumps[i].block = w->fs->sb.directory_table_start + index.start_block;
    l->jumps[i].offset = (folder->xtra.dir.offset + (uint64_t)index.index) % SQUASHFS_METADATA_SIZE;
  }
  return NULL;
}

static const char* listing_open(struct walker* w, const sqfs_inode* folder, struct listing* l) {
  memset(l, 0, sizeof *l);
  l->cur.block = (sqfs_off_t)(w->fs->sb.directory_table_start + folder->xtra.dir.start_block);
  l->cur.offset = folder->xtra.dir.offset;
  l->left = folder->xtra.dir.dir_size - 3;
  if (l->left > 0) {
    const char* damage = md_start(w->fs, (uint64_t)l->cur.block, (uint64_t)l->cur.offset);
    if (damage != NULL) return damage;
  }
  return index_read(w, folder, l);
}

/* A header starts here: every index entry for this position must agree with it. */
static const char* header_met(struct listing* l) {
  for (; l->jumps_met < l->jump_count && l->jumps[l->jumps_met].at == l->at; ++l->jumps_met) {
    const struct jump* j = &l->jumps[l->jumps_met];
    if (j->block != (uint64_t)l->cur.block || j->offset != (uint64_t)l->cur.offset)
      return "folder index points beside a header";
  }
  if (l->jumps_met < l->jump_count && l->jumps[l->jumps_met].at < l->at) return "folder index points beside a header";
  return NULL;
}

static const char* listing_take(struct walker* w, struct listing* l, void* buf, size_t size) {
  if (size > l->left) return "folder listing cut short";
  l->left -= size;
  l->at += size;
  return md_take(w, &l->cur, buf, size);
}

/* The next entry into `e`; *found is 0 at the listing's end. */
static const char* listing_next(struct walker* w, struct listing* l, struct entry* e, int* found) {
  *found = 0;
  const char* damage = NULL;
  if (l->entries == 0) {
    if (l->left == 0) return l->jumps_met == l->jump_count ? NULL : "folder index points past the listing";
    struct squashfs_dir_header header;
    if ((damage = header_met(l)) != NULL || (damage = listing_take(w, l, &header, sizeof header)) != NULL)
      return damage;
    if (header.count >= PT_DIR_HEADER_ENTRIES) return "too many entries under one folder header";
    l->entries = header.count + 1;
    l->inode_block = header.start_block;
  }
  struct squashfs_dir_entry raw;
  if ((damage = listing_take(w, l, &raw, sizeof raw)) != NULL) return damage;
  if (raw.size >= SQUASHFS_NAME_LEN) return "name too long";
  if ((damage = listing_take(w, l, e->name, raw.size + 1u)) != NULL) return damage;
  e->name[raw.size + 1u] = '\0';
  if (strlen(e->name) != raw.size + 1u) return "a name outside the tree";
  --l->entries;
  e->inode = ((sqfs_inode_id)l->inode_block << 16) | raw.offset;
  e->type = raw.type;
  *found = 1;
  return NULL;
}

static enum pt_walk_result walk_folder(struct walker* w, const sqfs_inode* folder);

static int path_push(struct walker* w, const char* name) {
  const size_t n = strlen(name);
  if (w->path_len + 1 + n + 1 > sizeof w->path) return -1;
  w->path[w->path_len] = '/';
  memcpy(w->path + w->path_len + 1, name, n + 1);
  w->path_len += 1 + n;
  return 0;
}

static enum pt_walk_result visit_folder(struct walker* w, const sqfs_inode* inode, const char* name, mode_t mode) {
  if (w->depth >= PT_IMAGE_MAX_DEPTH) return damaged(w, "folders nested too deep");
  if (w->mode == PT_WALK_EXTRACT && w->sink->enter_dir(w->ctx, name, mode) != 0) return sink_failed(w);
  ++w->depth;
  const enum pt_walk_result rc = walk_folder(w, inode);
  if (rc != PT_WALK_OK) return rc;
  --w->depth;
  if (w->mode == PT_WALK_EXTRACT && w->sink->leave_dir(w->ctx) != 0) return sink_failed(w);
  return PT_WALK_OK;
}

/* One entry: checked, then handed to the sink. */
static enum pt_walk_result visit(struct walker* w, const struct entry* e) {
  const char* name = e->name;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL)
    return damaged(w, "a name outside the tree");
  if (path_push(w, name) != 0) return damaged(w, "path too long");
  if (++w->entries > w->max_entries) return damaged(w, "more entries than inodes (a loop)");
  sqfs_inode inode;
  const char* damage = inode_read(w, e->inode, &inode);
  if (damage != NULL) return damaged(w, damage);
  const int type = basic_type(inode.base.inode_type);
  if (type != basic_type(e->type)) return damaged(w, "the folder and the inode disagree");
  const mode_t mode = inode.base.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID);
  switch (type) {
    case SQUASHFS_DIR_TYPE: return visit_folder(w, &inode, name, mode);
    case SQUASHFS_REG_TYPE: return copy_file(w, &inode, name, mode);
    case SQUASHFS_SYMLINK_TYPE: return copy_link(w, &inode, name);
    default: return PT_WALK_OK;
  }
}

static enum pt_walk_result walk_folder(struct walker* w, const sqfs_inode* folder) {
  struct listing l;
  const char* damage = listing_open(w, folder, &l);
  const size_t path_len = w->path_len;
  enum pt_walk_result rc = PT_WALK_OK;
  while (damage == NULL && rc == PT_WALK_OK) {
    struct entry e;
    int found = 0;
    damage = listing_next(w, &l, &e, &found);
    if (damage != NULL || !found) break;
    rc = visit(w, &e);
    if (rc == PT_WALK_OK) {
      w->path_len = path_len;
      w->path[path_len] = '\0';
    }
  }
  free(l.jumps);
  if (damage != NULL) return damaged(w, damage);
  return rc;
}

enum pt_walk_result pt_image_walk(sqfs* fs, uint64_t image_size, enum pt_walk_mode mode, const struct pt_sink* sink,
                                  void* ctx, char* why, size_t why_size) {
  struct walker* w = calloc(1, sizeof *w);
  if (w == NULL || (w->buf = malloc(fs->sb.block_size)) == NULL) {
    free(w);
    say(why, why_size, "out of memory");
    errno = ENOMEM;
    return PT_WALK_SINK;
  }
  w->fs = fs;
  w->image_size = image_size;
  w->mode = mode;
  w->sink = sink;
  w->ctx = ctx;
  w->why = why;
  w->why_size = why_size;
  w->max_entries = 4 * (uint64_t)fs->sb.inodes + 16;
  w->max_bytes = expansion_limit(image_size);
  w->metadata = expansion_limit(image_size);
  sqfs_inode root;
  const char* damage = inode_read(w, sqfs_inode_root(fs), &root);
  enum pt_walk_result rc;
  if (damage != NULL) {
    rc = damaged(w, damage);
  } else if (basic_type(root.base.inode_type) != SQUASHFS_DIR_TYPE) {
    rc = damaged(w, "the root is no folder");
  } else {
    rc = walk_folder(w, &root);
  }
  free(w->buf);
  free(w);
  return rc;
}

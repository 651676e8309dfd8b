/* The ELF runtime at the head of the release AppImage (type 2: "AI" and 2 at byte 8
 * of the ELF header, update information in the section .upd_info). The squashfs
 * image of the program follows the runtime's last byte; scripts/package writes its
 * length and XXH3 digest into the section .image_digest, and every start checks
 * them first, so that a damaged or cut download is refused by name before any of
 * it is mounted or run.
 *
 * Run, it mounts the image through FUSE (libsquashfuse over libfuse 3, both linked
 * in) when the host allows it, else it unpacks the image into a private temporary
 * folder in a place where programs may run, and runs AppRun from there with
 * APPIMAGE, APPDIR, OWD and ARGV0 set; when the program ends the mount or the folder
 * goes away and the runtime ends with the program's status. The --appimage-*
 * options are the runtime's own (--appimage-help lists them) and never reach the
 * program.
 *
 * Every reading of the image is bounded (image.h): a damaged tree is refused by
 * name before the mount or during the unpacking, never read out of bounds.
 *
 * Unpacking works relative to folder descriptors and never follows a symbolic link,
 * so that another user who can write the working folder cannot redirect the tree.
 *
 * One thread serves the mount; the main thread waits for the program. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <squashfuse/ll.h>

#include "image.h"

#define RUNTIME_NAME "Pellam-Tarnovel"
#ifndef PT_RUNTIME_VERSION
#define PT_RUNTIME_VERSION "0"
#endif

/* Written by scripts/package: the image's length and digest. Read through a
 * volatile object, since the compiler sees only the zeros it was built with. */
struct image_record {
  char magic[8];
  uint64_t length;
  uint64_t digest;
  uint64_t reserved;
};
__attribute__((used, section(".image_digest"), aligned(8))) static volatile const struct image_record kImageRecord = {
    {'P', 'T', 'I', 'M', 'A', 'G', 'E', '1'}, 0, 0, 0};
/* The AppImage update information: 1024 bytes, empty without a release feed. */
__attribute__((used, section(".upd_info"))) static volatile const char kUpdateInformation[1024] = {0};

static void die(const char* what, const char* detail) {
  fprintf(stderr, "%s: %s%s%s\n", RUNTIME_NAME, what, detail ? ": " : "", detail ? detail : "");
  exit(127);
}

struct self {
  char path[PATH_MAX];
  uint64_t offset;
  uint64_t length;
};

/* Where the runtime's own bytes end: the furthest of its section table and segments. */
static uint64_t runtime_end(int fd, const char* self) {
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    die(self, "non è un file ELF a 64 bit");
  uint64_t end = eh.e_shoff + (uint64_t)eh.e_shnum * eh.e_shentsize;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) != (ssize_t)sizeof ph)
      die(self, "intestazioni del programma troncate");
    if (ph.p_offset + ph.p_filesz > end) end = ph.p_offset + ph.p_filesz;
  }
  return end;
}

static void damaged(const char* self, const char* why) {
  fprintf(stderr, "%s: il file AppImage è danneggiato (%s): scaricalo di nuovo: %s\n", RUNTIME_NAME, why, self);
  exit(127);
}

/* The image after the runtime must be the one scripts/package recorded. */
static void check_image(int fd, struct self* s) {
  s->offset = runtime_end(fd, s->path);
  struct stat st;
  if (fstat(fd, &st) != 0) die(s->path, strerror(errno));
  const uint64_t length = kImageRecord.length;
  if (length == 0) damaged(s->path, "manca l'impronta dell'immagine");
  if (s->offset > (uint64_t)st.st_size || length > (uint64_t)st.st_size - s->offset) damaged(s->path, "troncato");
  XXH3_state_t* state = XXH3_createState();
  if (state == NULL || XXH3_64bits_reset(state) != XXH_OK) die("memoria esaurita", NULL);
  static char buf[1 << 20];
  for (uint64_t at = 0; at < length;) {
    const size_t want = length - at < sizeof buf ? (size_t)(length - at) : sizeof buf;
    const ssize_t n = pread(fd, buf, want, (off_t)(s->offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) damaged(s->path, n < 0 ? strerror(errno) : "troncato");
    (void)XXH3_64bits_update(state, buf, (size_t)n);
    at += (uint64_t)n;
  }
  const uint64_t digest = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  if (digest != kImageRecord.digest) damaged(s->path, "l'impronta non corrisponde");
  s->length = length;
}

/* ---- unpacking ---- */

/* The walk's sink: the open folders from the tree's root down, and the file being
 * written. Every name is one component below an open folder. */
struct extractor {
  int dirs[PT_IMAGE_MAX_DEPTH + 1];
  int depth;
  int file;
  mode_t file_mode;
};

static int top(const struct extractor* x) { return x->dirs[x->depth]; }

/* The folder `name` below `parent`, made when missing, opened without following a
 * link and given `mode` (plus the owner's rights, so that it can be filled). */
static int open_dir_at(int parent, const char* name, mode_t mode) {
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0) {
    e = errno;
  } else if (st.st_uid != geteuid()) {
    e = EPERM;
  } else if (fchmod(fd, mode | S_IRWXU) != 0) {
    e = errno;
  }
  if (e != 0) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

/* A name the tree already holds is replaced, never written through. */
static int clear_name(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  return -1;
}

static int x_enter_dir(void* ctx, const char* name, mode_t mode) {
  struct extractor* x = ctx;
  const int fd = open_dir_at(top(x), name, mode);
  if (fd < 0) return -1;
  x->dirs[++x->depth] = fd;
  return 0;
}

static int x_leave_dir(void* ctx) {
  struct extractor* x = ctx;
  close(x->dirs[x->depth--]);
  return 0;
}

static int x_begin_file(void* ctx, const char* name, mode_t mode) {
  struct extractor* x = ctx;
  if (clear_name(top(x), name) != 0) return -1;
  x->file = openat(top(x), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  x->file_mode = mode;
  return x->file < 0 ? -1 : 0;
}

static int x_file_data(void* ctx, const char* data, size_t size) {
  struct extractor* x = ctx;
  for (size_t done = 0; done < size;) {
    const ssize_t w = write(x->file, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    done += (size_t)w;
  }
  return 0;
}

static int x_end_file(void* ctx) {
  struct extractor* x = ctx;
  int rc = fchmod(x->file, x->file_mode);
  const int e = errno;
  if (close(x->file) != 0 && rc == 0) rc = -1;
  x->file = -1;
  if (rc != 0 && e != 0) errno = e;
  return rc;
}

static int x_symlink(void* ctx, const char* name, const char* target) {
  struct extractor* x = ctx;
  if (clear_name(top(x), name) != 0) return -1;
  return symlinkat(target, top(x), name);
}

static const struct pt_sink kExtractSink = {x_enter_dir, x_leave_dir, x_begin_file, x_file_data, x_end_file, x_symlink};

/* Unpacks the whole image into `name` below the folder `parent` (made when missing,
 * refused when it is a link or another user's). */
static int extract_at(const struct self* s, int parent, const char* name) {
  const int image = open(s->path, O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, s->path, strerror(errno));
    return -1;
  }
  sqfs fs;
  char why[PATH_MAX + 128];
  if (pt_image_open(&fs, image, s->offset, s->length, why, sizeof why) != 0) {
    close(image);
    damaged(s->path, why);
  }
  struct extractor x;
  memset(&x, 0, sizeof x);
  x.file = -1;
  x.dirs[0] = open_dir_at(parent, name, 0755);
  int rc = 0;
  if (x.dirs[0] < 0) {
    fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, name,
            errno == ELOOP || errno == ENOTDIR ? "non è una cartella (un collegamento simbolico?)" : strerror(errno));
    rc = -1;
  } else {
    const enum pt_walk_result r = pt_image_walk(&fs, s->length, PT_WALK_EXTRACT, &kExtractSink, &x, why, sizeof why);
    if (r == PT_WALK_SINK) fprintf(stderr, "%s: %s/%s: %s\n", RUNTIME_NAME, name, why, strerror(errno));
    if (r == PT_WALK_DAMAGED)
      fprintf(stderr, "%s: il file AppImage è danneggiato (%s): scaricalo di nuovo: %s\n", RUNTIME_NAME, why, s->path);
    rc = r == PT_WALK_OK ? 0 : -1;
    if (x.file >= 0) close(x.file);
    for (int i = x.depth; i >= 0; --i) close(x.dirs[i]);
  }
  pt_image_close(&fs);
  close(image);
  return rc;
}

/* Removes `name` below `parent` and everything in it, following no link. */
static int remove_tree_at(int parent, const char* name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0);
  if (depth > PT_IMAGE_MAX_DEPTH + 2) return -1;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (d == NULL) {
    close(fd);
    return -1;
  }
  int rc = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (remove_tree_at(dirfd(d), e->d_name, depth + 1) != 0) rc = -1;
  }
  closedir(d);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? rc : -1;
}

/* ---- running ---- */

static volatile pid_t program_pid = 0;

static void pass_signal(int sig) {
  if (program_pid > 0) kill(program_pid, sig);
}

static void noexec_hint(const char* folder) {
  fprintf(stderr,
          "%s: senza FUSE il programma si scompatta in una cartella temporanea, ma in %s non si possono avviare "
          "programmi (noexec). Indica un'altra cartella con TMPDIR (per esempio TMPDIR=\"$HOME/.cache\") oppure "
          "installa FUSE (sudo apt install fuse3).\n",
          RUNTIME_NAME, folder);
}

static pid_t start_program(const char* appdir, const char* self, char** argv, int skip_fd, const char* unpacked_in) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) die("percorso troppo lungo", appdir);
  char cwd[PATH_MAX];
  const char* owd = getcwd(cwd, sizeof cwd) ? cwd : "";
  pid_t pid = fork();
  if (pid < 0) die("fork", strerror(errno));
  if (pid == 0) {
    if (skip_fd >= 0) close(skip_fd);
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("OWD", owd, 1);
    setenv("ARGV0", argv[0], 1);
    argv[0] = apprun;
    execv(apprun, argv);
    const int e = errno;
    fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, apprun, strerror(e));
    if ((e == EACCES || e == EPERM) && unpacked_in != NULL) noexec_hint(unpacked_in);
    _exit(127);
  }
  program_pid = pid;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pass_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);
  return pid;
}

static int wait_program(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

static const char* temp_root(void) {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

/* A folder that exists, may be written, and whose mount lets programs run. */
static int runnable_folder(const char* path) {
  struct statvfs vfs;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0 && statvfs(path, &vfs) == 0 &&
         (vfs.f_flag & ST_NOEXEC) == 0;
}

/* Where to unpack: TMPDIR, /tmp, then ~/.cache, the first where programs may run.
 * Empty when none is; `first` is then the folder the person would expect. */
static int unpack_root(char* out, size_t size, const char** first) {
  const char* home = getenv("HOME");
  char cache[PATH_MAX] = "";
  if (home && *home) snprintf(cache, sizeof cache, "%s/.cache", home);
  const char* tmpdir = getenv("TMPDIR");
  const char* places[] = {tmpdir && *tmpdir ? tmpdir : NULL, "/tmp", cache[0] ? cache : NULL};
  *first = temp_root();
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    if (places[i] == NULL || !runnable_folder(places[i])) continue;
    if (snprintf(out, size, "%s", places[i]) >= (int)size) continue;
    return 0;
  }
  return -1;
}

static int run_extracted(const struct self* s, char** argv) {
  char place[PATH_MAX];
  const char* expected = NULL;
  if (unpack_root(place, sizeof place, &expected) != 0) {
    noexec_hint(expected);
    return 127;
  }
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/.pellamtarnovel-XXXXXX", place) >= (int)sizeof dir) die("percorso troppo lungo", place);
  if (mkdtemp(dir) == NULL) die(dir, strerror(errno));
  const int dirfd_ = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd_ < 0) die(dir, strerror(errno));
  int status = 127;
  if (extract_at(s, dirfd_, "root") == 0) {
    char root[PATH_MAX + 8];
    snprintf(root, sizeof root, "%s/root", dir);
    status = wait_program(start_program(root, s->path, argv, -1, place));
  }
  (void)remove_tree_at(dirfd_, "root", 0);
  close(dirfd_);
  rmdir(dir);
  return status;
}

static int fuse_usable(void) {
  struct stat st;
  if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode) || access("/dev/fuse", R_OK | W_OK) != 0) return 0;
  /* Without root, libfuse mounts through the setuid helper. */
  if (geteuid() == 0) return 1;
  return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0;
}

/* The mount's state, handed to every request: the library's own first, so that
 * its operations find it where they expect. The library serves folders, inodes
 * and links of a tree the walk checked before the mount; file reads go through
 * the runtime's reader, which checks each block as it reads it. */
struct mount_state {
  sqfs_ll ll;
  int image;
  uint64_t image_size;
  char* block; /* one block, for the single thread that serves the mount */
};

struct served_mount {
  char dir[PATH_MAX];
  struct mount_state* state;
  sqfs_ll_chan chan;
  pthread_t server;
};

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  sqfs_ll_i lli;
  if (sqfs_ll_iget(req, &lli, ino) != SQFS_OK) return; /* answered already */
  struct mount_state* st = (struct mount_state*)lli.ll;
  struct pt_file* f = malloc(sizeof *f);
  if (f == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  if (pt_file_open(f, &st->ll.fs, &lli.inode, st->image_size) != NULL) {
    free(f);
    fuse_reply_err(req, S_ISDIR(lli.inode.base.mode) ? EISDIR : EIO);
    return;
  }
  fi->fh = (uintptr_t)f;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  free((struct pt_file*)(uintptr_t)fi->fh);
  fi->fh = 0;
  fuse_reply_err(req, 0);
}

/* Copies [off, off + size) of the file, block by block; a damaged block is EIO. */
static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)ino;
  struct mount_state* st = fuse_req_userdata(req);
  struct pt_file* f = (struct pt_file*)(uintptr_t)fi->fh;
  const uint64_t file_size = f->inode.xtra.reg.file_size, block = st->ll.fs.sb.block_size;
  if (off < 0 || (uint64_t)off >= file_size) {
    fuse_reply_buf(req, NULL, 0);
    return;
  }
  if (size > file_size - (uint64_t)off) size = (size_t)(file_size - (uint64_t)off);
  char* out = malloc(size ? size : 1);
  if (out == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  size_t done = 0;
  while (done < size) {
    const uint64_t at = (uint64_t)off + done, within = at % block;
    size_t n = 0;
    if (pt_file_block(f, at / block, st->block, &n) != NULL || within >= n) {
      free(out);
      fuse_reply_err(req, EIO);
      return;
    }
    const size_t take = n - within < size - done ? (size_t)(n - within) : size - done;
    memcpy(out + done, st->block + within, take);
    done += take;
  }
  fuse_reply_buf(req, out, size);
  free(out);
}

static void* serve_mount(void* arg) {
  struct served_mount* m = arg;
  fuse_session_loop(m->chan.session);
  return NULL;
}

static void close_state(struct mount_state* st) {
  sqfs_ll_destroy(&st->ll);
  sqfs_table_destroy(&st->ll.fs.xattr_table); /* what pt_image_close adds to sqfs_destroy */
  close(st->image);
  free(st->block);
  free(st);
}

/* The image opened and its whole tree checked, ready for the library's mount
 * code; a damaged image ends the runtime here, by name. */
static struct mount_state* open_state(const struct self* s) {
  struct mount_state* st = calloc(1, sizeof *st);
  if (st == NULL) die("memoria esaurita", NULL);
  st->image_size = s->length;
  st->image = open(s->path, O_RDONLY | O_CLOEXEC);
  if (st->image < 0) die(s->path, strerror(errno));
  char why[PATH_MAX + 128];
  if (pt_image_open(&st->ll.fs, st->image, s->offset, s->length, why, sizeof why) != 0) damaged(s->path, why);
  const enum pt_walk_result r = pt_image_walk(&st->ll.fs, s->length, PT_WALK_CHECK, NULL, NULL, why, sizeof why);
  if (r == PT_WALK_DAMAGED) damaged(s->path, why);
  if (r != PT_WALK_OK) die(why, strerror(errno));
  st->block = malloc(st->ll.fs.sb.block_size);
  if (st->block == NULL || sqfs_ll_init(&st->ll) != SQFS_OK) die("memoria esaurita", NULL);
  return st;
}

/* Mounts the image on a fresh folder; -1 when the mount could not be made. */
static int mount_image(const struct self* s, struct served_mount* m) {
  memset(m, 0, sizeof *m);
  if (snprintf(m->dir, sizeof m->dir, "%s/.mount_pellamtarnovel-XXXXXX", temp_root()) >= (int)sizeof m->dir) return -1;
  m->state = open_state(s);
  if (mkdtemp(m->dir) == NULL) {
    close_state(m->state);
    return -1;
  }
  /* No extended attributes: release images carry none, and the library would
   * read their table unchecked. */
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = op_release;
  ops.read = op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  char* fuse_argv[] = {(char*)"pellamtarnovel-runtime", (char*)"-o", (char*)"ro,nodev,nosuid", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  if (sqfs_ll_mount(&m->chan, m->dir, &args, &ops, sizeof ops, m->state) != SQFS_OK) {
    close_state(m->state);
    rmdir(m->dir);
    return -1;
  }
  if (pthread_create(&m->server, NULL, serve_mount, m) != 0) {
    sqfs_ll_unmount(&m->chan, m->dir);
    close_state(m->state);
    rmdir(m->dir);
    return -1;
  }
  return 0;
}

static void unmount_image(struct served_mount* m) {
  /* The unmount ends the serving loop's read. */
  fuse_session_exit(m->chan.session);
  fuse_session_unmount(m->chan.session);
  pthread_join(m->server, NULL);
  fuse_session_destroy(m->chan.session);
  close_state(m->state);
  rmdir(m->dir);
}

/* Returns -1 when the mount could not be made, so that the caller unpacks instead. */
static int run_mounted(const struct self* s, char** argv) {
  struct served_mount m;
  if (mount_image(s, &m) != 0) return -1;
  const int status = wait_program(start_program(m.dir, s->path, argv, fuse_session_fd(m.chan.session), NULL));
  unmount_image(&m);
  return status;
}

/* --appimage-mount: the mount stays until a signal ends the runtime. */
static int mount_only(const struct self* s) {
  if (!fuse_usable()) die("--appimage-mount ha bisogno di FUSE (/dev/fuse e fusermount3, sudo apt install fuse3)", NULL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  /* Blocked before the serving thread starts, so that only sigwait takes them. */
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  struct served_mount m;
  if (mount_image(s, &m) != 0) die("il montaggio con FUSE non è riuscito", NULL);
  printf("%s\n", m.dir);
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  unmount_image(&m);
  return 0;
}

static void help(void) {
  printf("Pellam-Tarnovel: runtime dell'AppImage %s\n"
         "  --appimage-help               questo testo\n"
         "  --appimage-version            la versione del runtime\n"
         "  --appimage-offset             dove comincia l'immagine squashfs in questo file\n"
         "  --appimage-extract            scompatta l'immagine in ./squashfs-root\n"
         "  --appimage-extract-and-run    scompatta in una cartella temporanea privata, avvia il programma senza "
         "FUSE e toglie la cartella alla fine\n"
         "  --appimage-mount              monta l'immagine con FUSE e scrive dove; la smonta con Ctrl-C\n"
         "  --appimage-updateinformation  scrive l'informazione di aggiornamento\n"
         "Gli altri argomenti vanno al programma. Con APPIMAGE_EXTRACT_AND_RUN=1 scompatta sempre; TMPDIR sceglie "
         "la cartella dove scompatta.\n",
         PT_RUNTIME_VERSION);
}

static void update_information(void) {
  char text[sizeof kUpdateInformation + 1];
  for (size_t i = 0; i < sizeof kUpdateInformation; ++i) text[i] = kUpdateInformation[i];
  text[sizeof kUpdateInformation] = '\0';
  printf("%s\n", text);
}

int main(int argc, char** argv) {
  struct self s;
  memset(&s, 0, sizeof s);
  const ssize_t n = readlink("/proc/self/exe", s.path, sizeof s.path - 1);
  if (n <= 0) die("/proc/self/exe", strerror(errno));
  s.path[n] = '\0';
  const char* option = argc >= 2 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] : NULL;
  if (option && strcmp(option, "--appimage-help") == 0) return help(), 0;
  if (option && strcmp(option, "--appimage-version") == 0) return printf("%s\n", PT_RUNTIME_VERSION), 0;
  if (option && strcmp(option, "--appimage-updateinformation") == 0) return update_information(), 0;
  const int self_fd = open(s.path, O_RDONLY | O_CLOEXEC);
  if (self_fd < 0) die(s.path, strerror(errno));
  check_image(self_fd, &s);
  close(self_fd);
  if (option && strcmp(option, "--appimage-offset") == 0) return printf("%llu\n", (unsigned long long)s.offset), 0;
  if (option && strcmp(option, "--appimage-extract") == 0) {
    if (argc > 2) die("--appimage-extract non vuole argomenti: scrive tutto l'albero", NULL);
    return extract_at(&s, AT_FDCWD, "squashfs-root") == 0 ? 0 : 1;
  }
  if (option && strcmp(option, "--appimage-mount") == 0) return mount_only(&s);
  const int unpack = (option && strcmp(option, "--appimage-extract-and-run") == 0) ||
                     getenv("APPIMAGE_EXTRACT_AND_RUN") != NULL;
  if (option && !unpack) {
    fprintf(stderr, "%s: opzione sconosciuta %s (--appimage-help le elenca)\n", RUNTIME_NAME, option);
    return 2;
  }
  if (option) {
    /* The program sees the arguments after the runtime's own option. */
    argv[1] = argv[0];
    ++argv;
  }
  if (!unpack && fuse_usable()) {
    const int status = run_mounted(&s, argv);
    if (status >= 0) return status;
  }
  return run_extracted(&s, argv);
}

/* The ELF runtime at the head of the release AppImage. The squashfs image of the
 * program follows the runtime's last byte. Run, it mounts that image through FUSE
 * (libsquashfuse over libfuse 3, both linked in) when the host allows it, else it
 * unpacks the image into a private temporary directory, and runs AppRun from there
 * with APPIMAGE, APPDIR, OWD and ARGV0 set; when the program ends the mount or the
 * directory goes away and the runtime ends with the program's status.
 *
 * --appimage-extract writes the tree to ./squashfs-root (the installer's script
 * relies on it); --appimage-offset prints where the image starts.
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
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

#define RUNTIME_NAME "Pellam-Tarnovel"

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

static void die(const char* what, const char* detail) {
  fprintf(stderr, "%s: %s%s%s\n", RUNTIME_NAME, what, detail ? ": " : "", detail ? detail : "");
  exit(127);
}

/* Where the runtime's own bytes end: the furthest of its section table and segments. */
static uint64_t runtime_end(const char* self) {
  int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(self, strerror(errno));
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    die(self, "not a 64-bit ELF file");
  uint64_t end = eh.e_shoff + (uint64_t)eh.e_shnum * eh.e_shentsize;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (pread(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) != (ssize_t)sizeof ph)
      die(self, "truncated program headers");
    if (ph.p_offset + ph.p_filesz > end) end = ph.p_offset + ph.p_filesz;
  }
  char magic[4];
  if (pread(fd, magic, sizeof magic, (off_t)end) != (ssize_t)sizeof magic || memcmp(magic, "hsqs", 4) != 0)
    die(self, "no squashfs image after the runtime");
  close(fd);
  return end;
}

/* ---- extraction ---- */

static int write_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t mode) {
  /* A name the tree already holds is replaced, never written through. */
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  static char buf[1 << 17];
  sqfs_off_t at = 0;
  const sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  while (at < size) {
    sqfs_off_t n = size - at < (sqfs_off_t)sizeof buf ? size - at : (sqfs_off_t)sizeof buf;
    if (sqfs_read_range(fs, inode, at, &n, buf) != SQFS_OK || n <= 0) {
      close(fd);
      errno = EIO;
      return -1;
    }
    for (sqfs_off_t done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int e = w < 0 ? errno : EIO;
        close(fd);
        errno = e;
        return -1;
      }
      done += w;
    }
    at += n;
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) return -1;
  return 0;
}

static int write_symlink(sqfs* fs, sqfs_inode* inode, const char* path) {
  size_t size = 0;
  if (sqfs_readlink(fs, inode, NULL, &size) != SQFS_OK || size == 0 || size > PATH_MAX) {
    errno = EIO;
    return -1;
  }
  char target[PATH_MAX + 1];
  if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK) {
    errno = EIO;
    return -1;
  }
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  return symlink(target, path);
}

static int make_dir(const char* path, mode_t mode) {
  struct stat st;
  if (mkdir(path, mode | S_IRWXU) == 0) return 0;
  if (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return chmod(path, mode | S_IRWXU);
  return -1;
}

/* Unpacks the whole image into `dest`, which need not exist. Names that could leave
 * the tree are refused; devices, pipes and sockets are skipped. */
static int extract(const char* self, uint64_t offset, const char* dest) {
  sqfs fs;
  if (sqfs_open_image(&fs, self, (size_t)offset) != SQFS_OK) {
    fprintf(stderr, "%s: %s: the image cannot be read\n", RUNTIME_NAME, self);
    return -1;
  }
  if (make_dir(dest, 0755) != 0) {
    fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, dest, strerror(errno));
    sqfs_destroy(&fs);
    return -1;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    sqfs_destroy(&fs);
    return -1;
  }
  int rc = 0;
  sqfs_err err = SQFS_OK;
  while (rc == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    const char* name = sqfs_dentry_name(&trv.entry);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL || name[0] == '\0') {
      fprintf(stderr, "%s: the image holds a name outside its tree: %s\n", RUNTIME_NAME, trv.path);
      rc = -1;
      break;
    }
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dest, trv.path) >= (int)sizeof path) {
      fprintf(stderr, "%s: path too long: %s\n", RUNTIME_NAME, trv.path);
      rc = -1;
      break;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
      errno = EIO;
      rc = -1;
    } else {
      const mode_t mode = inode.base.mode & 07777 & ~(mode_t)(S_ISUID | S_ISGID);
      switch (inode.base.inode_type) {
        case SQUASHFS_DIR_TYPE:
        case SQUASHFS_LDIR_TYPE: rc = make_dir(path, mode); break;
        case SQUASHFS_REG_TYPE:
        case SQUASHFS_LREG_TYPE: rc = write_file(&fs, &inode, path, mode); break;
        case SQUASHFS_SYMLINK_TYPE:
        case SQUASHFS_LSYMLINK_TYPE: rc = write_symlink(&fs, &inode, path); break;
        default: break;
      }
    }
    if (rc != 0) fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, path, strerror(errno));
  }
  if (rc == 0 && err != SQFS_OK) {
    fprintf(stderr, "%s: %s: the image is damaged\n", RUNTIME_NAME, self);
    rc = -1;
  }
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  return rc;
}

static int remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  DIR* d = opendir(path);
  if (d == NULL) return -1;
  int rc = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[PATH_MAX];
    if (snprintf(child, sizeof child, "%s/%s", path, e->d_name) >= (int)sizeof child || remove_tree(child) != 0)
      rc = -1;
  }
  closedir(d);
  return rmdir(path) == 0 ? rc : -1;
}

/* ---- running ---- */

static volatile pid_t program_pid = 0;

static void pass_signal(int sig) {
  if (program_pid > 0) kill(program_pid, sig);
}

static pid_t start_program(const char* appdir, const char* self, char** argv, int skip_fd) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) die("path too long", appdir);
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
    fprintf(stderr, "%s: %s: %s\n", RUNTIME_NAME, apprun, strerror(errno));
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

static int run_extracted(const char* self, uint64_t offset, char** argv) {
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/.pellamtarnovel-XXXXXX", temp_root()) >= (int)sizeof dir)
    die("path too long", temp_root());
  if (mkdtemp(dir) == NULL) die(dir, strerror(errno));
  char root[PATH_MAX + 8];
  snprintf(root, sizeof root, "%s/root", dir);
  if (extract(self, offset, root) != 0) {
    remove_tree(dir);
    return 127;
  }
  const int status = wait_program(start_program(root, self, argv, -1));
  remove_tree(dir);
  return status;
}

static int fuse_usable(void) {
  if (getenv("APPIMAGE_EXTRACT_AND_RUN") != NULL) return 0;
  struct stat st;
  if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode) || access("/dev/fuse", R_OK | W_OK) != 0) return 0;
  /* Without root, libfuse mounts through the setuid helper. */
  if (geteuid() == 0) return 1;
  return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0;
}

struct served_mount {
  sqfs_ll_chan chan;
};

static void* serve_mount(void* arg) {
  struct served_mount* m = arg;
  fuse_session_loop(m->chan.session);
  return NULL;
}

/* Returns -1 when the mount could not be made, so that the caller extracts instead. */
static int run_mounted(const char* self, uint64_t offset, char** argv) {
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s/.mount_pellamtarnovel-XXXXXX", temp_root()) >= (int)sizeof dir) return -1;
  if (mkdtemp(dir) == NULL) return -1;
  sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
  if (ll == NULL) {
    rmdir(dir);
    return -1;
  }
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  char* fuse_argv[] = {(char*)"pellamtarnovel-runtime", (char*)"-o", (char*)"ro,nodev,nosuid", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct served_mount m;
  memset(&m, 0, sizeof m);
  if (sqfs_ll_mount(&m.chan, dir, &args, &ops, sizeof ops, ll) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    free(ll);
    rmdir(dir);
    return -1;
  }
  pthread_t server;
  if (pthread_create(&server, NULL, serve_mount, &m) != 0) {
    sqfs_ll_unmount(&m.chan, dir);
    rmdir(dir);
    return -1;
  }
  const int status = wait_program(start_program(dir, self, argv, fuse_session_fd(m.chan.session)));
  /* The unmount ends the serving loop's read. */
  fuse_session_exit(m.chan.session);
  fuse_session_unmount(m.chan.session);
  pthread_join(server, NULL);
  fuse_session_destroy(m.chan.session);
  sqfs_ll_destroy(ll);
  free(ll);
  rmdir(dir);
  return status;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("/proc/self/exe", strerror(errno));
  self[n] = '\0';
  const uint64_t offset = runtime_end(self);

  if (argc >= 2 && strcmp(argv[1], "--appimage-offset") == 0) {
    printf("%llu\n", (unsigned long long)offset);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--appimage-extract") == 0) {
    if (argc > 2) die("--appimage-extract takes no argument: the whole tree is written", NULL);
    return extract(self, offset, "squashfs-root") == 0 ? 0 : 1;
  }
  if (fuse_usable()) {
    const int status = run_mounted(self, offset, argv);
    if (status >= 0) return status;
  }
  return run_extracted(self, offset, argv);
}

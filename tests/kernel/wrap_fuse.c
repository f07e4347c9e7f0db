// A fake-capacity disk for the kernel tests: one file, /disk, that claims SIZE bytes and keeps
// only the bytes of BACKING (N of them); offset X of /disk is byte X mod N of BACKING, as on a
// counterfeit part whose controller wraps its addresses. A loop device over /disk is a real
// block device that lies about its size.
//
//   wrap_fuse BACKING SIZE MOUNTPOINT [FUSE OPTIONS...]
//
// The file is opened for direct I/O: a page cache over /disk would answer a read at X from what
// was written at X, and hide the wrap.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int backing_fd = -1;
static uint64_t kept;     // N: the bytes the part really keeps
static uint64_t claimed;  // the size /disk claims

static const char disk_path[] = "/disk";

static int wrap_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, disk_path) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)claimed;
    st->st_blksize = 512;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int wrap_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, disk_path + 1, NULL, 0, 0);
  return 0;
}

static int wrap_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, disk_path) != 0) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

// Moves LEN bytes at OFFSET of /disk, piece by piece where the offsets wrap. Returns the bytes
// moved or -errno; a request beyond the claimed end is cut there, as a block device's would be.
static int wrap_io(char *buf, size_t len, off_t offset, int writing) {
  if (offset < 0) return -EINVAL;
  uint64_t pos = (uint64_t)offset;
  if (pos >= claimed) return 0;
  if (len > claimed - pos) len = (size_t)(claimed - pos);
  size_t done = 0;
  while (done < len) {
    uint64_t at = (pos + done) % kept;
    size_t piece = len - done;
    if (piece > kept - at) piece = (size_t)(kept - at);
    ssize_t n = writing ? pwrite(backing_fd, buf + done, piece, (off_t)at)
                        : pread(backing_fd, buf + done, piece, (off_t)at);
    if (n < 0) return -errno;
    if (n == 0) return -EIO;  // BACKING is shorter than it was at the start
    done += (size_t)n;
  }
  return (int)done;
}

static int wrap_read(const char *path, char *buf, size_t len, off_t offset,
                     struct fuse_file_info *fi) {
  (void)path, (void)fi;
  return wrap_io(buf, len, offset, 0);
}

static int wrap_write(const char *path, const char *buf, size_t len, off_t offset,
                      struct fuse_file_info *fi) {
  (void)path, (void)fi;
  return wrap_io((char *)buf, len, offset, 1);
}

static int wrap_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path, (void)datasync, (void)fi;
  return fdatasync(backing_fd) < 0 ? -errno : 0;
}

// The size of a disk does not change.
static int wrap_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  (void)path, (void)fi;
  return (uint64_t)size == claimed ? 0 : -EPERM;
}

static const struct fuse_operations wrap_ops = {
    .getattr = wrap_getattr,
    .truncate = wrap_truncate,
    .open = wrap_open,
    .read = wrap_read,
    .write = wrap_write,
    .fsync = wrap_fsync,
    .readdir = wrap_readdir,
};

int main(int argc, char *argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s BACKING SIZE MOUNTPOINT [FUSE OPTIONS...]\n", argv[0]);
    return 2;
  }
  char *end;
  errno = 0;
  claimed = strtoull(argv[2], &end, 0);
  if (errno || *end || claimed == 0) {
    fprintf(stderr, "wrap_fuse: SIZE '%s' is not a positive number\n", argv[2]);
    return 2;
  }
  backing_fd = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (backing_fd < 0 || fstat(backing_fd, &st) < 0) {
    fprintf(stderr, "wrap_fuse: cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  kept = (uint64_t)st.st_size;
  if (kept == 0 || kept > claimed) {
    fprintf(stderr, "wrap_fuse: %s keeps %" PRIu64 " bytes; SIZE must be at least that and it"
            " must not be empty\n", argv[1], kept);
    return 2;
  }
  // fuse_main takes the program name, the mount point and the options.
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &wrap_ops, NULL);
}

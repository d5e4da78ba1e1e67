// Preloaded into the command by its tests alone: read(2) on the file TRELKIN_EIO_FILE names
// fails with EIO once the file's offset has reached TRELKIN_EIO_OFFSET, and a read that would
// cross that offset stops there, so that the failure meets exactly the byte at that offset.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*read_function)(int, void*, size_t);

// The file's identity, taken at the first read: the command opens it by a name of its own.
static int g_known;
static dev_t g_device;
static ino_t g_inode;
static off_t g_offset;

static int is_target(int fd) {
  if (!g_known) {
    const char* file = getenv("TRELKIN_EIO_FILE");
    const char* offset = getenv("TRELKIN_EIO_OFFSET");
    struct stat st;
    g_known = file && offset && stat(file, &st) == 0 ? 1 : -1;
    if (g_known == 1) {
      g_device = st.st_dev;
      g_inode = st.st_ino;
      g_offset = (off_t)strtoll(offset, NULL, 10);
    }
  }
  struct stat st;
  return g_known == 1 && fstat(fd, &st) == 0 && st.st_dev == g_device && st.st_ino == g_inode;
}

ssize_t read(int fd, void* buf, size_t count) {
  static read_function next;
  if (!next) next = (read_function)dlsym(RTLD_NEXT, "read");
  if (is_target(fd)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= g_offset) {
      errno = EIO;
      return -1;
    }
    if (at >= 0 && (off_t)count > g_offset - at) count = (size_t)(g_offset - at);
  }
  return next(fd, buf, count);
}

// Preloaded into a program under test: reads of a regular file give its
// bytes up to offset FAILING_READ_AFTER, then fail with EIO, as a disk with a
// bad sector does. Pipes, terminals and other files read as usual.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How many of the count bytes at offset a read may have before it fails;
// count itself for a file this does not touch.
ssize_t allowed(int fd, off_t at, size_t count) {
  struct stat st;
  const char *after = std::getenv("FAILING_READ_AFTER");
  if (after == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return static_cast<ssize_t>(count);
  off_t limit = std::atoll(after);
  if (at >= limit)
    return -1;
  return static_cast<ssize_t>(static_cast<size_t>(limit - at) < count ? limit - at : count);
}

template <typename F> F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
  ssize_t n = allowed(fd, lseek(fd, 0, SEEK_CUR), count);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, static_cast<size_t>(n));
}

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  ssize_t n = allowed(fd, offset, count);
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, static_cast<size_t>(n), offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
  return pread(fd, buf, count, offset);
}

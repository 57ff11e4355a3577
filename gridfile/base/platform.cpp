/*
 * Wraps calls that not every system has: a macro decides at compile time whether each function
 * makes the call or falls back to a standard one, a neutral value or nothing.
 */
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

std::size_t write_unlocked(const void *p, std::size_t size, std::size_t n, std::FILE *f) {
#if GRIDFILE_HAVE_FWRITE_UNLOCKED
  return fwrite_unlocked(p, size, n, f);
#else
  return std::fwrite(p, size, n, f);
#endif
}

bool error_unlocked(std::FILE *f) {
#if GRIDFILE_HAVE_FERROR_UNLOCKED
  return ferror_unlocked(f) != 0;
#else
  return std::ferror(f) != 0;
#endif
}

const char *system_program_name() {
#if GRIDFILE_HAVE_PROGRAM_INVOCATION_SHORT_NAME
  return program_invocation_short_name;
#else
  return nullptr;
#endif
}

int map_no_reserve() {
#if GRIDFILE_HAVE_MAP_NORESERVE
  return MAP_NORESERVE;
#else
  return 0;
#endif
}

void widen_pipe([[maybe_unused]] int fd) {
#if GRIDFILE_HAVE_F_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

std::uint64_t physical_memory() {
  // Every system the programs build on has the count (Linux, macOS, the
  // BSDs), though POSIX does not name it.
#ifdef _SC_PHYS_PAGES
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 where it cannot tell. Both values are widened before multiplying, so that the
  // product does not overflow where long has 32 bits.
  if (pages > 0 && size > 0)
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
#endif
  return 0;
}

// platform: what stands in for the calls that POSIX does not have, where the
// system lacks them (CMakeLists.txt finds which it has).
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/mman.h>

// fwrite and ferror without taking the stream's lock, where only one thread
// writes it.
inline std::size_t write_unlocked(const void *p, std::size_t size, std::size_t n, std::FILE *f) {
#if GRIDFILE_HAVE_FWRITE_UNLOCKED
  return fwrite_unlocked(p, size, n, f);
#else
  return std::fwrite(p, size, n, f);
#endif
}

inline bool error_unlocked(std::FILE *f) {
#if GRIDFILE_HAVE_FERROR_UNLOCKED
  return ferror_unlocked(f) != 0;
#else
  return std::ferror(f) != 0;
#endif
}

// A mapping that reserves no swap for the pages it never touches.
#if GRIDFILE_HAVE_MAP_NORESERVE
constexpr int map_no_reserve = MAP_NORESERVE;
#else
constexpr int map_no_reserve = 0;
#endif

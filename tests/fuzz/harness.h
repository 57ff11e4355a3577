// harness: what the fuzz harnesses share: an invariant that aborts when
// broken, the input written as a file, and the lowest free descriptor, which
// tells that a reader closed what it opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Writes the input to a file of this process's own, named after `what`,
// and returns its path.
inline const std::string &input_file(const char *what, const uint8_t *data, size_t size) {
  static std::string path;
  if (path.empty())
    path = std::string("/tmp/fuzz-") + what + "-" + std::to_string(getpid());
  FILE *f = std::fopen(path.c_str(), "wb");
  check(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0, "write");
  return path;
}

inline int lowest_free_fd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

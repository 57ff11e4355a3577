// harness: what the fuzz harnesses share: an invariant that aborts when
// broken, the input written as a file, the lowest free descriptor, which
// tells that a reader closed what it opened, and the text that compressed
// input gives.
#pragma once

#include "source.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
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

// Whether the loader takes these bytes for compressed data, and if so the
// beginning of the text they decompress to.
inline bool compressed_data(const std::string &file, std::string *text = nullptr) {
  int fd = memfd_create("fuzz-kind", 0);
  check(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()), "write");
  lseek(fd, 0, SEEK_SET);
  ByteSource source;
  open_source(&source, fd);
  bool compressed = source.kind != SourceKind::plain;
  char piece[4096];
  for (std::size_t n; text != nullptr && compressed && text->size() < (1 << 16) &&
                      (n = source_read(&source, piece, sizeof piece)) > 0;)
    text->append(piece, n);
  close_source(&source);
  close(fd);
  return compressed;
}

#include "rawfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// No text a grid file can start with (white space, then a number) begins
// like any of these.
SourceKind kind_of_data(const unsigned char *b, std::size_t n) {
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b)
    return SourceKind::gzip;
  if (n >= 4 && std::memcmp(b, "\x28\xb5\x2f\xfd", 4) == 0)
    return SourceKind::zstd;
  // A skippable frame, which zstd data may start with: 0x184D2A50 to 0x184D2A5F.
  if (n >= 4 && (b[0] & 0xf0) == 0x50 && std::memcmp(b + 1, "\x2a\x4d\x18", 3) == 0)
    return SourceKind::zstd;
  if (n >= 6 && std::memcmp(b,
                            "\xfd"
                            "7zXZ\0",
                            6) == 0)
    return SourceKind::xz;
  return SourceKind::plain;
}

const char *kind_name(SourceKind kind) {
  switch (kind) {
  case SourceKind::gzip:
    return "gzip";
  case SourceKind::zstd:
    return "zstd";
  case SourceKind::xz:
    return "xz";
  case SourceKind::plain:
    break;
  }
  return "plain";
}

// What the first n bytes of a file that is no compressed data read here look
// like, where they are what a user may have meant as such; else null.
static const char *what_start_looks_like(const unsigned char *b, std::size_t n, bool *raster) {
  // The properties byte of every preset (lc = 3, lp = 0, pb = 2), then a
  // dictionary size whose low byte is 0: never the start of a text.
  if (n >= 2 && b[0] == 0x5d && b[1] == 0)
    return "legacy LZMA (.lzma) data, which is not read: xz -dc turns it into text";
  // Other kinds of file a grid may come in, by their magic numbers.
  static const struct {
    const char *magic;
    std::size_t length;
    const char *what;
    bool raster = true;
  } others[] = {
      {"II*\0", 4,
       "a TIFF image (GeoTIFF perhaps), which is not read: gdal_translate -of XYZ turns a raster "
       "into x y z text, which gridsample --xyz reads"},
      {"MM\0*", 4,
       "a TIFF image (GeoTIFF perhaps), which is not read: gdal_translate -of XYZ turns a raster "
       "into x y z text, which gridsample --xyz reads"},
      {"II+\0", 4,
       "a BigTIFF image, which is not read: gdal_translate -of XYZ turns a raster into x y z text, "
       "which gridsample --xyz reads"},
      {"\x89HDF", 4,
       "an HDF5 or netCDF-4 file, which is not read: gdal_translate -of XYZ turns a raster into x "
       "y z text, which gridsample --xyz reads"},
      {"CDF\x01", 4,
       "a netCDF file, which is not read: gdal_translate -of XYZ turns a raster into x y z text, "
       "which gridsample --xyz reads"},
      {"CDF\x02", 4,
       "a netCDF file, which is not read: gdal_translate -of XYZ turns a raster into x y z text, "
       "which gridsample --xyz reads"},
      {"BZh", 3, "bzip2 data, which is not read: bzip2 -dc turns it into text", false},
      {"PK\x03\x04", 4, "a zip archive, which is not read: unzip -p turns the file in it into text",
       false},
      {"7z\xbc\xaf\x27\x1c", 6,
       "a 7z archive, which is not read: 7z x -so turns the file in it into text", false},
  };
  for (const auto &k : others)
    if (n >= k.length && std::memcmp(b, k.magic, k.length) == 0) {
      *raster = k.raster;
      return k.what;
    }
  // All of a file that is shorter than the magic number it begins.
  static const struct {
    const char *magic;
    std::size_t length;
    const char *what;
  } kinds[] = {{"\x1f\x8b", 2, "the first byte of gzip data, and nothing more"},
               {"\x28\xb5\x2f\xfd", 4, "the first bytes of zstd data, and nothing more"},
               {"\xfd"
                "7zXZ",
                6, "the first bytes of xz data, and nothing more"}};
  for (const auto &k : kinds)
    if (n > 0 && n < k.length && std::memcmp(b, k.magic, n) == 0)
      return k.what;
  return nullptr;
}

void widen_pipe([[maybe_unused]] int fd) {
#if GRIDFILE_HAVE_F_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

void raw_open(RawFile *f, int fd, const std::atomic<bool> *stop) {
  *f = RawFile{};
  f->fd = fd;
  f->stop = stop;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISFIFO(st.st_mode))
    widen_pipe(fd);
  f->regular = known && S_ISREG(st.st_mode);
}

std::size_t raw_read(RawFile *f, char *into, std::size_t room) {
  if (f->first_at < f->first_count) {
    std::size_t n = std::min<std::size_t>(room, f->first_count - f->first_at);
    std::memcpy(into, f->first + f->first_at, n);
    f->first_at += static_cast<unsigned>(n);
    return n;
  }
  if (f->error != 0)
    return 0; // the bytes ended at the read that failed
  while (f->stop != nullptr && !f->regular) {
    if (f->stop->load(std::memory_order_relaxed))
      return 0;
    pollfd ready{f->fd, POLLIN, 0};
    if (poll(&ready, 1, 50) != 0)
      break; // bytes, the end or an error, which the read tells
  }
  for (;;) {
    ssize_t r = read(f->fd, into, room);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      f->error = errno;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

SourceKind raw_kind(RawFile *f, const char **looks_like, bool *raster) {
  unsigned char head[6];
  std::size_t have = 0;
  if (f->regular) {
    off_t at = lseek(f->fd, 0, SEEK_CUR);
    while (at >= 0 && have < sizeof head) {
      ssize_t r = pread(f->fd, head + have, sizeof head - have, at + static_cast<off_t>(have));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break; // a failure shows again when the bytes are read
      have += static_cast<std::size_t>(r);
    }
  } else {
    for (std::size_t r; have < sizeof head; have += r)
      if ((r = raw_read(f, f->first + have, sizeof head - have)) == 0)
        break;
    f->first_at = 0;
    f->first_count = static_cast<unsigned>(have);
    std::memcpy(head, f->first, have);
  }
  SourceKind kind = kind_of_data(head, have);
  *raster = false;
  *looks_like = kind == SourceKind::plain ? what_start_looks_like(head, have, raster) : nullptr;
  return kind;
}

bool raw_ready(const RawFile *f) {
  if (f->first_at < f->first_count || f->error != 0)
    return true;
  pollfd ready{f->fd, POLLIN, 0};
  return poll(&ready, 1, 0) != 0;
}

bool raw_plan_chunks(RawFile *f, char *into, std::size_t size, std::size_t chunk, RawChunks *r) {
  if (!f->regular || f->error != 0 || f->first_at < f->first_count || size == 0 || chunk == 0)
    return false;
  off_t from = lseek(f->fd, 0, SEEK_CUR);
  if (from < 0)
    return false;
  r->fd = f->fd;
  r->into = into;
  r->from = from;
  r->size = size;
  r->chunk = chunk;
  r->got.assign((size + chunk - 1) / chunk, 0);
  r->error.assign(r->got.size(), 0);
  return true;
}

unsigned raw_chunk_count(const RawChunks &r) { return static_cast<unsigned>(r.got.size()); }

static std::size_t chunk_length(const RawChunks &r, std::size_t i) {
  return std::min(r.chunk, r.size - i * r.chunk);
}

std::size_t raw_read_chunk(RawChunks *r, unsigned i, char **start) {
  std::size_t at = i * r->chunk, want = chunk_length(*r, i), have = 0;
  while (have < want) {
    ssize_t n =
        pread(r->fd, r->into + at + have, want - have, r->from + static_cast<off_t>(at + have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      r->error[i] = errno;
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  r->got[i] = have;
  *start = r->into + at;
  return have;
}

std::size_t raw_chunks_done(RawFile *f, const RawChunks &r, bool *short_end) {
  std::size_t total = 0;
  *short_end = false;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    total += r.got[i];
    if (r.got[i] < chunk_length(r, i)) {
      f->error = r.error[i];
      *short_end = true;
      break;
    }
  }
  if (lseek(f->fd, r.from + static_cast<off_t>(total), SEEK_SET) < 0)
    *short_end = true; // no later read could follow on from here
  return total;
}

#include "source.h"

#include "decoders.h"

#include <algorithm>
#include <cerrno>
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

// What the first n bytes of a file that is no compressed data read here look
// like, where they are what a user may have meant as such; else null.
static const char *what_start_looks_like(const unsigned char *b, std::size_t n) {
  // The properties byte of every preset (lc = 3, lp = 0, pb = 2), then a
  // dictionary size whose low byte is 0: never the start of a text.
  if (n >= 2 && b[0] == 0x5d && b[1] == 0)
    return "legacy LZMA (.lzma) data, which is not read: xz -dc turns it into text";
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

std::size_t read_file(ByteSource *s, char *into, std::size_t room) {
  if (s->first_at < s->first_count) {
    std::size_t n = std::min<std::size_t>(room, s->first_count - s->first_at);
    std::memcpy(into, s->first + s->first_at, n);
    s->first_at += static_cast<unsigned>(n);
    return n;
  }
  if (s->error != 0)
    return 0; // the text ended at the read that failed
  for (;;) {
    ssize_t r = read(s->fd, into, room);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      s->error = errno;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

void open_plain_source(ByteSource *s, int fd) {
  *s = ByteSource{};
  s->fd = fd;
  // A pipe holds 64 KB by default: its writer then waits on the reader every
  // 64 KB. A larger one, where the system allows it, takes fewer turns.
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISFIFO(st.st_mode))
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  s->regular = known && S_ISREG(st.st_mode);
}

bool open_source(ByteSource *s, int fd) {
  open_plain_source(s, fd);
  // A regular file is looked at where it stands without moving on; any
  // other file is read, and what was read is given first.
  unsigned char head[6];
  std::size_t have = 0;
  if (s->regular) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    while (at >= 0 && have < sizeof head) {
      ssize_t r = pread(fd, head + have, sizeof head - have, at + static_cast<off_t>(have));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break; // a failure shows again when the text is read
      have += static_cast<std::size_t>(r);
    }
  } else {
    for (std::size_t r; have < sizeof head; have += r)
      if ((r = read_file(s, s->first + have, sizeof head - have)) == 0)
        break;
    s->first_count = static_cast<unsigned>(have);
    std::memcpy(head, s->first, have);
  }
  s->kind = kind_of_data(head, have);
  if (s->kind == SourceKind::plain) {
    s->looks_like = what_start_looks_like(head, have);
    return true;
  }
  s->regular = false;
  s->decoder = open_decoder(s->kind, &s->damage);
  if (s->decoder == nullptr) {
    s->ended = true;
    return false;
  }
  return true;
}

void close_source(ByteSource *s) {
  close_decoder(s->decoder);
  s->decoder = nullptr;
}

std::size_t source_read(ByteSource *s, char *into, std::size_t room) {
  if (s->ended || room == 0)
    return 0;
  std::size_t n = s->decoder != nullptr ? decode(s, into, room) : read_file(s, into, room);
  if (n == 0)
    s->ended = true;
  return n;
}

void finish_stream(ByteSource *s, char *scratch, std::size_t room, std::size_t most) {
  if (s->decoder == nullptr || s->ended)
    return;
  stop_at_stream_end(s->decoder);
  for (std::size_t n, read = 0; read < most; read += n)
    if ((n = source_read(s, scratch, std::min(room, most - read))) == 0)
      break;
}

bool source_ready(const ByteSource *s) {
  if (s->ended || s->first_at < s->first_count ||
      (s->decoder != nullptr && decoder_has_input(s->decoder)))
    return true;
  pollfd ready{s->fd, POLLIN, 0};
  return poll(&ready, 1, 0) != 0;
}

std::size_t source_memory(const ByteSource *s) {
  return s->decoder != nullptr ? decoder_memory_now(s->decoder) : 0;
}

bool plan_chunks(ByteSource *s, char *into, std::size_t size, SourceChunks *r) {
  if (!s->regular || s->ended || size == 0)
    return false;
  off_t from = lseek(s->fd, 0, SEEK_CUR);
  if (from < 0)
    return false;
  std::size_t chunk = (size + 15) / 16;
  *r = {s->fd, into, from, size, chunk, {}, {}};
  r->got.assign((size + chunk - 1) / chunk, 0);
  r->error.assign(r->got.size(), 0);
  return true;
}

unsigned chunk_count(const SourceChunks &r) { return static_cast<unsigned>(r.got.size()); }

static std::size_t chunk_length(const SourceChunks &r, std::size_t i) {
  return std::min(r.chunk, r.size - i * r.chunk);
}

// Written without a branch, so that the compiler does it many bytes at a
// time.
void blank_separators(char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    p[i] = c == ',' || c == ';' ? ' ' : c;
  }
}

void read_chunk(SourceChunks *r, unsigned i) {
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
  if (r->commas_separate)
    blank_separators(r->into + at, have);
}

std::size_t chunks_read(ByteSource *s, const SourceChunks &r) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    total += r.got[i];
    if (r.got[i] < chunk_length(r, i)) {
      s->error = r.error[i];
      s->ended = true;
      break;
    }
  }
  if (lseek(s->fd, r.from + static_cast<off_t>(total), SEEK_SET) < 0)
    s->ended = true; // no later read could follow on from here
  return total;
}

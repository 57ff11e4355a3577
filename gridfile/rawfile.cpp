/*
 * Gives a descriptor's bytes in order through one RawFile: those peeked come first, then those
 * given back, and only then new ones from the descriptor. For a regular file the kernel's own
 * offset is the record of the position, and peeking uses pread so as not to move it. Chunked
 * reading takes that offset when planned, fills the buffer with pread, and sets the offset once at
 * the end, so nothing may move it in between.
 */
#include "rawfile.h"

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

void raw_open(RawFile *f, int fd, const std::atomic<bool> *stop) {
  *f = RawFile{};
  f->fd = fd;
  f->stop = stop;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  // If fstat fails, regular stays false and size -1, so the descriptor is then handled as a
  // stream.
  f->stat_error = known ? 0 : errno;
  if (known && S_ISFIFO(st.st_mode))
    widen_pipe(fd);
  f->regular = known && S_ISREG(st.st_mode);
  f->directory = known && S_ISDIR(st.st_mode);
  f->size = f->regular ? st.st_size : -1;
}

std::size_t raw_read(RawFile *f, char *into, std::size_t room) {
  // A short count does not mean the end: with 8 peeked bytes held, a call with room for 4096
  // returns 8.
  if (f->first_at < f->first_count) {
    std::size_t n = std::min<std::size_t>(room, f->first_count - f->first_at);
    std::memcpy(into, f->first + f->first_at, n);
    f->first_at += static_cast<unsigned>(n);
    return n;
  }
  if (f->back_at < f->back.size()) {
    std::size_t n = std::min(room, f->back.size() - f->back_at);
    std::memcpy(into, f->back.data() + f->back_at, n);
    f->back_at += n;
    if (f->back_at == f->back.size()) {
      // Assigning a new vector releases the memory, which clear() would keep.
      f->back = std::vector<char>();
      f->back_at = 0;
    }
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
    // The end and a failure both return 0; only f->error tells them apart.
    if (r < 0)
      f->error = errno;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

std::size_t raw_peek(RawFile *f, unsigned char *head, std::size_t n) {
  n = std::min(n, sizeof f->first);
  std::size_t have = 0;
  if (f->regular) {
    // A failure shows again when the bytes are read.
    if (const off_t at = lseek(f->fd, 0, SEEK_CUR); at >= 0)
      have = raw_read_at(f, head, n, at);
  } else {
    // A pipe may bring fewer bytes than asked, hence the loop. first_count is raised only after
    // it, so that raw_read does not hand back the bytes just put in first.
    for (std::size_t r; have < n; have += r)
      if ((r = raw_read(f, f->first + have, n - have)) == 0)
        break;
    f->first_at = 0;
    f->first_count = static_cast<unsigned>(have);
    std::memcpy(head, f->first, have);
  }
  return have;
}

off_t raw_offset(const RawFile *f) {
  if (!f->regular || f->first_at < f->first_count)
    return -1;
  return lseek(f->fd, 0, SEEK_CUR);
}

std::size_t raw_read_at(const RawFile *f, void *into, std::size_t n, off_t at) {
  std::size_t have = 0;
  while (have < n) {
    ssize_t r =
        pread(f->fd, static_cast<char *>(into) + have, n - have, at + static_cast<off_t>(have));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    have += static_cast<std::size_t>(r);
  }
  return have;
}

void raw_will_read([[maybe_unused]] const RawFile *f, [[maybe_unused]] off_t at,
                   [[maybe_unused]] std::size_t n) {
#if GRIDFILE_HAVE_POSIX_FADVISE
  posix_fadvise(f->fd, at, static_cast<off_t>(n), POSIX_FADV_WILLNEED);
#endif
}

// A noted error is not cleared: after one, raw_read gives nothing even from the new offset.
bool raw_move_to(RawFile *f, off_t at) { return f->regular && lseek(f->fd, at, SEEK_SET) == at; }

void raw_give_back(RawFile *f, std::vector<char> bytes) {
  // Given back once the first bytes are given and what was given back
  // before is used up: these come next.
  f->back = std::move(bytes);
  f->back_at = 0;
}

bool raw_ready(const RawFile *f) {
  // A noted error counts as ready, since raw_read then returns 0 at once.
  if (f->first_at < f->first_count || f->back_at < f->back.size() || f->error != 0)
    return true;
  pollfd ready{f->fd, POLLIN, 0};
  return poll(&ready, 1, 0) != 0;
}

bool raw_wait(const RawFile *f, int ms) {
  if (f->stop != nullptr && f->stop->load(std::memory_order_relaxed))
    return false;
  pollfd ready{f->fd, POLLIN, 0};
  // The result is ignored, so true means only that no stop was seen beforehand, not that bytes
  // came.
  poll(&ready, 1, ms);
  return true;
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
  // Rounds up: size 10 with chunk 4 makes 3 chunks, of 4, 4 and 2 bytes.
  r->got.assign((size + chunk - 1) / chunk, 0);
  r->error.assign(r->got.size(), 0);
  return true;
}

unsigned raw_chunk_count(const RawChunks &r) { return static_cast<unsigned>(r.got.size()); }

// i must be below the chunk count, or the subtraction wraps.
static std::size_t chunk_length(const RawChunks &r, std::size_t i) {
  return std::min(r.chunk, r.size - i * r.chunk);
}

std::size_t raw_read_chunk(RawChunks *r, unsigned i, char **start) {
  // Each call writes only its own range of the buffer and its own entries of got and error, so
  // threads need no lock while no two share an i.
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
    // Bytes after a gap are not counted: if chunks of 4, 4 and 2 got 4, 3 and 2, the total is 7
    // and the offset becomes from + 7.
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

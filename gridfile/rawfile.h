// rawfile: a data file's bytes as they are, the bottom of the reading. It
// knows the descriptor, shows the file's first bytes, and reads the bytes in
// order or, for a regular file, as chunks at offsets of their own. Nothing
// here knows of text, of kinds of data or of decompression.
#pragma once

#include <atomic>
#include <cstddef>
#include <sys/types.h>
#include <vector>

struct RawFile {
  int fd = -1;
  bool regular = false; // a regular file, which can be read at any offset
  bool directory = false;
  int stat_error = 0; // errno where the file could not be looked at, or 0
  off_t size = -1;    // of a regular file when it was opened
  int error = 0;      // errno of the read that failed, after which none is tried
  // Bytes read to know the file's kind that are still to be given: the
  // first bytes of a file that cannot be read again.
  char first[8];
  unsigned first_at = 0, first_count = 0;
  // Bytes a reader read ahead of a pipe and gave back unused: given next.
  std::vector<char> back;
  std::size_t back_at = 0;
  // Where it is set, by another thread, a read that would wait gives
  // nothing instead, as at the end: a pipe is waited on in short turns.
  const std::atomic<bool> *stop = nullptr;
};

// Takes an open file, read from its offset now, with stop as above (or
// null). A pipe is widened where the system allows it.
void raw_open(RawFile *f, int fd, const std::atomic<bool> *stop = nullptr);
// The file's first n bytes (at most 8) into head, without moving on: a
// regular file is looked at where it stands; any other is read, and what
// was read is given first by raw_read. Returns how many there were.
std::size_t raw_peek(RawFile *f, unsigned char *head, std::size_t n);
// The file's next bytes into [into, into + room), those read to know its kind
// first: none at its end or once a read has failed, whose errno is noted.
std::size_t raw_read(RawFile *f, char *into, std::size_t room);
// Whether raw_read would give bytes, or the end, without waiting.
bool raw_ready(const RawFile *f);
// Waits up to ms milliseconds for bytes to come to a file that is not
// regular; false, at once, where the reader has asked the reading to stop.
bool raw_wait(const RawFile *f, int ms);
// Bytes read from a pipe that were not used, to be given again next, before
// anything after them.
void raw_give_back(RawFile *f, std::vector<char> bytes);

// For a regular file, whose bytes can be read at any offset: the offset of
// the next byte raw_read gives (-1 where that is not known), the bytes at an
// offset of one's own without moving it, read whole unless the file ends or
// a read fails (which is not noted), and a move to an offset, from
// which raw_read goes on.
off_t raw_offset(const RawFile *f);
std::size_t raw_read_at(const RawFile *f, void *into, std::size_t n, off_t at);
bool raw_move_to(RawFile *f, off_t at);
// Asks the system to read n bytes from offset `at` into its cache ahead of
// raw_read_at, without waiting: what a reader going back through the file
// gets from no readahead of the system's own. Nothing where the system has
// no such call.
void raw_will_read(const RawFile *f, off_t at, std::size_t n);

// The next bytes of a regular file read as chunks, each with pread at its
// own offset, so that reading it from the page cache can be shared by
// threads. What they bring is what the chunks hold up to the end of the
// first that came short, which is where the file ended when it was read.
struct RawChunks {
  int fd = -1;
  char *into = nullptr;
  off_t from = 0; // the file's offset of into[0]
  std::size_t size = 0, chunk = 0;
  std::vector<std::size_t> got; // bytes read into each chunk
  std::vector<int> error;       // errno of a read that failed in it, or 0
};

// Plans reading the next `size` bytes into [into, into + size) as chunks of
// about chunk bytes; false where the file cannot be read so.
bool raw_plan_chunks(RawFile *f, char *into, std::size_t size, std::size_t chunk, RawChunks *r);
unsigned raw_chunk_count(const RawChunks &r);
// Reads chunk i, returning where it starts and how much it got; chunks may
// be read at once on several threads.
std::size_t raw_read_chunk(RawChunks *r, unsigned i, char **start);
// Once all are read: the bytes the chunks brought, and in *short_end whether
// the file ended (or a read failed) within them. The file's offset is moved
// past them, as reading them in order would have moved it.
std::size_t raw_chunks_done(RawFile *f, const RawChunks &r, bool *short_end);

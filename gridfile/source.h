// source: where a data file's text comes from, decided once when the file is
// opened: the file itself, or a decompressor of the gzip, zstd or xz data
// the file holds. What reads the text asks for bytes and never knows which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

enum class SourceKind { plain, gzip, zstd, xz };

struct Decoder; // a decompressor's state, kept by the source

struct ByteSource {
  int fd = -1;
  SourceKind kind = SourceKind::plain;
  bool regular = false; // plain text of a regular file, which can be read at any offset
  bool ended = false;   // no more text comes
  int error = 0;        // errno of the read that failed and so ended the text, or 0
  // What ended compressed data early or is wrong with it, as "gzip data cut
  // short", or empty. Where the data is corrupt, corrupt is set too: the
  // text it gave before that was found may be wrong as well.
  std::string damage;
  bool corrupt = false;
  // The damage ended the text inside a stream, so its last word may be cut.
  bool cut = false;
  // Where the text is not compressed data this reads, what its first bytes
  // look like, if they look like something: "legacy LZMA (.lzma) data".
  const char *looks_like = nullptr;
  Decoder *decoder = nullptr;
  // Bytes read from the file to know its kind that are still to be given:
  // the first bytes of a plain text that cannot be read again.
  char first[8];
  unsigned first_at = 0, first_count = 0;
};

// The file's text as it is, from its offset now.
void open_plain_source(ByteSource *s, int fd);
// The text of the file, decompressed where its first bytes are those of
// gzip, zstd or xz data (never judged by its name); a plain text is given as
// it is. False, with the reason in damage, when a decompressor cannot be
// set up.
bool open_source(ByteSource *s, int fd);
// Frees what the source holds; the file stays open.
void close_source(ByteSource *s);

// The name of a kind of data, as warnings give it: "gzip", "zstd", "xz".
const char *kind_name(SourceKind kind);

// The next text into [into, into + room): at least one byte, waiting for it
// where need be, or none once the text has ended, which sets ended.
std::size_t source_read(ByteSource *s, char *into, std::size_t room);
// Once the text wanted has been read: reads on to the end of the compressed
// stream that gave it (a gzip member, a zstd frame, an xz stream) into
// [scratch, scratch + room), for at most `most` bytes of text, so that its
// checksum is checked; damage found there is noted as any other. Nothing
// for plain text, or where the text has ended.
void finish_stream(ByteSource *s, char *scratch, std::size_t room, std::size_t most);
// Whether source_read would give text, or the end of it, without waiting.
bool source_ready(const ByteSource *s);
// The memory a decompressor behind the source holds now; 0 for plain text.
std::size_t source_memory(const ByteSource *s);

// Makes every comma and semicolon of [p, p + n) a blank.
void blank_separators(char *p, std::size_t n);

// The next text of a regular file read as chunks, each with pread at its own
// offset, so that reading it from the page cache can be shared by threads.
// The text is what the chunks hold up to the end of the first that came
// short, which is where the file ended when it was read.
struct SourceChunks {
  int fd;
  char *into;
  off_t from; // the file's offset of into[0]
  std::size_t size, chunk;
  std::vector<std::size_t> got; // bytes read into each chunk
  std::vector<int> error;       // errno of a read that failed in it, or 0
  bool commas_separate = false; // each chunk's commas and semicolons made blanks
};

// Plans reading the next `size` bytes into [into, into + size) as chunks;
// false where the source cannot be read so (a pipe, a decompressor), and
// it is then read in order with source_read.
bool plan_chunks(ByteSource *s, char *into, std::size_t size, SourceChunks *r);
unsigned chunk_count(const SourceChunks &r);
// Reads chunk i; chunks may be read at once on several threads.
void read_chunk(SourceChunks *r, unsigned i);
// Once all are read: the bytes of text the chunks brought. The file's offset
// is moved past them, as reading them in order would have moved it.
std::size_t chunks_read(ByteSource *s, const SourceChunks &r);

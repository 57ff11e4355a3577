// source: where a data file's text comes from, decided once when the file is
// opened: the raw file itself, or a decompressor of the gzip, zstd or xz data
// the file holds. What reads the text asks for bytes and never knows which.
#pragma once

#include "kinds.h"
#include "rawfile.h"

#include "damage.h"
#include <cstddef>

#include <cstdint>
#include <string>

struct Decoder; // a decompressor's state, kept by the source

struct ByteSource {
  RawFile raw;
  SourceKind kind = SourceKind::plain;
  bool regular = false; // plain text of a regular file, which can be read in chunks
  off_t text_base = 0;  // and the file's offset of its first byte
  bool ended = false;   // no more text comes
  // What ended compressed data early or is wrong with it, as the decoder
  // found it, or why a decompressor could not be set up.
  Damage damage;
  // Where the text is not compressed data this reads, what its first bytes
  // look like, if they look like something: "legacy LZMA (.lzma) data".
  const char *looks_like = nullptr;
  bool raster = false; // and whether that is a raster
  Decoder *decoder = nullptr;
};

// The file's text as it is, from its offset now. Where stop is given and
// another thread sets it, a read that would wait ends the text instead.
void open_plain_source(ByteSource *s, int fd, const std::atomic<bool> *stop = nullptr);
// The text of the file, decompressed where its first bytes are those of
// gzip, zstd or xz data (never judged by its name); a plain text is given as
// it is. False, with the reason in damage, when a decompressor cannot be
// set up.
bool open_source(ByteSource *s, int fd, const std::atomic<bool> *stop = nullptr);
// Frees what the source holds; the file stays open.
void close_source(ByteSource *s);

// For the plain text of a regular file (regular): up to n bytes of the text
// from its offset `at` into `into`, without moving the reading, which any
// thread may do while another reads on; fewer at the file's end or where a
// read fails. And a move of the reading to offset `at` of the text, from
// which source_read goes on afresh; false where the file cannot be moved in.
std::size_t source_read_at(const ByteSource *s, char *into, std::size_t n, std::uint64_t at);
bool source_move_to(ByteSource *s, std::uint64_t at);
// The bytes such a read will take next, asked for ahead (raw_will_read).
void source_will_read(const ByteSource *s, std::uint64_t at, std::size_t n);

// The next text into [into, into + room): at least one byte, waiting for it
// where need be, or none once the text has ended, which sets ended.
std::size_t source_read(ByteSource *s, char *into, std::size_t room);
// Once the text wanted, up to offset `wanted_end` of the text, has been
// read: reads on to the end of the compressed stream that holds its last
// byte (a gzip member, a zstd frame, an xz stream) into [scratch, scratch +
// room), as far as offset `most_end` of the text, so that its checksum is
// checked. Damage found there counts as any other; damage beyond it (in a
// later stream, or past most_end), which a reading that ran ahead may have
// found, is forgotten, so that what counts never depends on how far ahead
// the text was read. Nothing for plain text.
void source_finish_stream(ByteSource *s, char *scratch, std::size_t room, std::uint64_t wanted_end,
                          std::uint64_t most_end);
// Whether the text is plain text of a regular file (read in chunks where it
// pays), and whether a decompressor gives it.
inline bool source_is_regular_text(const ByteSource *s) { return s->regular; }
inline bool source_decompresses(const ByteSource *s) { return s->decoder != nullptr; }
// Why the source could not be set up, or what ended it early: its damage.
inline const std::string &source_damage(const ByteSource *s) { return s->damage.what; }
// The errno of the read that failed and so ended the text, or 0.
inline int source_error(const ByteSource *s) { return s->raw.error; }
// Whether the file beneath is a regular file, whatever text it gives.
inline bool source_file_is_regular(const ByteSource *s) { return s->raw.regular; }

// What the file was when it was opened: a folder, which holds no text; the
// errno where it could not even be looked at, or 0; the size of a regular
// file, or -1.
bool source_is_directory(const ByteSource *s);
int source_stat_error(const ByteSource *s);
off_t source_file_size(const ByteSource *s);
// Whether source_read would give text, or the end of it, without waiting.
bool source_ready(const ByteSource *s);
// Waits up to ms milliseconds for input to come to a file that is not
// regular; false, at once, where the reader has asked the reading to stop.
bool source_wait(const ByteSource *s, int ms);
// Whether threads of the decompressor's own decode the data ahead of its
// reads, so that a reading thread would only copy their text.
bool source_decodes_ahead(const ByteSource *s);
// The memory a decompressor behind the source holds now; 0 for plain text.
std::size_t source_memory(const ByteSource *s);

// The next `size` bytes of plain text of a regular file planned as chunks
// into [into, into + size), which the caller reads with source_read_chunk,
// on any threads; false where the source cannot be read so (a pipe, a
// decompressor), and it is then read in order with source_read.
bool source_plan_chunks(ByteSource *s, char *into, std::size_t size, RawChunks *r);
// How many chunks were planned, and chunk i read: its bytes, at *start.
unsigned source_chunk_count(const RawChunks &r);
std::size_t source_read_chunk(RawChunks *r, unsigned i, char **start);
// Once all are read: the bytes of text the chunks brought; where the file
// ended within them, the text has ended.
std::size_t source_chunks_done(ByteSource *s, const RawChunks &r);

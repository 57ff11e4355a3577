// textbuffer: a data file's text held in one bounded buffer that is reused,
// filled from a byte source.
#pragma once

#include "damage.h"
#include "numscan.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ByteSource; // the bytes, plain or decompressed, that the text is
struct TextInput;  // the source and its chunk reads, the buffer's own
struct ReadRing;   // a reading thread and its chunks

// [text.p, text.end) is what has been read and not yet used. The source is
// read until the buffer is full or the text ends; text_source_state then
// says how it ended. The buffer holds a second
// buffer of the same size, into which what follows is read ahead while the
// text at hand is parsed; only the buffer's own calls touch either.
struct TextBuffer {
  ScanText text; // the text at hand, whose refill reads this buffer on
  TextInput *input;
  bool ended; // no more text comes than what has been taken
  char *data;
  std::size_t capacity;
  // Reading stops once this much text is held: the capacity, but for the
  // first read, which may be kept short so that parsing starts early.
  std::size_t fill_to;
  // For text that comes as it is typed or piped: each read takes what there
  // is. A caller that must hand on what it has made of the text before a
  // read would wait asks text_input_ready first.
  bool as_it_comes;
  // Commas and semicolons separate numbers as white space does: each is
  // made a blank as the text comes in.
  bool commas_separate;
  // The read-ahead: the text carried over and what came behind it, in spare.
  char *spare;
  bool ahead, ahead_in_chunks, ahead_ready_only;
  std::size_t ahead_length;
  // A stream's read gives what has come once more would mean waiting (the
  // records wanted may all be there, and the writer may wait for their
  // answer), but not while it holds less than this much text: text that
  // short cannot hold every number still wanted, so waiting for more is
  // safe, and reading on makes the rounds parsed on several threads whole
  // buffers rather than what a pipe held at that moment. 0: no such bound.
  std::uint64_t read_on_below;
  // With read_on_thread, a stream (a pipe, a decompressor) is read on a
  // thread of its own from the first read on, and its text taken from there.
  bool read_on_thread;
  ReadRing *ring;
  // The offset in the whole text of data[0], and of spare[0] while reading
  // ahead.
  std::uint64_t data_from, spare_from;
};

// The offset in the whole text of p, a place in the text at hand.
inline std::uint64_t text_offset(const TextBuffer *t, const char *p) {
  return t->data_from + static_cast<std::uint64_t>(p - t->data);
}

// Nothing is read yet; the buffer takes the source over, and the caller
// reads it no more. False when the buffer cannot be allocated.
bool open_text(TextBuffer *t, ByteSource &&source, std::size_t capacity);
// The same for the plain text of an open file.
bool open_text(TextBuffer *t, int fd, std::size_t capacity);
// Releases the buffers and the source; the file stays open.
void close_text(TextBuffer *t);
// From now on holds at most `capacity` bytes of text, where what it holds
// already fits there; the memory beyond is never touched again.
void limit_text(TextBuffer *t, std::size_t capacity);

// Moves the unused text to the front of the buffer and reads until it is
// full or the text ends. True when new text came in.
bool text_refill(TextBuffer *t);
// Reads what the source has ready, without waiting, behind the unused text
// (moved to the front of the buffer first where little room is left behind
// it), until the buffer is full or the text ends.
void text_read_ready(TextBuffer *t);

// The end of the whole words among the first `most` bytes at hand: just past
// the last white space there, or the end of the text, where it has ended
// and all of it is within `most`. text.p where no white space follows the
// first word there.
const char *text_whole_words_end(const TextBuffer *t, std::size_t most);

// Reading ahead, while the text at hand is parsed on several threads:
// begin carries the unused text from `keep` on over to the other buffer,
// and plans reading behind it, until that buffer is full or the text ends,
// or with ready_only only what the source has ready; a stream read on a
// thread of its own (read_on_thread) gives what that thread has read by
// then, waiting only where it has nothing yet. The reading is shared out as
// jobs that any thread may run at once (the chunks of a regular file), and
// a part in order (a pipe, a decompressor) that one thread runs meanwhile;
// either may be none. Once both are done, finish makes that
// buffer's text the text at hand. False, with nothing begun, where the
// text has ended or there is no room to read into.
bool text_begin_read_ahead(TextBuffer *t, const char *keep, bool ready_only);
unsigned text_read_ahead_jobs(const TextBuffer *t);
void text_read_ahead_job(TextBuffer *t, unsigned i);
void text_read_ahead_in_order(TextBuffer *t);
void text_finish_read_ahead(TextBuffer *t);

// The memory a decompressor behind the text holds now; 0 for plain text.
std::size_t text_source_memory(TextBuffer *t);

// Once the text wanted, up to offset wanted_end of the whole text, is read:
// reads on to the end of the compressed stream that holds its last byte,
// for at most `most` bytes beyond it, so that its checksum is checked, as
// source_finish_stream says.
void text_finish_stream(TextBuffer *t, std::uint64_t wanted_end, std::size_t most);

// Passes over white space at text.p, counting its line breaks and reading
// on as needed; false where the text ends first.
inline bool text_skip_space(TextBuffer *t) {
  ScanText *s = &t->text;
  for (;;) {
    while (s->p != s->end && is_scan_space(*s->p))
      s->newlines += *s->p++ == '\n';
    if (s->p != s->end)
      return true;
    if (!text_refill(t))
      return false;
  }
}

// The end of the word at text.p, read on (which may move the text) until
// white space follows it, the text ends, or the word fills the buffer.
const char *text_whole_word(TextBuffer *t);

// Passes over a UTF-8 byte-order mark at the start of the text, as
// spreadsheets write one before their text.
void text_skip_byte_order_mark(TextBuffer *t);

// The longest line of column names that is skipped.
constexpr std::size_t longest_names_line = 64 * 1024;

// Where the first word of the text is no number, as in a line of column
// names: skips that line, and returns its start quoted; else returns empty
// and leaves the text as it was. A byte-order mark at the start of the text
// is passed over first. A line that runs on beyond
// longest_names_line sets *too_long and is left part way.
std::string text_skip_names_line(TextBuffer *t, bool *too_long);

// Whether the text has ended: nothing more comes than what is at hand.
inline bool text_ended(const TextBuffer *t) { return t->ended; }
// Whether it is plain text of a regular file, which never waits.
bool text_from_regular_file(const TextBuffer *t);
// Of such text: its length when the file was opened; up to n bytes of it
// from offset `at` on into `into`, as the buffer takes text in (commas
// blanked where they separate), without moving the text at hand, so that
// any thread may read so while another reads the buffer on (fewer at the
// file's end or where a read fails); and a move of the text at hand, which
// is dropped, to offset `at`, from which the buffer reads on (false, and
// nothing moved, where the file cannot be moved in).
std::uint64_t text_length_at_open(const TextBuffer *t);
std::size_t text_read_at(const TextBuffer *t, std::uint64_t at, char *into, std::size_t n);
bool text_move_to(TextBuffer *t, std::uint64_t at);
// The text such reads will take next, asked of the file ahead, for reads
// that go back through it and so get no readahead of the system's own.
void text_will_read(const TextBuffer *t, std::uint64_t at, std::size_t n);
// Whether the text is decompressed ahead by threads of its decompressor's
// own, which then hold far more of it than the buffer.
bool text_decodes_ahead(const TextBuffer *t);
// Whether a refill would give text, or find the end of it, without waiting.
bool text_input_ready(TextBuffer *t);

// How the text's source stands, for what the caller says of the file: the
// errno of a read that failed and so ended the text, or 0; what ended
// compressed data early or is wrong with it, and whether that is
// corruption; and where the text is no compressed data, what its first
// bytes look like, if anything, and whether that is a raster. While a
// reading thread runs, nothing has ended the text taken so far.
struct TextSourceState {
  int error;
  Damage damage;
  const char *looks_like;
  bool raster;
};
TextSourceState text_source_state(const TextBuffer *t);

// The text read so far from the buffer's start: what a refusal of the file's
// start looks at.
inline const char *text_start(const TextBuffer *t) { return t->data; }

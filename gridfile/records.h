// records: reading a data file's text through one bounded buffer that is
// reused, and filling a grid's nodes from it, in one piece or split across
// threads with the same result.
#pragma once

#include "gridfile.h"
#include "numscan.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ReadOptions {
  std::size_t buffer_size; // bytes of text held at once
  unsigned threads;        // most threads that parse one buffer
  std::size_t split_from;  // a buffer of less text is parsed in one piece
  std::size_t piece_size;  // the least text worth a thread of its own
};

// Asks for huge pages for the whole 2 MB pages inside a block of memory not
// yet touched, where there are at least two: threads that fill neighbouring
// parts fault in fewer pages under the page table's one lock, the kernel
// clears them faster, and lookups at scattered points miss the TLB less.
void ask_for_huge_pages(void *block, std::size_t size);

// 8 MB buffers, split across the cores this process may run on.
ReadOptions default_read_options();
// The options for a text of size bytes, or of a size not known in advance
// (size < 0): where it is too small for splitting to pay, one core's.
ReadOptions read_options_for(std::int64_t size);

// The text of an open file: [text.p, text.end) is what has been read and not
// yet used. The file is read with read(2) until the buffer is full or the
// file ends; a read that returns nothing or fails is the end of the text,
// and a failed one leaves its errno in error.
// Split across threads, fill_grid and fill_surface_pair read a regular
// file's next buffer in chunks with pread(2), several at once, and end the
// text at the first chunk that comes short; the file's offset is then moved
// past what they read, as read(2) would have moved it.
struct TextBuffer {
  ScanText text; // first, so that the scanner's refill finds the buffer
  int fd;
  bool regular; // a regular file, which can be read at any offset
  char *data;
  std::size_t capacity;
  bool ended;
  int error; // errno of the read that failed and so ended the text, or 0
  // For text that comes as it is typed or piped: each read takes what there
  // is, and when the read would wait, before_wait (if set) is called and
  // standard output is flushed first.
  bool as_it_comes;
  void (*before_wait)();
};

// Nothing is read yet. False when the buffer cannot be allocated.
bool open_text(TextBuffer *t, int fd, std::size_t capacity);
// Releases the buffer; the file stays open.
void close_text(TextBuffer *t);

// Reads what the file has ready, without waiting, behind the unused text
// (moved to the front of the buffer first where little room is left behind
// it), until the buffer is full or the file ends.
void read_ready(TextBuffer *t);
// Reads what the file has ready into [into, into + room), without waiting;
// returns the bytes read.
std::size_t read_ready_into(TextBuffer *t, char *into, std::size_t room);

// The header, as "%d%d" reads it, with values beyond an int kept apart so
// that they can be refused.
bool read_header(TextBuffer *t, std::int64_t *columns, std::int64_t *rows);

// The next word of the text read as one number ("%lf"): 1, 0 at the end of
// the text, or -1 when the word is not exactly one number, with the word (cut
// to its first 40 characters) in *word and its line in *line. *decimal, if
// given, gets the number's digits where they are its shortest form.
int read_number(TextBuffer *t, double *value, std::string *word, std::uint64_t *line,
                ShortDecimal *decimal = nullptr);

struct FillResult {
  std::size_t stored;    // complete records stored
  std::uint64_t numbers; // numbers read, those of a last incomplete record included
  bool stopped_at_word;  // a word held no number where one was due; else the text ended
                         // or every record was read
  std::string word;      // that word, cut to its first 40 characters
  std::uint64_t line;    // its line, counting from 1
  int read_error;        // errno of a read that failed and so ended the text, or 0
};

// Store records ("%lf%lf%lf", "%f%f%f%f") from the text into nodes 0 to
// count - 1, stopping at the first record that cannot be read whole, exactly
// as reading one record after another with fscanf does, however the text is
// cut into buffers and pieces. Nodes no record fills stay as they were (zero,
// from the allocator). Reading stops once count records are stored.
FillResult fill_grid(TextBuffer *t, GridNode *nodes, std::size_t count, const ReadOptions &o);
FillResult fill_surface_pair(TextBuffer *t, SurfaceNode *a, SurfaceNode *b, std::size_t count,
                             const ReadOptions &o);

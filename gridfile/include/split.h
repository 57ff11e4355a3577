// split: parsing one buffer of text in pieces on several threads, with the
// result of one reader that reads it from start to end.
#pragma once

#include "words.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Splitting a buffer. It is cut into pieces at white space, and the words
// of each are counted, on all the threads; the counts give each piece the
// index of its first value, as where every word holds one number. Then each
// piece parses its words straight into the nodes from there, no more values
// than it has words, so that pieces never write over each other. A word
// that holds several numbers ("1.5.5") moves the values of every piece
// after it: those are parsed again at the index their values give them. The
// first failure, in text order, ends the reading; the values before it
// stand, as they would for one record read after another, and what pieces
// after it wrote is cleared. A record left incomplete at the end is cleared.

struct ReadOptions {
  std::size_t buffer_size; // bytes of text held at once
  unsigned threads;        // most threads that parse one buffer
  std::size_t split_from;  // a buffer of less text is parsed in one piece
  std::size_t piece_size;  // the least text worth a thread of its own
  // Where it is set, by another thread, the reading stops before its next
  // buffer.
  const std::atomic<bool> *stop = nullptr;
  // On two threads, a regular file's text of at least this length is read
  // in two parts, one a thread (records.cpp); 0: never.
  std::uint64_t two_parts_from = 0;
  // The count of records asked for is only the most the text may hold (an
  // XYZ file's), not how many it holds.
  bool count_is_most = false;
};

// Buffers of the size the cores this process may run on take (budget.h:
// smaller for one core and a few than for many), split across them.
ReadOptions default_read_options();
// The options for a regular file of size bytes: where it is too small for
// splitting to pay, one core's.
ReadOptions read_options_for(std::int64_t size);
// The options for text that comes more slowly than it is parsed, from a
// pipe or a decompressor: split across the cores from a small text on, so
// that parsing overlaps reading from the first buffer on.
ReadOptions read_options_for_stream();

struct SplitPiece {
  const char *begin, *end;
  std::uint64_t words = 0; // counted
  // The index of its first value: as the words before it give it, then as
  // their values do.
  std::uint64_t first = 0;
  std::uint64_t written = 0; // values placed
  WordsRead read;
};

// A buffer is cut into at most this many pieces a thread, so that a thread
// that finishes early (or starts late, after reading ahead) takes another.
constexpr unsigned pieces_per_thread = 4;

// Where the threads write values into memory not touched yet, each page's
// first touch takes a lock that every page of the same 2 MB shares, and
// threads writing near each other wait for it. So while a buffer is parsed,
// the memory for the next one's values is made ready beforehand, in jobs of
// 2 MB (Sink::prepare), and the parsing touches pages made ready.
constexpr std::size_t prepared_a_job = std::size_t{2} << 20;

template <typename Sink> struct Splitter {
  unsigned threads; // this one and the workers
  Workers workers;
  bool started = false;
  std::vector<SplitPiece> pieces;
};

// Places values one after another from an index on, as sink.put(index++, v)
// does. A sink may have a cursor of its own (Sink::Cursor, made from the
// sink and the index) that does so without working each value's place out
// anew.
template <typename Sink> struct IndexCursor {
  const Sink *sink;
  std::uint64_t index;
  void put(typename Sink::Real v) { sink->put(index++, v); }
};

template <typename Sink> auto cursor_at(const Sink &sink, std::uint64_t index) {
  if constexpr (requires { typename Sink::Cursor; })
    return typename Sink::Cursor(sink, index);
  else
    return IndexCursor<Sink>{&sink, index};
}

// Parses a piece's words into the values from index `first` on, up to the
// limit, placing at most `room` of them.
template <typename Sink>
void parse_piece(SplitPiece *piece, std::uint64_t first, std::uint64_t room, std::uint64_t limit,
                 const Sink &sink) {
  std::uint64_t k = first;
  const std::uint64_t most = first < limit ? limit - first : 0, stop = first + std::min(room, most);
  auto cursor = cursor_at(sink, first);
  piece->read =
      parse_words<typename Sink::Real>(piece->begin, piece->end, most, [&](typename Sink::Real v) {
        if (k < stop)
          cursor.put(v);
        ++k;
      });
  piece->written = std::min(piece->read.values, room);
}

// Where one thread parses buffer after buffer: the memory for the values a
// buffer of `bytes` is likely to give from `index` on, as many a byte as the
// last gave (one in eight bytes for the first), made ready before it is
// parsed, in one call rather than a fault a page.
struct ValuesABuffer {
  std::uint64_t values = 0, bytes = 0; // of the last buffer
};

template <typename Sink>
void prepare_buffer(const Sink &sink, const ValuesABuffer &last, std::uint64_t index,
                    std::uint64_t bytes, std::uint64_t limit) {
  const std::uint64_t likely = last.bytes != 0 ? bytes * last.values / last.bytes : bytes / 8;
  if (index < limit)
    sink.prepare(index, std::min(limit, index + likely));
}

// Work handed to parse_split beside its own: jobs that any thread may run
// (reading chunks of what follows), and one that this thread does first,
// while the others work (reading what follows in order).
struct ExtraWork {
  unsigned jobs = 0;
  std::function<void(unsigned)> job;
  std::function<void()> meanwhile;
};

// Parses [text->p, end) in pieces on several threads into the values from
// at->numbers on, and meanwhile does the extra work. text->newlines is moved
// on by the line breaks read up to where the reading got.
template <typename Sink>
void parse_split(Splitter<Sink> *split, ScanText *text, const char *end, unsigned count,
                 ReadStop *at, const Sink &sink, const ExtraWork &extra) {
  if (!split->started) {
    start_workers(&split->workers, split->threads - 1);
    split->started = true;
  }
  auto &pieces = split->pieces;
  pieces.resize(count);
  cut_into_pieces(text->p, end, count, 4,
                  [&](unsigned i, const char *begin, const char *stop, std::size_t) {
                    pieces[i].begin = begin;
                    pieces[i].end = stop;
                  });
  run_jobs(&split->workers, count,
           [&](unsigned i) { pieces[i].words = count_words(pieces[i].begin, pieces[i].end); });
  const std::uint64_t limit = at->limit;
  std::uint64_t index = at->numbers;
  for (SplitPiece &piece : pieces) {
    piece.first = index;
    index += piece.words;
  }
  // Meanwhile the memory the next buffer's values go to, as many as this
  // one's words, is made ready in jobs of 2 MB, taken first.
  const std::uint64_t ahead = std::min(limit, index + (index - at->numbers));
  const std::uint64_t values_a_job = prepared_a_job / Sink::bytes_a_value;
  const unsigned preparing =
      index < ahead ? static_cast<unsigned>(ahead / values_a_job - index / values_a_job + 1) : 0;
  run_jobs(
      &split->workers, preparing + count + extra.jobs,
      [&](unsigned i) {
        if (i < preparing) {
          const std::uint64_t from = (index / values_a_job + i) * values_a_job;
          sink.prepare(std::max(from, index), std::min(from + values_a_job, ahead));
        } else if (i < preparing + count) {
          SplitPiece *piece = &pieces[i - preparing];
          parse_piece(piece, piece->first, piece->words, limit, sink);
        } else {
          extra.job(i - preparing - count);
        }
      },
      extra.meanwhile);

  // In text order, the pieces up to the first failure or the limit count.
  // From the first piece whose values are not its words on, each is parsed
  // again at the index its values give it. What any piece wrote beyond the
  // last value that counts is cleared.
  unsigned used = 0, moved = count;
  std::uint64_t newlines = text->newlines, written_to = 0;
  for (const SplitPiece &piece : pieces)
    if (piece.written != 0)
      written_to = std::max(written_to, piece.first + piece.written);
  index = at->numbers;
  while (used < count) {
    SplitPiece &piece = pieces[used++];
    if (moved == count && (index != piece.first || piece.read.values > piece.words))
      moved = used - 1;
    piece.first = index;
    index += std::min(piece.read.values, limit - index);
    if (index >= limit || piece.read.failed_word != nullptr)
      break;
  }
  if (moved < used)
    run_jobs(&split->workers, used - moved, [&](unsigned i) {
      SplitPiece *piece = &pieces[moved + i];
      parse_piece(piece, piece->first, UINT64_MAX, limit, sink);
    });
  for (std::uint64_t k = index; k < written_to; ++k)
    sink.put(k, typename Sink::Real(0));
  for (unsigned i = 0; i < used; ++i)
    newlines += pieces[i].read.newlines;
  const SplitPiece &reached = pieces[used - 1];
  at->numbers = index;
  if (reached.read.failed_word != nullptr && at->numbers < limit)
    note_failure(at, quote_word(reached.read.failed_word, reached.end), newlines,
                 reached.read.failed_word);
  else if (at->numbers == limit)
    at->wanted_end = reached.read.rest;
  text->newlines = newlines;
}

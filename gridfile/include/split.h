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

// Splitting a buffer. It is cut into pieces at white space. Each piece parses
// its words into values of its own and notes where a number could not be
// read. Once all are done, the pieces' counts give each piece the index of
// its first value; their values are placed into the nodes while the next
// buffer is parsed, or at the end. The first failure, in text order, ends
// the reading; the values before it stand, as they would for one record read
// after another, and nothing after it is placed. A record left incomplete at
// the end is cleared.
//
// A piece has room for one value a four bytes of its text, which every
// number but the shortest needs, so that the rooms of a buffer hold a
// quarter as many values as it has bytes. Text denser than that (numbers of
// one or two digits) fills a piece's room before its end. The piece then
// only counts the values of the rest of its text; once all pieces are
// counted, that rest's first index is known, and it is read again, on all
// the threads, straight into the nodes.

struct ReadOptions {
  std::size_t buffer_size; // bytes of text held at once
  unsigned threads;        // most threads that parse one buffer
  std::size_t split_from;  // a buffer of less text is parsed in one piece
  std::size_t piece_size;  // the least text worth a thread of its own
  // Where it is set, by another thread, the reading stops before its next
  // buffer.
  const std::atomic<bool> *stop = nullptr;
};

// 8 MB buffers, split across the cores this process may run on.
ReadOptions default_read_options();
// The options for a regular file of size bytes: where it is too small for
// splitting to pay, one core's.
ReadOptions read_options_for(std::int64_t size);
// The options for text that comes more slowly than it is parsed, from a
// pipe or a decompressor: split across the cores from a small text on, so
// that parsing overlaps reading from the first buffer on.
ReadOptions read_options_for_stream();

template <typename Real> struct ValuePiece {
  const char *begin, *end;
  Real *room; // for room_size values
  std::size_t room_size = 0, count = 0;
  std::uint64_t newlines = 0;
  const char *failed_word = nullptr;
  // The text its room had no space for, as parse_words gives it, and the
  // values there.
  const char *rest = nullptr, *inside = nullptr;
  std::uint64_t rest_count = 0;
  std::uint64_t first = 0; // index of its first value
};

// A buffer is cut into at most this many pieces a thread, so that a thread
// that finishes early (or starts late, after reading ahead) takes another.
constexpr unsigned pieces_per_thread = 4;

// Room enough for the pieces of a buffer of `capacity` bytes on `threads`:
// a quarter of its bytes, and one value more for each piece.
inline std::size_t arena_size(std::size_t capacity, unsigned threads) {
  return capacity / 4 + std::size_t{pieces_per_thread} * threads + 1;
}

// The pieces of one buffer and the room their values are parsed into.
template <typename Real> struct ValueBatch {
  std::vector<ValuePiece<Real>> pieces;
  Real *arena = nullptr; // the pieces' rooms, one after another
  unsigned waiting = 0;  // pieces, from the first, whose values are still to be placed
};

template <typename Sink> struct Splitter {
  unsigned threads; // this one and the workers
  Workers workers;
  bool started = false;
  // A buffer's values are placed while the next buffer is parsed, so there
  // are two batches, used in turn.
  ValueBatch<typename Sink::Real> batches[2];
  unsigned current = 0;
};

template <typename Real, typename Sink>
void place(const ValuePiece<Real> &piece, std::uint64_t limit, const Sink &sink) {
  std::uint64_t n = std::min<std::uint64_t>(piece.count, limit - piece.first);
  for (std::uint64_t k = 0; k < n; ++k)
    sink.put(piece.first + k, piece.room[k]);
}

// Places the values of the batch parsed last, if they are still waiting.
template <typename Sink>
void place_waiting(Splitter<Sink> *split, std::uint64_t limit, const Sink &sink) {
  auto &last = split->batches[1 - split->current];
  if (last.waiting == 0)
    return;
  run_jobs(&split->workers, last.waiting, [&](unsigned i) { place(last.pieces[i], limit, sink); });
  last.waiting = 0;
}

// Work handed to parse_split beside its own: jobs that any thread may run
// (reading chunks of what follows), and one that this thread does first,
// while the others work (reading what follows in order).
struct ExtraWork {
  unsigned jobs = 0;
  std::function<void(unsigned)> job;
  std::function<void()> meanwhile;
};

// Parses [text->p, end) in pieces on several threads into the current
// batch, and meanwhile places the values of the batch before it and does
// the extra work. The new values are counted and given their indices, but
// are only placed by the next call or by place_waiting; those beyond a full
// room are placed here. text->newlines is moved on by the line breaks read
// up to where the reading got.
template <typename Sink>
void parse_split(Splitter<Sink> *split, ScanText *text, const char *end, unsigned count,
                 ReadStop *at, const Sink &sink, const ExtraWork &extra) {
  using Real = typename Sink::Real;
  if (!split->started) {
    start_workers(&split->workers, split->threads - 1);
    split->started = true;
  }
  ValueBatch<Real> &batch = split->batches[split->current],
                   &last = split->batches[1 - split->current];
  auto &pieces = batch.pieces;
  pieces.resize(count);
  Real *room = batch.arena;
  cut_into_pieces(text->p, end, count, 4,
                  [&](unsigned i, const char *begin, const char *stop, std::size_t size) {
                    pieces[i].begin = begin;
                    pieces[i].end = stop;
                    pieces[i].room = room;
                    pieces[i].room_size = size;
                    room += size;
                  });
  const std::uint64_t most = at->limit - at->numbers, limit = at->limit;
  const unsigned placing = last.waiting;
  run_jobs(
      &split->workers, placing + count + extra.jobs,
      [&](unsigned i) {
        if (i < placing) {
          place(last.pieces[i], limit, sink);
          return;
        }
        if (i >= placing + count) {
          extra.job(i - placing - count);
          return;
        }
        ValuePiece<Real> &piece = pieces[i - placing];
        Real *out = piece.room;
        auto r = parse_words<Real>(piece.begin, piece.end,
                                   std::min<std::uint64_t>(most, piece.room_size),
                                   [&](Real v) { *out++ = v; });
        piece.count = static_cast<std::size_t>(out - piece.room);
        piece.newlines = r.newlines;
        piece.failed_word = r.failed_word;
        piece.rest = r.rest;
        piece.inside = r.inside;
        piece.rest_count = 0;
        if (r.rest != nullptr && r.failed_word == nullptr && piece.count < most) {
          auto c = parse_words<Real>(
              r.rest, piece.end, most - piece.count, [](Real) {}, r.inside);
          piece.rest_count = c.values;
          piece.newlines += c.newlines;
          piece.failed_word = c.failed_word;
        }
      },
      extra.meanwhile);
  last.waiting = 0;

  // The pieces up to the first failure count; values beyond the limit are
  // not placed.
  unsigned used = 0;
  std::uint64_t index = at->numbers, newlines = text->newlines;
  bool rests = false;
  while (used < count) {
    ValuePiece<Real> &piece = pieces[used++];
    piece.first = index;
    index += piece.count + piece.rest_count;
    newlines += piece.newlines;
    rests = rests || piece.rest_count != 0;
    if (index >= at->limit || piece.failed_word != nullptr)
      break;
  }
  if (rests)
    run_jobs(&split->workers, used, [&](unsigned i) {
      const ValuePiece<Real> &piece = pieces[i];
      std::uint64_t k = piece.first + piece.count;
      if (piece.rest_count == 0 || k >= limit)
        return;
      parse_words<Real>(
          piece.rest, piece.end, std::min<std::uint64_t>(piece.rest_count, limit - k),
          [&](Real v) { sink.put(k++, v); }, piece.inside);
    });
  batch.waiting = used;
  split->current = 1 - split->current;
  const ValuePiece<Real> &reached = pieces[used - 1];
  at->numbers = std::min<std::uint64_t>(limit, index);
  // Where the last number wanted ends: found again in its piece, which its
  // room may not have held to there.
  if (at->numbers == limit && reached.failed_word == nullptr)
    at->wanted_end =
        parse_words<Real>(reached.begin, reached.end, limit - reached.first, [](Real) {}).rest;
  if (reached.failed_word != nullptr && at->numbers < limit)
    note_failure(at, quote_word(reached.failed_word, reached.end), newlines, reached.failed_word);
  text->newlines = newlines;
}

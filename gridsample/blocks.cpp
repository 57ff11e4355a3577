#include "blocks.h"

#include "gridfile.h"
#include "points.h"
#include "workers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// How a block is answered. The text is cut into pieces at white space, some
// for each thread. Each piece reads its words into numbers of its own, each
// word exactly one number, as one point after another reads them, and stops
// at the first word that is not, or where its room is full. Once all are
// done, the pieces' counts give each number its index in the block: from the
// block's start, numbers pair up as x and y. The numbers before the first
// piece that stopped count; of those, an even number are answered, each piece answering the pairs
// whose x it holds (a y may stand in a later piece) into an output of its own, and the outputs are
// written in order. The block ends before what it did not answer.

namespace {

struct Number {
  double v;
  ShortDecimal digits;
};

struct Piece {
  const char *begin, *end;
  Number *numbers;
  std::size_t room; // numbers that fit there: one a four bytes of text
  std::size_t count;
  std::uint64_t newlines;         // line breaks in the piece, or before the word stopped at
  const char *stopped;            // the first word not read, or null: one that is not
                                  // exactly one number, or one there was no room for
  const char *last_word;          // where the word of its last number starts
  std::uint64_t newlines_to_last; // line breaks before it
  std::size_t first;              // the block's index of its first number
};

// The lines a piece answered.
struct Output {
  char *text = nullptr;
  std::size_t length = 0, room = 0;
};

struct Blocks {
  unsigned threads = 1;
  Workers workers;
  std::vector<Piece> pieces;
  Number *room = nullptr;
  std::size_t room_numbers = 0;
  // A block's lines are written while the next block is read, so there are
  // two sets of outputs, used in turn; `unwritten` of the set not current
  // are still to be written.
  std::vector<Output> outputs[2];
  unsigned current = 0, unwritten = 0;
  // Where the whole words at hand ended when last looked for, and in which
  // text: found again only once the text has changed or been read past, as
  // a long word would otherwise be scanned for every point read before it.
  std::uint64_t scanned_changes = UINT64_MAX;
  const char *scanned_end = nullptr;
};
Blocks blocks;

// Less text than this goes one point at a time; a piece is at least piece_least.
const std::size_t block_least = std::size_t{64} << 10, piece_least = std::size_t{8} << 10;

// Reads the piece's words, as read_number reads them.
void read_piece(Piece *piece) {
  const char *p = piece->begin, *end = piece->end;
  piece->count = 0;
  piece->newlines = 0;
  piece->stopped = nullptr;
  for (;;) {
    while (p != end && is_scan_space(*p))
      piece->newlines += *p++ == '\n';
    if (p == end)
      return;
    if (piece->count == piece->room) {
      piece->stopped = p; // read on from here in the next block
      return;
    }
    Number &n = piece->numbers[piece->count];
    const char *after = scan_plain(p, end, &n.v, &n.digits);
    if (after == nullptr) {
      n.digits.known = false;
      after = skip_word(p, end);
      if (scan_double(p, after, &n.v) != after) {
        piece->stopped = p;
        return;
      }
    }
    piece->last_word = p;
    piece->newlines_to_last = piece->newlines;
    ++piece->count;
    p = after;
  }
}

// The number of index k in the block, which a piece from `from` on holds.
const Number &number_at(std::size_t k, std::size_t from) {
  while (k >= blocks.pieces[from].first + blocks.pieces[from].count)
    ++from;
  return blocks.pieces[from].numbers[k - blocks.pieces[from].first];
}

// Answers the pairs below `usable` whose x piece i holds, some points at a
// time: each step for all of them before the next, so that their waits for
// memory overlap.
void answer_piece(unsigned i, std::size_t usable) {
  Piece &piece = blocks.pieces[i];
  Output &output = blocks.outputs[blocks.current][i];
  output.length = 0;
  std::size_t k = piece.first + (piece.first % 2),
              end = std::min(piece.first + piece.count, usable);
  const unsigned together = 16;
  Point points[together];
  while (k < end) {
    unsigned n = 0;
    for (; n < together && k < end; ++n, k += 2) {
      const Number &x = piece.numbers[k - piece.first], &y = number_at(k + 1, i);
      Point &p = points[n];
      p = {x.v, y.v, x.digits, y.digits, false, {}, 0};
      locate(&p);
      if (p.inside)
        prefetch_cell(sampled, p.cell);
    }
    if (output.room - output.length < n * longest_line) {
      output.room = std::max(2 * output.room, output.length + n * longest_line);
      char *grown = static_cast<char *>(std::realloc(output.text, output.room));
      if (grown == nullptr)
        std::abort(); // no memory for a few lines: nothing sensible is left to do
      output.text = grown;
    }
    char *out = output.text + output.length;
    for (unsigned m = 0; m < n; ++m) {
      look_up(&points[m]);
      out = put_line(out, points[m]);
    }
    output.length = static_cast<std::size_t>(out - output.text);
  }
}

} // namespace

void start_blocks(unsigned threads) {
  blocks.threads = threads;
  if (threads > 1)
    start_workers(&blocks.workers, threads - 1);
}

void write_answered() {
  const std::vector<Output> &set = blocks.outputs[1 - blocks.current];
  for (unsigned i = 0; i < blocks.unwritten; ++i)
    put_output(set[i].text, set[i].length);
  blocks.unwritten = 0;
}

void stop_blocks() {
  write_answered();
  if (blocks.threads > 1)
    stop_workers(&blocks.workers);
  for (std::vector<Output> &set : blocks.outputs)
    for (Output &output : set)
      std::free(output.text);
  blocks.pieces.clear();
  std::free(blocks.room);
  blocks.room = nullptr;
}

bool block_pays(TextBuffer *t) {
  if (blocks.threads == 1)
    return false;
  // A pipe holds less than a block: what more is ready is read first.
  if (static_cast<std::size_t>(t->text.end - t->text.p) < block_least && !t->source.ended)
    text_read_ready(t);
  return static_cast<std::size_t>(t->text.end - t->text.p) >= block_least;
}

void answer_block(TextBuffer *t) {
  ScanText *s = &t->text;
  // A block takes at most half the buffer, up to its last white space.
  const std::size_t most = t->capacity / 2;
  if (t->changes != blocks.scanned_changes || s->p > blocks.scanned_end) {
    blocks.scanned_end = text_whole_words_end(t, most);
    blocks.scanned_changes = t->changes;
  }
  const char *safe = blocks.scanned_end;
  std::size_t size = static_cast<std::size_t>(safe - s->p);
  unsigned count = static_cast<unsigned>(
      std::min<std::size_t>(8 * std::size_t{blocks.threads}, size / piece_least));
  if (count < 2)
    return;
  // Room for the numbers of any block of this buffer, the densest ("1 1 1
  // ...") included, one a two bytes: a piece whose room ran out would end
  // the block there. Its pages are taken only as numbers fill them.
  std::size_t wanted = most / 2 + count + 1;
  if (blocks.room_numbers < wanted) {
    std::free(blocks.room);
    blocks.room = static_cast<Number *>(std::malloc(wanted * sizeof(Number)));
    blocks.room_numbers = blocks.room == nullptr ? 0 : wanted;
    if (blocks.room == nullptr)
      return; // one point at a time, then
  }
  if (blocks.pieces.size() < count) {
    blocks.pieces.resize(count, Piece{});
    for (std::vector<Output> &set : blocks.outputs)
      set.resize(count);
  }
  Number *room = blocks.room;
  cut_into_pieces(s->p, safe, count, 2,
                  [&](unsigned i, const char *begin, const char *end, std::size_t size) {
                    Piece &piece = blocks.pieces[i];
                    piece.begin = begin;
                    piece.end = end;
                    piece.numbers = room;
                    piece.room = size;
                    room += size;
                  });
  // The last block's lines are written while this one is read.
  run_jobs(
      &blocks.workers, count, [](unsigned i) { read_piece(&blocks.pieces[i]); }, write_answered);

  // The numbers up to the first piece that stopped count, and of those an
  // even number are answered.
  std::size_t valid = 0;
  unsigned reached = 0;
  for (; reached < count; ++reached) {
    Piece &piece = blocks.pieces[reached];
    piece.first = valid;
    valid += piece.count;
    if (piece.stopped != nullptr)
      break;
  }
  const std::size_t usable = valid & ~std::size_t{1};
  const unsigned answering = std::min(reached + 1, count);

  // Where the reading goes on: after the block, or at the word of the first
  // number not answered, or at the word stopped at.
  std::uint64_t newlines = s->newlines;
  const char *next = safe;
  for (unsigned i = 0; i < answering; ++i) {
    const Piece &piece = blocks.pieces[i];
    if (usable < piece.first + piece.count) { // the last x, without its y
      next = piece.last_word;
      newlines += piece.newlines_to_last;
      break;
    }
    if (piece.stopped != nullptr) {
      next = piece.stopped;
      newlines += piece.newlines;
      break;
    }
    newlines += piece.newlines;
  }

  // Meanwhile the text from there on goes to the other buffer, and what the
  // input has ready behind it.
  const bool reading = text_begin_read_ahead(t, next, true);
  run_jobs(
      &blocks.workers, answering, [usable](unsigned i) { answer_piece(i, usable); },
      reading ? std::function<void()>([t] { text_read_ahead_in_order(t); }) : nullptr);
  blocks.unwritten = answering;
  blocks.current = 1 - blocks.current;
  s->newlines = newlines;
  if (reading)
    text_finish_read_ahead(t);
  else
    s->p = next;
}

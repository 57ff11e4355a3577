#include "blocks.h"

#include "console.h"
#include "gridfile.h"
#include "lookup.h"
#include "words.h"
#include "workers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// How a block is answered. The whole lines at hand are cut into pieces at
// line breaks, some for each thread. Each piece reads its lines, looks up
// their points some at a time (in one batch, whose waits for memory
// overlap) and writes their lines into an
// output of its own, stopping at the first line that is no point. The
// outputs are written in order, up to the first piece that stopped, while
// the next block is read: the result is that of one line after another.

namespace {

// The lines a piece answered.
struct Output {
  char *text = nullptr;
  std::size_t length = 0, room = 0;
};

struct Piece {
  const char *begin, *end;
  std::vector<PointsSeen> seen; // of the lines it answered, a sampler's each
  std::uint64_t newlines;       // line breaks before the line it stopped at, or all of them
  bool stopped, too_long;
  Line bad; // the line it stopped at
};

} // namespace

struct Blocks {
  std::vector<Sampler> samplers; // the points are looked up by, a z column each
  int digits = 0;
  unsigned threads = 1;
  Workers workers;
  std::vector<Piece> pieces;
  // A block's lines are written while the next block is answered, so there
  // are two sets of outputs, used in turn; `unwritten` of the set not
  // current are still to be written.
  std::vector<Output> outputs[2];
  unsigned current = 0, unwritten = 0;
  std::vector<PointsSeen> seen;
};

namespace {

// Less text than this is one piece; a piece is at least piece_least.
const std::size_t block_least = std::size_t{64} << 10, piece_least = std::size_t{8} << 10;

// Adds a point looked up, z its answer, to what was seen: a point whose z
// is a number lay inside; one whose z is nan may have, in a cell with a
// missing corner. A point with a NaN coordinate is no place, and not seen.
void see(PointsSeen *seen, const Sampler &sampler, double x, double y, double z) {
  if (x != x || y != y)
    return; // no place at all
  if (seen->count++ == 0) {
    seen->x_lo = seen->x_hi = x;
    seen->y_lo = seen->y_hi = y;
  }
  seen->x_lo = std::min(seen->x_lo, x);
  seen->x_hi = std::max(seen->x_hi, x);
  seen->y_lo = std::min(seen->y_lo, y);
  seen->y_hi = std::max(seen->y_hi, y);
  if (!seen->any_inside)
    seen->any_inside = (z == z && sampler.rule.fill != sampler.rule.fill) ||
                       inside_span(sampler.grid, sampler.rule, x, y);
}

void add_seen(PointsSeen *to, const PointsSeen &from) {
  if (from.count == 0)
    return;
  if (to->count == 0) {
    *to = from;
    return;
  }
  to->count += from.count;
  to->any_inside = to->any_inside || from.any_inside;
  to->x_lo = std::min(to->x_lo, from.x_lo);
  to->x_hi = std::max(to->x_hi, from.x_hi);
  to->y_lo = std::min(to->y_lo, from.y_lo);
  to->y_hi = std::max(to->y_hi, from.y_hi);
}

void make_room(Output *output, std::size_t more) {
  if (output->room - output->length >= more)
    return;
  output->room = std::max(2 * output->room, output->length + more);
  char *grown = static_cast<char *>(std::realloc(output->text, output->room));
  if (grown == nullptr)
    std::abort(); // no memory for a few lines: nothing sensible is left to do
  output->text = grown;
}

void answer_piece(Blocks *b, unsigned i, const Columns &columns) {
  Piece &piece = b->pieces[i];
  Output &output = b->outputs[b->current][i];
  output.length = 0;
  piece.newlines = 0;
  piece.stopped = false;
  const std::size_t zs_a_point = b->samplers.size();
  piece.seen.assign(zs_a_point, PointsSeen{});
  const unsigned together = 64;
  Line lines[together];
  double xs[together], ys[together], tx[together], ty[together];
  std::vector<double> zs(together * zs_a_point); // point k's z of sampler c at k * zs_a_point + c
  const char *p = piece.begin;
  while (p != piece.end && !piece.stopped) {
    unsigned n = 0;
    std::size_t most = 0;
    for (; n < together && p != piece.end; ++n) {
      const char *nl =
          static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(piece.end - p)));
      const char *eol = nl != nullptr ? nl : piece.end;
      Line &line = lines[n];
      read_line(p, eol, columns, &line);
      piece.too_long = static_cast<std::size_t>(eol - p) > longest_input_line;
      if (line.kind == LineKind::not_point || piece.too_long) {
        piece.bad = line;
        piece.stopped = true;
        break;
      }
      most += longest_output(line, zs_a_point);
      p = nl != nullptr ? nl + 1 : piece.end;
      piece.newlines += nl != nullptr;
    }
    // The points' z, looked up together.
    std::size_t points = 0;
    for (unsigned m = 0; m < n; ++m)
      if (lines[m].kind == LineKind::point) {
        xs[points] = lines[m].point.x;
        ys[points++] = lines[m].point.y;
      }
    double z[together];
    for (std::size_t c = 0; c < zs_a_point; ++c) {
      const Sampler &sampler = b->samplers[c];
      const double *at_x = xs, *at_y = ys;
      if (sampler.points != nullptr) {
        std::copy(xs, xs + points, tx);
        std::copy(ys, ys + points, ty);
        transform_points(sampler.points, tx, ty, points);
        at_x = tx;
        at_y = ty;
      }
      sample_points(sampler.grid, sampler.rule, at_x, at_y, z, points);
      // Seen where each point lies in the grid's coordinate system.
      for (std::size_t k = 0; k < points; ++k) {
        zs[k * zs_a_point + c] = z[k];
        see(&piece.seen[c], sampler, at_x[k], at_y[k], z[k]);
      }
    }
    make_room(&output, most);
    char *out = output.text + output.length;
    for (unsigned m = 0, k = 0; m < n; ++m) {
      const bool point = lines[m].kind == LineKind::point;
      out = put_record(out, lines[m], point ? &zs[k * zs_a_point] : nullptr, zs_a_point, b->digits);
      k += point;
    }
    output.length = static_cast<std::size_t>(out - output.text);
  }
}

} // namespace

Blocks *start_blocks(const std::vector<Sampler> &samplers, int digits, unsigned threads) {
  Blocks *b = new Blocks;
  b->samplers = samplers;
  b->seen.assign(samplers.size(), PointsSeen{});
  b->digits = digits;
  b->threads = threads;
  if (threads > 1)
    start_workers(&b->workers, threads - 1);
  return b;
}

void write_answered(Blocks *b) {
  const std::vector<Output> &set = b->outputs[1 - b->current];
  for (unsigned i = 0; i < b->unwritten; ++i)
    put_output(set[i].text, set[i].length);
  b->unwritten = 0;
}

void stop_blocks(Blocks *b) {
  write_answered(b);
  if (b->threads > 1)
    stop_workers(&b->workers);
  for (std::vector<Output> &set : b->outputs)
    for (Output &output : set)
      std::free(output.text);
  delete b;
}

const PointsSeen &points_seen(const Blocks *b, std::size_t i) { return b->seen[i]; }

bool answer_lines(Blocks *b, TextBuffer *t, const Columns &columns, BlockStop *stop) {
  ScanText *s = &t->text;
  // Many cores take a block of plenty: what more the input has ready is
  // read first.
  if (b->threads > 1 && static_cast<std::size_t>(s->end - s->p) < block_least && !text_ended(t))
    text_read_ready(t);
  // The whole lines among the first half of the buffer, or all of the text
  // where it has ended there.
  const std::size_t at_hand = static_cast<std::size_t>(s->end - s->p);
  const char *end;
  if (text_ended(t) && at_hand <= t->capacity / 2) {
    end = s->end;
  } else {
    end = s->p + std::min(at_hand, t->capacity / 2);
    while (end != s->p && end[-1] != '\n')
      --end;
  }
  if (end == s->p)
    return false;
  const std::size_t size = static_cast<std::size_t>(end - s->p);
  unsigned count = 1;
  if (b->threads > 1 && size >= block_least)
    count = static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>(8 * std::size_t{b->threads}, size / piece_least)));
  if (b->pieces.size() < count) {
    b->pieces.resize(count, Piece{});
    for (std::vector<Output> &set : b->outputs)
      set.resize(count);
  }
  // Cut at line breaks.
  const char *cut = s->p;
  for (unsigned i = 0; i < count; ++i) {
    Piece &piece = b->pieces[i];
    piece.begin = cut;
    if (i + 1 == count) {
      cut = end;
    } else {
      cut = std::max(cut, s->p + size / count * (i + 1));
      const char *nl =
          static_cast<const char *>(std::memchr(cut, '\n', static_cast<std::size_t>(end - cut)));
      cut = nl != nullptr ? nl + 1 : end;
    }
    piece.end = cut;
  }
  // What follows is read meanwhile into the other buffer, of a block on
  // several threads, and the last block's lines are written.
  const bool reading = count > 1 && text_begin_read_ahead(t, end, true);
  if (count == 1) {
    answer_piece(b, 0, columns);
  } else {
    run_jobs(
        &b->workers, count, [b, &columns](unsigned i) { answer_piece(b, i, columns); },
        [b, t, reading] {
          write_answered(b);
          if (reading)
            text_read_ahead_in_order(t);
        });
  }
  write_answered(b); // where it was not written meanwhile
  unsigned answered = count;
  std::uint64_t newlines = s->newlines;
  for (unsigned i = 0; i < count; ++i) {
    newlines += b->pieces[i].newlines;
    for (std::size_t c = 0; c < b->samplers.size(); ++c)
      add_seen(&b->seen[c], b->pieces[i].seen[c]);
    if (b->pieces[i].stopped) {
      answered = i + 1;
      const Line &bad = b->pieces[i].bad;
      stop->stopped = true;
      stop->line = newlines + 1;
      const std::string word =
          bad.word != nullptr ? quote_word(bad.word, bad.word_end) : std::string();
      stop->why = b->pieces[i].too_long ? too_long_a_line()
                  : bad.word != nullptr ? "\"" + word + "\" is not a number"
                                        : "an x with no y";
      break;
    }
  }
  b->unwritten = answered;
  b->current = 1 - b->current;
  s->newlines = newlines;
  if (reading)
    text_finish_read_ahead(t);
  else
    s->p = end;
  if (count == 1)
    write_answered(b); // one thread: at once, so that a line typed is answered as it comes
  return true;
}

#include "records.h"

#include "hugepages.h"
#include "split.h"
#include "words.h"

#include <algorithm>
#include <cstring>

// How the text is read. It comes in buffer by buffer. Of each buffer only
// the text up to its last white space is parsed; the word cut at the end
// waits for the next read. Words (runs of characters that are not white
// space) are thus always whole, and a number never spans two of them, so
// reading word after word is reading the text as fscanf does.
//
// Most words are exactly one number and are converted on the spot. A word
// that is not ("1.5.5" holds two, "1e+x" one and then a failure) is read
// number by number as scanf would, within the word. A word longer than the
// whole buffer, and the rest of a word the header ends in, are read as a
// stream, character by character, through the scanner's refill. A large
// buffer is parsed in pieces on several threads, as split.h tells, while
// the next is read.

namespace {

// A grid's nodes are its numbers in file order, three doubles each with
// nothing between them, so value i is the double at byte i * 8.
static_assert(sizeof(GridNode) == 3 * sizeof(double));

struct GridSink {
  using Real = double;
  static constexpr int width = 3;
  static constexpr std::size_t bytes_a_value = sizeof(double);
  GridNode *nodes;

  void put(std::uint64_t index, double v) const {
    std::memcpy(reinterpret_cast<char *>(nodes) + index * sizeof v, &v, sizeof v);
  }
  void clear(std::size_t k) const { nodes[k] = GridNode(0, 0, 0); }
  // Has the memory that values [from, to) go to made ready for writing.
  void prepare(std::uint64_t from, std::uint64_t to) const {
    char *base = reinterpret_cast<char *>(nodes);
    make_ready_for_writing(base + from * sizeof(double), (to - from) * sizeof(double));
  }
};

// Both surfaces share x and y; the third number is the first surface's z, the
// fourth the second's.
struct PairSink {
  using Real = float;
  static constexpr int width = 4;
  // A node of each surface for every four values.
  static constexpr std::size_t bytes_a_value = 2 * sizeof(SurfaceNode) / width;
  SurfaceNode *a, *b;

  void put(std::uint64_t index, float v) const {
    std::size_t k = static_cast<std::size_t>(index / width);
    int field = static_cast<int>(index % width);
    if (field == 0)
      a[k].x = b[k].x = v;
    else if (field == 1)
      a[k].y = b[k].y = v;
    else
      (field == 2 ? a[k].z : b[k].z) = v;
  }
  void clear(std::size_t k) const { a[k] = b[k] = SurfaceNode(0, 0, 0); }
  void prepare(std::uint64_t from, std::uint64_t to) const {
    const std::size_t k = static_cast<std::size_t>(from / width),
                      n = static_cast<std::size_t>((to + width - 1) / width) - k;
    make_ready_for_writing(a + k, n * sizeof(SurfaceNode));
    make_ready_for_writing(b + k, n * sizeof(SurfaceNode));
  }
};

// An ESRI ASCII grid's numbers are its nodes' heights alone, x and y being
// set from its header.
struct HeightSink {
  using Real = double;
  static constexpr int width = 1;
  static constexpr std::size_t bytes_a_value = sizeof(GridNode);
  GridNode *nodes;

  void put(std::uint64_t index, double v) const { nodes[index].z = v; }
  void clear(std::size_t) const {}
  void prepare(std::uint64_t from, std::uint64_t to) const {
    make_ready_for_writing(nodes + from, static_cast<std::size_t>(to - from) * sizeof(GridNode));
  }
};

// Reads the word at the text's position number by number as a stream: a word
// that runs beyond the buffer, or the rest of one the header ended in.
template <typename Sink> void read_word_as_stream(TextBuffer *t, ReadStop *at, const Sink &sink) {
  ScanText *s = &t->text;
  std::string quote = quote_word(s->p, s->end); // before the stream moves the buffer on
  const std::uint64_t word_offset = text_offset(t, s->p);
  while (at->numbers < at->limit) {
    if (s->p == s->end && !text_refill(t))
      return;
    if (is_scan_space(*s->p))
      return;
    typename Sink::Real v;
    if (!scan(s, &v)) {
      note_failure(at, quote, s->newlines, nullptr);
      at->failed_offset = word_offset;
      return;
    }
    sink.put(at->numbers++, v);
  }
  at->wanted_end_offset = text_offset(t, s->p);
}

template <typename Sink>
ReadStop fill(TextBuffer *t, std::size_t count, const Sink &sink, const ReadOptions &o) {
  using Real = typename Sink::Real;
  ScanText *s = &t->text;
  ReadStop at;
  at.limit = static_cast<std::uint64_t>(count) * Sink::width;
  Splitter<Sink> split;
  split.threads = o.threads;
  ValuesABuffer last;
  // What follows a buffer split across the threads is read meanwhile: the
  // chunks of a regular file by all the threads, a pipe or a decompressor by
  // this one, in order, while the others parse.
  ExtraWork ahead;
  ahead.job = [t](unsigned i) { text_read_ahead_job(t, i); };
  ahead.meanwhile = [t] { text_read_ahead_in_order(t); };

  // The header may have ended inside a word, as in "2 2.5".
  read_word_as_stream(t, &at, sink);
  while (!at.stopped_at_word && at.numbers < at.limit) {
    if (o.stop != nullptr && o.stop->load(std::memory_order_relaxed))
      break;
    // A number takes two bytes at the least ("1 ", or ".5" run on as in
    // ".5.5"), so text shorter than this cannot hold every number still
    // wanted: a stream is read on to there even where it would wait, in
    // whole buffers rather than what a pipe held at that moment.
    const std::uint64_t least_text = 2 * (at.limit - at.numbers) - 1;
    t->read_on_below = least_text;
    const char *safe = text_whole_words_end(t, t->capacity);
    if (safe == s->p) {
      if (text_ended(t))
        break; // and all of the text is used
      if (static_cast<std::size_t>(s->end - s->p) == t->capacity)
        read_word_as_stream(t, &at, sink); // a word longer than the buffer
      else
        text_refill(t);
      continue;
    }

    std::size_t size = static_cast<std::size_t>(safe - s->p);
    // Beyond this buffer's text, what the next read must hold before it can
    // hold every number still wanted (see below).
    t->read_on_below = least_text > size ? least_text - size : 0;
    unsigned pieces = 1;
    // Split only where the text is large and many of its numbers are wanted.
    if (o.threads > 1 && size >= o.split_from && at.limit - at.numbers > size / 64)
      pieces = static_cast<unsigned>(
          std::min<std::size_t>(pieces_per_thread * o.threads, size / o.piece_size));
    if (pieces > 1) {
      // While the pieces are parsed, what follows is read into the other
      // buffer, behind the word cut at the end of this one: of a stream
      // only what has come, where these pieces may hold every number still
      // wanted, as nothing more may come until they are answered.
      const bool may_end = at.limit - at.numbers <= size / 2 + 1;
      const bool reading = text_begin_read_ahead(t, safe, may_end && !text_from_regular_file(t));
      ahead.jobs = reading ? text_read_ahead_jobs(t) : 0;
      parse_split(&split, s, safe, pieces, &at, sink, reading ? ahead : ExtraWork{});
      if (at.wanted_end != nullptr)
        at.wanted_end_offset = text_offset(t, at.wanted_end);
      if (at.failed_at != nullptr)
        at.failed_offset = text_offset(t, at.failed_at);
      if (reading) {
        text_finish_read_ahead(t);
        continue;
      }
    } else {
      std::uint64_t index = at.numbers;
      prepare_buffer(sink, last, index, size, at.limit);
      auto r = parse_words<Real>(s->p, safe, at.limit - at.numbers,
                                 [&](Real v) { sink.put(index++, v); });
      last = {index - at.numbers, size};
      at.numbers = index;
      if (at.numbers == at.limit && r.failed_word == nullptr)
        at.wanted_end_offset = text_offset(t, r.rest);
      if (r.failed_word != nullptr) {
        note_failure(&at, quote_word(r.failed_word, safe), s->newlines + r.newlines, r.failed_word);
        at.failed_offset = text_offset(t, r.failed_word);
      }
      s->newlines += r.newlines;
    }
    s->p = safe;
  }
  t->read_on_below = 0;
  if (split.started)
    stop_workers(&split.workers);

  at.stored = static_cast<std::size_t>(at.numbers / Sink::width);
  if (at.numbers % Sink::width != 0)
    sink.clear(at.stored); // a record cut short is not stored
  return at;
}

} // namespace

bool read_header(TextBuffer *t, std::int64_t *columns, std::int64_t *rows) {
  return scan_whole(&t->text, columns) && scan_whole(&t->text, rows);
}

ReadStop fill_grid(TextBuffer *t, GridNode *nodes, std::size_t count, const ReadOptions &o) {
  return fill(t, count, GridSink{nodes}, o);
}

ReadStop fill_surface_pair(TextBuffer *t, SurfaceNode *a, SurfaceNode *b, std::size_t count,
                           const ReadOptions &o) {
  return fill(t, count, PairSink{a, b}, o);
}

ReadStop fill_heights(TextBuffer *t, GridNode *nodes, std::size_t count, const ReadOptions &o) {
  return fill(t, count, HeightSink{nodes}, o);
}

#include "records.h"

#include "hugepages.h"
#include "platform.h"
#include "split.h"
#include "twoparts.h"
#include "words.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <type_traits>
#include <vector>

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

// An ESRI ASCII grid's numbers are its nodes' heights alone, its axes being
// set from its header.
struct HeightSink {
  using Real = double;
  static constexpr int width = 1;
  static constexpr std::size_t bytes_a_value = sizeof(double);
  double *z;

  void put(std::uint64_t index, double v) const { z[index] = v; }
  void clear(std::size_t k) const { z[k] = 0; }
  void prepare(std::uint64_t from, std::uint64_t to) const {
    make_ready_for_writing(z + from, static_cast<std::size_t>(to - from) * sizeof(double));
  }
};

// A grid's nodes read onto axes, while they lie on them. An axis entry holds
// the bits of the first number a node gave it, or none: kept as the bits
// against `unset`, a signalling NaN, which no text reads as (a "nan" is
// quiet), so that zeroed memory, untouched until a row comes, is unset
// throughout. Every x and y is checked against its entry as it is placed,
// on whatever thread, and the first that differs sets `off`. Entries are set once and never change,
// so every value placed before that, and checked, is its entry: the nodes read so far are the axes
// and z, whichever order the threads placed them in. A value placed and then
// cleared or placed again (a piece parsed twice, a part read again) can only
// set `off` where it need not be; the reading then widens a step early.
struct OnAxes {
  static constexpr std::uint64_t unset = 0x7ff4000000000bad;
  static double value(std::uint64_t entry) { return std::bit_cast<double>(entry ^ unset); }
  std::uint64_t nx, count;
  double inverse_nx; // 1 / nx, which with one step of correction gives a node's row
  std::uint64_t *x, *y;
  double *z;
  std::atomic<bool> off{false};
  GridNode *nodes = nullptr; // once widened
  bool widening_failed = false;
  // Off while a text is read in two parts: going off there, the reading
  // stops, and is read again into nodes from the start.
  bool may_widen = true;
  GridNode *(*allocate)(std::size_t count, void *context) = nullptr;
  void *context = nullptr;

  std::uint64_t row_of(std::uint64_t node) const {
    std::uint64_t r = static_cast<std::uint64_t>(static_cast<double>(node) * inverse_nx);
    if (r * nx > node)
      --r;
    else if ((r + 1) * nx <= node)
      ++r;
    return r;
  }
};

struct AxesSink {
  using Real = double;
  static constexpr int width = 3;
  // A z of 8 bytes for every three values, rounded up.
  static constexpr std::size_t bytes_a_value = 3;
  OnAxes *on;

  void put(std::uint64_t index, double v) const {
    const std::uint64_t node = index / 3, field = index - node * 3;
    if (field == 2) {
      on->z[node] = v;
      return;
    }
    const std::uint64_t row = on->row_of(node);
    check(on, field == 0 ? on->x + (node - row * on->nx) : on->y + row, v);
  }
  // Sets an axis entry that is unset to v, or checks it against v.
  static void check(OnAxes *on, std::uint64_t *entry, double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v) ^ OnAxes::unset;
    std::atomic_ref<std::uint64_t> axis(*entry);
    std::uint64_t held = axis.load(std::memory_order_relaxed);
    if (held == bits)
      return;
    if (held == 0 && axis.compare_exchange_strong(held, bits, std::memory_order_relaxed))
      return;
    if (held != bits)
      on->off.store(true, std::memory_order_relaxed);
  }
  // Values in order, the node's column and row moved on as they go.
  struct Cursor {
    OnAxes *on;
    std::uint64_t node, field, column, row;
    Cursor(const AxesSink &s, std::uint64_t index)
        : on(s.on), node(index / 3), field(index % 3), row(s.on->row_of(node)) {
      column = node - row * on->nx;
    }
    void put(double v) {
      if (field != 2) {
        check(on, field == 0 ? on->x + column : on->y + row, v);
        ++field;
        return;
      }
      on->z[node++] = v;
      field = 0;
      if (++column == on->nx) {
        column = 0;
        ++row;
      }
    }
  };

  void clear(std::size_t k) const { on->z[k] = 0; }
  void prepare(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t first = from / 3, last = (to + 2) / 3;
    make_ready_for_writing(on->z + first, static_cast<std::size_t>(last - first) * sizeof(double));
  }
  bool off() const { return on->off.load(std::memory_order_relaxed); }

  // The grid's nodes, from now on: allocated and filled with the first
  // `values` values as the axes and z hold them. Null where memory cannot
  // hold them, or where it may not widen now: either stops the reading.
  GridNode *widen(std::uint64_t values) const {
    if (!on->may_widen)
      return nullptr;
    auto *nodes = on->allocate != nullptr
                      ? on->allocate(on->count, on->context)
                      : static_cast<GridNode *>(std::calloc(on->count, sizeof(GridNode)));
    if (nodes == nullptr) {
      on->widening_failed = true;
      return nullptr;
    }
    auto *out = reinterpret_cast<double *>(nodes);
    for (std::uint64_t node = 0; node * 3 < values; ++node) {
      const std::uint64_t row = on->row_of(node);
      out[node * 3] = OnAxes::value(on->x[node - row * on->nx]);
      if (node * 3 + 1 < values)
        out[node * 3 + 1] = OnAxes::value(on->y[row]);
      if (node * 3 + 2 < values)
        out[node * 3 + 2] = on->z[node];
    }
    on->nodes = nodes;
    return nodes;
  }
};

template <typename Sink> constexpr bool reads_on_axes = std::is_same_v<Sink, AxesSink>;

// Whether a reading onto axes has found a node off them.
template <typename Sink> bool went_off(const Sink &sink) {
  if constexpr (reads_on_axes<Sink>)
    return sink.off();
  else
    return false;
}

// Values kept as they come, for a reading that may have to place them twice.
struct KeptValues {
  using Real = double;
  std::vector<double> *values;
  void put(std::uint64_t, double v) const { values->push_back(v); }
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

// Parses the text at hand up to safe into the values from at->numbers on:
// in `pieces` pieces on the splitter's threads, with the extra work beside
// it, or in one, the memory of its values made ready first. Inlined always:
// called, a one-core load of 2000^2 nodes took 1.06 times as long.
template <typename Sink>
[[gnu::always_inline]] inline void parse_one_buffer(TextBuffer *t, const char *safe,
                                                    unsigned pieces, ReadStop *at,
                                                    ValuesABuffer *last, Splitter<Sink> *splitter,
                                                    const Sink &into, const ExtraWork &extra) {
  using Real = typename Sink::Real;
  ScanText *s = &t->text;
  if (pieces > 1) {
    parse_split(splitter, s, safe, pieces, at, into, extra);
    if (at->wanted_end != nullptr)
      at->wanted_end_offset = text_offset(t, at->wanted_end);
    if (at->failed_at != nullptr)
      at->failed_offset = text_offset(t, at->failed_at);
    return;
  }
  const std::size_t size = static_cast<std::size_t>(safe - s->p);
  std::uint64_t index = at->numbers;
  prepare_buffer(into, *last, index, size, at->limit);
  auto cursor = cursor_at(into, index);
  auto r = parse_words<Real>(s->p, safe, at->limit - at->numbers, [&](Real v) {
    cursor.put(v);
    ++index;
  });
  *last = {index - at->numbers, size};
  at->numbers = index;
  if (at->numbers == at->limit && r.failed_word == nullptr)
    at->wanted_end_offset = text_offset(t, r.rest);
  if (r.failed_word != nullptr) {
    note_failure(at, quote_word(r.failed_word, safe), s->newlines + r.newlines, r.failed_word);
    at->failed_offset = text_offset(t, r.failed_word);
  }
  s->newlines += r.newlines;
}

template <typename Sink>
void read_records(TextBuffer *t, ReadStop *where, const Sink &sink, const ReadOptions &o);

// Reads the word at the text's position as a stream, as read_word_as_stream
// does; onto axes, its values are kept first, so that they can be placed in
// the nodes where they go off the axes. Null, or the nodes the reading goes
// on into.
template <typename Sink> GridNode *read_long_word(TextBuffer *t, ReadStop *at, const Sink &sink) {
  if constexpr (reads_on_axes<Sink>) {
    std::vector<double> word;
    const std::uint64_t first = at->numbers;
    read_word_as_stream(t, at, KeptValues{&word});
    for (std::size_t i = 0; i < word.size(); ++i)
      sink.put(first + i, word[i]);
    if (!sink.off())
      return nullptr;
    GridNode *nodes = sink.widen(first);
    if (nodes == nullptr) {
      at->numbers = first;
      return nullptr;
    }
    const GridSink full{nodes};
    for (std::size_t i = 0; i < word.size(); ++i)
      full.put(first + i, word[i]);
    return nodes;
  } else {
    read_word_as_stream(t, at, sink);
    return nullptr;
  }
}

// Reads records on from the text at hand into the values from
// where->numbers on, buffer after buffer, each split across the threads where it pays.
// Onto axes, a buffer in which a node is found off them is parsed again into
// the nodes, and the rest of the text read into them.
template <typename Sink>
void read_records(TextBuffer *t, ReadStop *where, const Sink &sink, const ReadOptions &o) {
  ScanText *s = &t->text;
  ReadStop &at = *where;
  Splitter<Sink> split;
  split.threads = o.threads;
  ValuesABuffer last;
  // What follows a buffer split across the threads is read meanwhile: the
  // chunks of a regular file by all the threads, a pipe or a decompressor by
  // this one, in order, while the others parse.
  ExtraWork ahead;
  ahead.job = [t](unsigned i) { text_read_ahead_job(t, i); };
  ahead.meanwhile = [t] { text_read_ahead_in_order(t); };
  GridNode *widened = nullptr;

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
      if (static_cast<std::size_t>(s->end - s->p) == t->capacity) {
        widened = read_long_word(t, &at, sink); // a word longer than the buffer
        if (widened != nullptr || went_off(sink))
          break;
      } else {
        text_refill(t);
      }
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
    const ReadStop before = at;
    const std::uint64_t newlines = s->newlines;
    bool reading = false;
    const auto parse_buffer = [&](auto *splitter, const auto &into, const ExtraWork &extra) {
      parse_one_buffer(t, safe, pieces, &at, &last, splitter, into, extra);
    };
    if (pieces > 1) {
      // While the pieces are parsed, what follows is read into the other
      // buffer, behind the word cut at the end of this one: of a stream
      // only what has come, where these pieces may hold every number still
      // wanted, as nothing more may come until they are answered.
      const bool may_end = at.limit - at.numbers <= size / 2 + 1;
      reading = text_begin_read_ahead(t, safe, may_end && !text_from_regular_file(t));
      ahead.jobs = reading ? text_read_ahead_jobs(t) : 0;
      parse_buffer(&split, sink, reading ? ahead : ExtraWork{});
    } else {
      parse_buffer(&split, sink, ExtraWork{});
    }
    if constexpr (reads_on_axes<Sink>) {
      if (sink.off()) {
        at = before;
        s->newlines = newlines;
        widened = sink.widen(at.numbers);
        if (widened != nullptr) {
          Splitter<GridSink> again;
          again.threads = o.threads;
          parse_buffer(&again, GridSink{widened}, ExtraWork{});
          if (again.started)
            stop_workers(&again.workers);
        }
      }
    }
    if (reading)
      text_finish_read_ahead(t);
    else
      s->p = safe;
    if (widened != nullptr || went_off(sink))
      break;
  }
  t->read_on_below = 0;
  if (split.started)
    stop_workers(&split.workers);
  if constexpr (reads_on_axes<Sink>)
    if (widened != nullptr)
      read_records(t, where, GridSink{widened}, o);
}

// The second part of a text read in two parts, read on as one thread reads.
struct ReadOn {
  template <typename Sink>
  void operator()(TextBuffer *t, ReadStop *at, const Sink &sink, const ReadOptions &o) const {
    read_records(t, at, sink, o);
  }
};
constexpr ReadOn read_on{};

template <typename Sink>
ReadStop fill(TextBuffer *t, std::size_t count, const Sink &sink, const ReadOptions &o) {
  ReadStop at;
  at.limit = static_cast<std::uint64_t>(count) * Sink::width;
  // The header may have ended inside a word, as in "2 2.5".
  read_word_as_stream(t, &at, sink);
  if (!read_in_two_parts(t, &at, sink, o, read_on))
    read_records(t, &at, sink, o);
  at.stored = static_cast<std::size_t>(at.numbers / Sink::width);
  if (at.numbers % Sink::width != 0)
    sink.clear(at.stored); // a record cut short is not stored
  return at;
}

// fill for a grid read onto axes. The word the header may have ended in is
// kept as it is read; the two parts, where they go off the axes (or could
// not be read so and went off), are read again from their start into the
// nodes; the rest is read buffer by buffer, widening where it goes off.
ReadStop fill_on_axes(TextBuffer *t, std::size_t count, OnAxes *on, const ReadOptions &o) {
  const AxesSink sink{on};
  ReadStop at;
  at.limit = static_cast<std::uint64_t>(count) * AxesSink::width;
  GridNode *nodes = read_long_word(t, &at, sink);
  if (nodes == nullptr && !sink.off()) {
    on->may_widen = false;
    const PartsRead parts =
        read_in_two_parts_or_back(t, &at, sink, o, read_on, [&] { return sink.off(); });
    on->may_widen = true;
    // Put back, the text is read again from there into nodes; stuck (the
    // file could be moved in and now cannot), no more of it is read.
    if (parts == PartsRead::put_back)
      nodes = sink.widen(at.numbers);
    else if (parts == PartsRead::declined)
      read_records(t, &at, sink, o);
  }
  if (nodes != nullptr) {
    const GridSink full{nodes};
    if (!read_in_two_parts(t, &at, full, o, read_on))
      read_records(t, &at, full, o);
  }
  at.stored = static_cast<std::size_t>(at.numbers / AxesSink::width);
  if (at.numbers % AxesSink::width != 0) {
    // a record cut short is not stored
    if (on->nodes != nullptr)
      GridSink{on->nodes}.clear(at.stored);
    else
      sink.clear(at.stored);
  }
  return at;
}

} // namespace

// Zeroed room for n axis entries, reserved and taken only as written: an
// XYZ file's rows are as many as its text could hold.
std::uint64_t *zeroed_entries(std::size_t n) {
  void *block = mmap(nullptr, n * sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | map_no_reserve(), -1, 0);
  return block != MAP_FAILED ? static_cast<std::uint64_t *>(block) : nullptr;
}

void free_entries(std::uint64_t *entries, std::size_t n) {
  if (entries != nullptr)
    munmap(entries, n * sizeof(std::uint64_t));
}

ReadStop fill_grid_on_axes(TextBuffer *t, GridOnAxes *g, std::size_t count, const ReadOptions &o) {
  const std::uint64_t nx = static_cast<std::uint64_t>(g->nx),
                      ny = (static_cast<std::uint64_t>(count) + nx - 1) / nx;
  OnAxes on;
  on.nx = nx;
  on.count = count;
  on.allocate = g->allocate;
  on.context = g->context;
  on.inverse_nx = 1.0 / static_cast<double>(nx);
  on.z = g->z;
  on.x = zeroed_entries(nx);
  on.y = zeroed_entries(ny);
  ReadStop at;
  if (on.x == nullptr || on.y == nullptr) {
    g->widening_failed = true;
  } else {
    at = fill_on_axes(t, count, &on, o);
    g->nodes = on.nodes;
    g->widening_failed = on.widening_failed;
    const auto keep = [](const std::uint64_t *bits, std::uint64_t n, double *axis) {
      for (std::uint64_t i = 0; i < n; ++i)
        if (bits[i] != 0)
          axis[i] = OnAxes::value(bits[i]);
    };
    if (on.nodes == nullptr) {
      // Of the rows read alone: an XYZ file's room is for many more.
      const std::uint64_t stored = at.stored;
      keep(on.x, std::min(nx, stored), g->x_axis);
      keep(on.y, (stored + nx - 1) / nx, g->y_axis);
    }
  }
  free_entries(on.x, nx);
  free_entries(on.y, ny);
  return at;
}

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

ReadStop fill_heights(TextBuffer *t, double *z, std::size_t count, const ReadOptions &o) {
  return fill(t, count, HeightSink{z}, o);
}

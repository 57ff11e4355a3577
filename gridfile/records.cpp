#include "records.h"

#include "hugepages.h"
#include "platform.h"
#include "split.h"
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
// throughout. Every x and y is checked against
// its entry as it is placed, on whatever thread, and the first that differs
// sets `off`. Entries are set once and never change, so every value placed
// before that, and checked, is its entry: the nodes read so far are the axes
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
  // hold them, which stops the reading.
  GridNode *widen(std::uint64_t values) const {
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
  using Real = typename Sink::Real;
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
    // The buffer parsed into values of either kind: in pieces, or in one.
    const auto parse_buffer = [&](auto *splitter, const auto &into, const ExtraWork &extra) {
      if (pieces > 1) {
        parse_split(splitter, s, safe, pieces, &at, into, extra);
        if (at.wanted_end != nullptr)
          at.wanted_end_offset = text_offset(t, at.wanted_end);
        if (at.failed_at != nullptr)
          at.failed_offset = text_offset(t, at.failed_at);
        return;
      }
      std::uint64_t index = at.numbers;
      prepare_buffer(into, last, index, size, at.limit);
      auto cursor = cursor_at(into, index);
      auto r = parse_words<Real>(s->p, safe, at.limit - at.numbers, [&](Real v) {
        cursor.put(v);
        ++index;
      });
      last = {index - at.numbers, size};
      at.numbers = index;
      if (at.numbers == at.limit && r.failed_word == nullptr)
        at.wanted_end_offset = text_offset(t, r.rest);
      if (r.failed_word != nullptr) {
        note_failure(&at, quote_word(r.failed_word, safe), s->newlines + r.newlines, r.failed_word);
        at.failed_offset = text_offset(t, r.failed_word);
      }
      s->newlines += r.newlines;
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

// Moves *at to the first white space in the text from there to `end`; false
// where there is none.
bool find_space(const TextBuffer *t, std::uint64_t *at, std::uint64_t end) {
  char look[4096];
  while (*at < end) {
    const std::size_t got =
        text_read_at(t, *at, look, std::min<std::uint64_t>(sizeof look, end - *at));
    if (got == 0)
      return false;
    const char *space = skip_word(look, look + got);
    *at += static_cast<std::uint64_t>(space - look);
    if (space != look + got)
      return true;
  }
  return false;
}

// A place the second part's thread counted the first part's words from:
// the words begun before it, and whether the byte before it is white space.
struct CountedTo {
  std::uint64_t at, words;
  bool after_space;
};

// Where the first part of a text read in two parts ends. Its thread parses
// it from the start while the second's counts its words, and the second
// chooses the cut where the two would have as much text left to parse: so
// neither waits for the other, however late it starts or fast it counts.
// The first takes its text buffer by buffer under the lock, and the cut
// falls past what it has taken, at `latest` at the latest. Where the second
// part is read first, its thread may take the end of the first part over,
// moving the cut back to a place it counted from.
struct PartCut {
  std::mutex lock;
  std::uint64_t at = 0;    // the cut, once chosen: white space, or `latest`
  std::uint64_t taken = 0; // how far the first part's thread may read
  std::uint64_t latest = 0;
  std::atomic<std::uint64_t> first_at{0}; // about where the first part is parsed
  // Of the second part's thread alone: where it counted from, in order.
  CountedTo *counted = nullptr;
  std::size_t counted_places = 0, counted_room = 0;
};

// Lets the first part's thread read up to n bytes from `at`, fewer where the
// cut comes first: how many, and in *to_cut whether they end at it.
std::uint64_t take_first_part(PartCut *c, std::uint64_t at, std::uint64_t n, bool *to_cut) {
  std::lock_guard<std::mutex> held(c->lock);
  if (c->at == 0 && at + n >= c->latest)
    c->at = c->latest;
  if (c->at != 0)
    n = std::min(n, c->at - at);
  c->taken = at + n;
  *to_cut = c->at != 0 && at + n == c->at;
  return n;
}

// The cut, chosen now if it is not yet: the first white space from `from`
// that lies past what the first part's thread has taken, so that it always
// has text left to take up to the cut.
std::uint64_t choose_cut(PartCut *c, const TextBuffer *t, std::uint64_t from) {
  std::lock_guard<std::mutex> held(c->lock);
  if (c->at == 0) {
    std::uint64_t space = std::max(from, c->taken + 1);
    c->at = find_space(t, &space, c->latest) ? space : c->latest;
  }
  return c->at;
}

// Where the second part's thread, done with its own, takes over the end of
// the first part, if at least `least` bytes of it are left: at the first
// white space from the first place it counted from beyond what the first
// part's thread has taken and half of what it has left. Moves the cut there,
// and gives the words before it.
bool hand_over_first_part_end(PartCut *c, const TextBuffer *t, std::uint64_t least,
                              std::uint64_t *at, std::uint64_t *words) {
  std::lock_guard<std::mutex> held(c->lock);
  const std::uint64_t first_at = std::min(c->first_at.load(std::memory_order_relaxed), c->at);
  const std::uint64_t from = std::max(c->taken + 1, first_at + (c->at - first_at) / 2);
  const CountedTo *begin = c->counted, *end = begin + c->counted_places;
  const CountedTo *place = std::lower_bound(
      begin, end, from, [](const CountedTo &k, std::uint64_t a) { return k.at < a; });
  std::uint64_t space = place != end ? place->at : 0;
  if (place == end || !find_space(t, &space, c->at) || c->at - space < least)
    return false;
  // Between the place and the white space, only a word begun at the place.
  *words = place->words + (place->after_space && space > place->at);
  *at = c->at = space;
  return true;
}

// What the first part's thread made of it: its values, words and line
// breaks, and whether it read all of it with a number a word, short of the
// limit.
struct FirstPart {
  std::uint64_t values = 0, words = 0, newlines = 0;
  bool whole = false;
};

// Reads the first part, or its end, into the values from `first` on, through
// buffer, of `size` bytes.
template <typename Sink>
FirstPart read_first_part(const TextBuffer *t, std::uint64_t from, PartCut *cut,
                          std::uint64_t first, std::uint64_t limit, const Sink &sink,
                          const ReadOptions &o, char *buffer, std::size_t size) {
  FirstPart part;
  std::size_t kept = 0; // the word cut at the end of the last read
  ValuesABuffer last;
  for (std::uint64_t at = from;;) {
    bool to_cut = false;
    const std::uint64_t wanted = take_first_part(cut, at, size - kept, &to_cut);
    const std::size_t got = text_read_at(t, at, buffer + kept, wanted);
    if (got == 0 || (o.stop != nullptr && o.stop->load(std::memory_order_relaxed)))
      break;
    to_cut = to_cut && got == wanted;
    at += got;
    const std::size_t have = kept + got;
    // Halfway through this buffer, on average, while the other thread looks.
    cut->first_at.store(at - have / 2, std::memory_order_relaxed);
    const std::size_t whole =
        to_cut ? have : static_cast<std::size_t>(whole_words_end(buffer, buffer + have) - buffer);
    if (whole == 0)
      break; // a word longer than the buffer
    // A value is placed only while the part holds as many words as values,
    // so that it never reaches the second part's nodes.
    const std::uint64_t words = part.words;
    std::uint64_t k = first + part.values;
    prepare_buffer(sink, last, k, whole, limit);
    const WordsRead r = parse_words<typename Sink::Real>(
        buffer, buffer + whole, limit - k, [&](typename Sink::Real v, std::uint64_t begun) {
          if (k - first < words + begun)
            sink.put(k, v);
          ++k;
        });
    last = {r.values, whole};
    part.values += r.values;
    part.words += r.words;
    part.newlines += r.newlines;
    if (r.failed_word != nullptr || first + part.values == limit || part.values != part.words)
      break;
    kept = have - whole;
    std::memmove(buffer, buffer + whole, kept);
    if (to_cut) {
      part.whole = kept == 0;
      break;
    }
  }
  return part;
}

// The reads of a text read in two parts, at most: small, so that the parts
// end close to where they should (and the places the count of the first
// part counted from are close together); the reading is no slower for them.
constexpr std::size_t part_read_size = std::size_t{256} << 10;
// The text asked of the file at once ahead of a thread reading it back.
constexpr std::uint64_t back_window = std::uint64_t{8} << 20;

// Counts the words of the text from `from` to the cut through buffer, of
// `size` bytes, choosing the cut as it goes; returns the cut, or 0 where the
// text could not all be read.
inline std::uint64_t count_to_cut(const TextBuffer *t, std::uint64_t from, std::uint64_t length,
                                  PartCut *c, char *buffer, std::size_t size,
                                  std::uint64_t *words) {
  bool after_space = true;
  std::uint64_t cut = 0;
  *words = 0;
  for (std::uint64_t at = from;;) {
    // Cut here, the first part's thread would have the text from where it
    // is to here to parse, and this one the rest.
    const std::uint64_t first_at = c->first_at.load(std::memory_order_relaxed);
    if (cut == 0 && (at >= c->latest || (at >= first_at && at - first_at >= length - at)))
      cut = choose_cut(c, t, at);
    const std::uint64_t end = cut != 0 ? cut : c->latest;
    if (at == end)
      break;
    if (c->counted_places < c->counted_room)
      c->counted[c->counted_places++] = {at, *words, after_space};
    const std::size_t got = text_read_at(t, at, buffer, std::min<std::uint64_t>(size, end - at));
    if (got == 0) {
      cut = 0;
      break;
    }
    // A word cut between two reads is counted in the first.
    *words += count_words(buffer, buffer + got) - (!after_space && !is_scan_space(buffer[0]));
    after_space = is_scan_space(buffer[got - 1]);
    at += got;
  }
  return cut;
}

// Where the two threads of a text read from both ends are. The first reads
// it on from the start, the second back from the end, as far as they meet.
// Each takes its text, and the indices of its values, under the lock before
// it reads them: the first from `front` on and its indices from
// `front_index` up, the second before `back` and its indices down from
// `back_index`. So neither reads text nor writes a value the other has
// taken, whatever the file holds. The second takes text from white space
// past what the first has taken, and the first takes text up to `back`:
// every word is read whole by one of them.
struct BothEnds {
  std::mutex lock;
  std::uint64_t front = 0, back = 0;
  std::uint64_t front_index = 0, back_index = 0;
  // The words do not add up, or a word is not one number: both stop.
  bool off = false;
};

void stop_both(BothEnds *e) {
  std::lock_guard<std::mutex> held(e->lock);
  e->off = true;
}

// Parses the `words` words of [p, end) into the values from `index` on,
// where each is one number: false where one is not. Sets *rest to where the
// last number ends, and adds the line breaks to *newlines: those after it
// too, unless it is the last number wanted, where one reading stops.
template <typename Sink>
bool parse_word_a_number(const char *p, const char *end, std::uint64_t words, std::uint64_t index,
                         std::uint64_t limit, const Sink &sink, std::uint64_t *newlines,
                         const char **rest) {
  if (words != 0)
    sink.prepare(index, index + words);
  std::uint64_t k = index;
  const WordsRead r = parse_words<typename Sink::Real>(
      p, end, words, [&](typename Sink::Real v) { sink.put(k++, v); });
  // The last word read whole too: "1e+x" stops at its "x", after a number.
  if (r.failed_word != nullptr || r.values != words || r.words != words || r.inside != nullptr)
    return false;
  *rest = r.rest;
  *newlines += r.newlines;
  if (k != limit)
    *newlines += static_cast<std::uint64_t>(std::count(r.rest, end, '\n'));
  return true;
}

// What a thread made of its end: its line breaks, where the last number
// wanted ends if it read that one, and whether it read all of its end with
// a number a word. The first also tells how far it read so (where to read
// on from, the values and the line breaks before there).
struct EndRead {
  std::uint64_t newlines = 0, wanted_end = 0;
  bool whole = false;
  std::uint64_t clean_at = 0, clean_values = 0, clean_newlines = 0;
};

// The first thread: reads on from `from`, into the values from `first` on,
// through buffer, of `size` bytes.
template <typename Sink>
EndRead read_front(const TextBuffer *t, std::uint64_t from, BothEnds *e, std::uint64_t first,
                   std::uint64_t limit, const Sink &sink, const ReadOptions &o, char *buffer,
                   std::size_t size) {
  EndRead f;
  f.clean_at = from;
  std::size_t kept = 0; // the word cut at the end of the last read
  for (std::uint64_t at = from;;) {
    std::uint64_t wanted;
    bool to_back;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        break;
      wanted = std::min<std::uint64_t>(size - kept, e->back - at);
      e->front = at + wanted;
      to_back = e->front == e->back;
    }
    if ((o.stop != nullptr && o.stop->load(std::memory_order_relaxed)) ||
        text_read_at(t, at, buffer + kept, wanted) != wanted) {
      stop_both(e);
      break;
    }
    at += wanted;
    const std::size_t have = kept + wanted;
    const std::size_t whole =
        to_back ? have : static_cast<std::size_t>(whole_words_end(buffer, buffer + have) - buffer);
    const std::uint64_t words = whole == 0 ? 0 : count_words(buffer, buffer + whole);
    std::uint64_t index;
    {
      std::lock_guard<std::mutex> held(e->lock);
      // A word longer than the buffer, or more words than values wanted.
      e->off = e->off || whole == 0 || e->back_index - e->front_index < words;
      if (e->off)
        break;
      index = e->front_index;
      e->front_index += words;
    }
    const char *rest;
    if (!parse_word_a_number(buffer, buffer + whole, words, index, limit, sink, &f.newlines,
                             &rest)) {
      stop_both(e);
      break;
    }
    const std::uint64_t buffer_at = at - have;
    if (index + words == limit && words != 0)
      f.wanted_end = buffer_at + static_cast<std::uint64_t>(rest - buffer);
    f.clean_at = buffer_at + whole;
    f.clean_values = index + words - first;
    f.clean_newlines = f.newlines;
    kept = have - whole;
    std::memmove(buffer, buffer + whole, kept);
    if (to_back) {
      f.whole = true;
      break;
    }
  }
  return f;
}

// The second thread: reads back from the text's end, `length`, through
// buffer, of `size` bytes, into the values down from the limit. Each read
// is parsed from its first white space; the word cut there is read with
// the text before it.
template <typename Sink>
EndRead read_back(const TextBuffer *t, std::uint64_t length, BothEnds *e, std::uint64_t limit,
                  const Sink &sink, char *buffer, std::size_t size) {
  EndRead b;
  std::uint64_t asked = length; // the text from here on is asked for
  for (std::uint64_t end = length;;) {
    std::uint64_t front;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        return b;
      front = e->front;
    }
    // The first thread always has text left to take, however little.
    std::uint64_t from = std::max(end - std::min<std::uint64_t>(size, end), front + 1);
    if (from >= end)
      break;
    // Read back, the file has no readahead but what is asked for, a window
    // at a time, half a window before it is reached.
    if (from < asked + back_window / 2 && asked > front + 1) {
      const std::uint64_t lowest = std::max(asked - std::min(asked, back_window), front + 1);
      text_will_read(t, lowest, static_cast<std::size_t>(asked - lowest));
      asked = lowest;
    }
    const std::size_t got = static_cast<std::size_t>(end - from);
    if (text_read_at(t, from, buffer, got) != got) {
      stop_both(e);
      return b;
    }
    const char *space = skip_word(buffer, buffer + got);
    std::uint64_t words = count_words(space, buffer + got), index;
    {
      std::lock_guard<std::mutex> held(e->lock);
      if (e->off)
        return b;
      if (e->front + 1 > from + static_cast<std::uint64_t>(space - buffer)) {
        // The first thread took text past here meanwhile: from past that.
        if (e->front + 1 >= end)
          break;
        space = skip_word(buffer + (e->front + 1 - from), buffer + got);
        words = count_words(space, buffer + got);
      }
      // No white space: the first thread reads on to here (a word longer
      // than the buffer ends this end too).
      if (space == buffer + got)
        break;
      if (e->back_index - e->front_index < words) {
        e->off = true;
        return b;
      }
      e->back = from + static_cast<std::uint64_t>(space - buffer);
      e->back_index -= words;
      index = e->back_index;
    }
    const char *rest;
    if (!parse_word_a_number(space, buffer + got, words, index, limit, sink, &b.newlines, &rest)) {
      stop_both(e);
      return b;
    }
    if (index + words == limit && words != 0)
      b.wanted_end = from + static_cast<std::uint64_t>(rest - buffer);
    end = from + static_cast<std::uint64_t>(space - buffer);
  }
  b.whole = true;
  return b;
}

// Two threads read a regular file's text from both ends, where the header
// tells how many numbers it holds: the first on from here, the second back
// from the end, each parsing its text straight into the values that are
// its place, as far as they meet. Where the words add up to the numbers
// wanted, each a number, that is the reading: true. Otherwise what the
// second thread wrote is cleared and the text is read on as usual from
// where the first read with a number a word: false.
template <typename Sink>
bool read_from_both_ends(TextBuffer *t, std::uint64_t from, std::uint64_t length, ReadStop *at,
                         const Sink &sink, const ReadOptions &o) {
  ScanText *s = &t->text;
  const std::size_t size = std::min(part_read_size, o.buffer_size);
  // Both buffers are had here: the worker allocates nothing (as above).
  char *front_buffer = static_cast<char *>(std::malloc(size));
  char *back_buffer = static_cast<char *>(std::malloc(size));
  // Where the text cannot be moved in, it is not read so.
  if (front_buffer == nullptr || back_buffer == nullptr || !text_move_to(t, from)) {
    std::free(front_buffer);
    std::free(back_buffer);
    return false;
  }
  BothEnds e;
  e.front = from;
  e.back = length;
  e.front_index = at->numbers;
  e.back_index = at->limit;
  EndRead front, back;
  const auto read_an_end = [&](unsigned i) {
    if (i == 0)
      front = read_front(t, from, &e, at->numbers, at->limit, sink, o, front_buffer, size);
    else
      back = read_back(t, length, &e, at->limit, sink, back_buffer, size);
  };
  run_parts(2, read_an_end, true);
  std::free(front_buffer);
  std::free(back_buffer);
  if (!e.off && front.whole && back.whole && e.front_index == e.back_index) {
    at->numbers = at->limit;
    at->wanted_end_offset = back.wanted_end != 0 ? back.wanted_end : front.wanted_end;
    s->newlines += front.newlines + back.newlines;
    text_move_to(t, at->wanted_end_offset);
    return true;
  }
  for (std::uint64_t k = e.back_index; k < at->limit; ++k)
    sink.put(k, typename Sink::Real(0));
  if (text_move_to(t, front.clean_at)) {
    at->numbers += front.clean_values;
    if (at->numbers == at->limit)
      at->wanted_end_offset = front.wanted_end;
    s->newlines += front.clean_newlines;
    return false;
  }
  // A file that could be moved in and now cannot: what the first thread
  // placed is cleared too, and the text ends where the header did.
  for (std::uint64_t k = at->numbers; k < e.front_index; ++k)
    sink.put(k, typename Sink::Real(0));
  return true;
}

// Two threads read a regular file's text in two parts, each as one thread
// reads a whole file: the first from here to a cut near the middle of what
// is left, into its own buffer; the second from the cut to the end, through
// the text buffer, once it has counted the first part's words, from the
// index they give on. Neither waits for the other, and each writes to nodes
// of its own. Where the first part's words are not a number each (a word
// that holds several, one that holds none) or hold every number wanted,
// what the second wrote is cleared and the text is read on from the first
// part's start as usual: false, with the reading where it was. True where
// the two parts have read the records.
template <typename Sink>
bool read_counting_first_part(TextBuffer *t, std::uint64_t from, std::uint64_t length, ReadStop *at,
                              const Sink &sink, const ReadOptions &o) {
  ScanText *s = &t->text;
  // At the latest, the cut falls at the first white space from three
  // quarters of what is left.
  PartCut cut;
  cut.taken = from;
  cut.first_at.store(from, std::memory_order_relaxed);
  cut.latest = from + (length - from) / 4 * 3;
  if (!find_space(t, &cut.latest, length))
    return false;
  // Every buffer is had here: the worker allocates nothing, which would
  // make it a malloc arena of its own under the process's memory lock, in
  // the way of the other thread's page faults. The places the count reads
  // from are a read a step, and one where it reaches the cut.
  const std::size_t count_size = std::min(part_read_size, o.buffer_size);
  cut.counted_room = static_cast<std::size_t>((cut.latest - from) / count_size + 2);
  cut.counted = static_cast<CountedTo *>(std::malloc(cut.counted_room * sizeof(CountedTo)));
  char *first_buffer = static_cast<char *>(std::malloc(o.buffer_size));
  char *count_buffer = static_cast<char *>(std::malloc(count_size));
  if (cut.counted == nullptr || first_buffer == nullptr || count_buffer == nullptr) {
    std::free(cut.counted);
    std::free(first_buffer);
    std::free(count_buffer);
    return false;
  }
  const std::uint64_t first = at->numbers, newlines = s->newlines;
  FirstPart part, end_part;    // the first part, and its end where handed over
  std::uint64_t words = 0;     // the first part's, as counted
  std::uint64_t end_words = 0; // the words before the end handed over
  bool moved = false, handed_over = false;
  ReadStop second = *at;
  ReadOptions one = o;
  one.threads = 1;
  const auto read_a_part = [&](unsigned i) {
    if (i == 0) {
      part = read_first_part(t, from, &cut, first, at->limit, sink, o, first_buffer, o.buffer_size);
      return;
    }
    const std::uint64_t end = count_to_cut(t, from, length, &cut, count_buffer, count_size, &words);
    moved = end != 0 && first + words < at->limit && text_move_to(t, end);
    if (!moved)
      return;
    second.numbers = first + words;
    read_records(t, &second, sink, one);
    std::uint64_t handed_at = 0;
    handed_over = hand_over_first_part_end(&cut, t, o.piece_size, &handed_at, &end_words);
    if (!handed_over)
      return;
    PartCut rest;
    rest.at = rest.latest = end;
    end_part = read_first_part(t, handed_at, &rest, first + end_words, at->limit, sink, o,
                               count_buffer, count_size);
  };
  run_parts(2, read_a_part, true);
  std::free(cut.counted);
  std::free(first_buffer);
  std::free(count_buffer);
  const bool ends_whole = !handed_over || (end_part.whole && end_part.values == words - end_words);
  if (part.whole && moved && part.values == (handed_over ? end_words : words) && ends_whole) {
    *at = second;
    const std::uint64_t part_newlines = part.newlines + end_part.newlines;
    at->line += at->stopped_at_word ? part_newlines : 0;
    s->newlines += part_newlines;
    return true;
  }
  // Read again from the first part's start, as one reading would, once
  // what the second part's thread placed is cleared.
  if (!moved)
    return false;
  for (std::uint64_t k = first + (handed_over ? end_words : words); k < second.numbers; ++k)
    sink.put(k, typename Sink::Real(0));
  s->newlines = newlines;
  if (text_move_to(t, from))
    return false;
  // A file that could be moved in and now cannot: what the first part
  // placed is cleared too, and the text ends where the header did.
  for (std::uint64_t k = first; k < first + words; ++k)
    sink.put(k, typename Sink::Real(0));
  return true;
}

// On two threads, a regular file's text is read in two parts, one a
// thread: from both ends where the header tells how many numbers the text
// holds, else counting the first part's words. True where that was the
// reading; false where it goes on as usual.
template <typename Sink>
bool read_in_two_parts(TextBuffer *t, ReadStop *at, const Sink &sink, const ReadOptions &o) {
  if (o.threads != 2 || o.two_parts_from == 0 || !text_from_regular_file(t) ||
      at->stopped_at_word || at->numbers >= at->limit)
    return false;
  const std::uint64_t from = text_offset(t, t->text.p), length = text_length_at_open(t);
  if (length < o.two_parts_from || length <= from)
    return false;
  return o.count_is_most ? read_counting_first_part(t, from, length, at, sink, o)
                         : read_from_both_ends(t, from, length, at, sink, o);
}

template <typename Sink>
ReadStop fill(TextBuffer *t, std::size_t count, const Sink &sink, const ReadOptions &o) {
  ReadStop at;
  at.limit = static_cast<std::uint64_t>(count) * Sink::width;
  // The header may have ended inside a word, as in "2 2.5".
  read_word_as_stream(t, &at, sink);
  if (!read_in_two_parts(t, &at, sink, o))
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
    const ReadStop before = at;
    const std::uint64_t from = text_offset(t, t->text.p), newlines = t->text.newlines;
    const bool in_parts = read_in_two_parts(t, &at, sink, o);
    if (sink.off()) {
      at = before;
      t->text.newlines = newlines;
      nodes = sink.widen(at.numbers);
      if (nodes != nullptr && !text_move_to(t, from))
        nodes = nullptr; // a file that could be moved in and now cannot: read no further
    } else if (!in_parts) {
      read_records(t, &at, sink, o);
    }
  }
  if (nodes != nullptr) {
    const GridSink full{nodes};
    if (!read_in_two_parts(t, &at, full, o))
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

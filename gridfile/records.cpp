#include "records.h"

#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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
// stream, character by character, through the scanner's refill.
//
// Splitting a buffer. It is cut into pieces at white space. Each piece parses
// its words into values of its own and notes where a number could not be
// read. Once all are done, the pieces' counts give each piece the index of
// its first value; their values are placed into the nodes while the next
// buffer is parsed, or at the end. The first failure, in text order, ends
// the reading; the values before it stand, as they would for one record read
// after another, and nothing after it is placed. A record left incomplete at
// the end is cleared.

namespace {

// A grid's nodes are its numbers in file order, three doubles each with
// nothing between them, so value i is the double at byte i * 8.
static_assert(sizeof(GridNode) == 3 * sizeof(double));

struct GridSink {
  using Real = double;
  static constexpr int width = 3;
  GridNode *nodes;

  void put(std::uint64_t index, double v) const {
    std::memcpy(reinterpret_cast<char *>(nodes) + index * sizeof v, &v, sizeof v);
  }
  void clear(std::size_t k) const { nodes[k] = GridNode(0, 0, 0); }
};

// Both surfaces share x and y; the third number is the first surface's z, the
// fourth the second's.
struct PairSink {
  using Real = float;
  static constexpr int width = 4;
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
};

const char *scan(const char *p, const char *end, double *v) { return scan_double(p, end, v); }
const char *scan(const char *p, const char *end, float *v) { return scan_float(p, end, v); }
bool scan(ScanText *t, double *v) { return scan_double(t, v); }
bool scan(ScanText *t, float *v) { return scan_float(t, v); }

// One read into [into, into + room), again where a signal cut it short.
// Returns the bytes read; none at the end of the file or on a failure, which
// end the text, a failure noting its errno.
std::size_t read_once(TextBuffer *t, char *into, std::size_t room) {
  for (;;) {
    ssize_t r = read(t->fd, into, room);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0) {
      if (r < 0)
        t->error = errno;
      t->ended = true;
      return 0;
    }
    return static_cast<std::size_t>(r);
  }
}

// Reads into [into + have, into + capacity) until it is full or the file
// ends; returns the length of the text there now.
std::size_t read_more(TextBuffer *t, char *into, std::size_t have) {
  if (t->as_it_comes) {
    pollfd ready{t->fd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) {
      if (t->before_wait != nullptr)
        t->before_wait();
      std::fflush(stdout);
    }
  }
  while (!t->ended && have < t->capacity) {
    have += read_once(t, into + have, t->capacity - have);
    if (t->as_it_comes)
      break;
  }
  return have;
}

// Moves the unused text to the front of the buffer and reads until it is full
// or the file ends. True when new text came in.
bool refill(TextBuffer *t) {
  if (t->ended)
    return false;
  std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
  std::memmove(t->data, t->text.p, left);
  std::size_t n = read_more(t, t->data, left);
  t->text.p = t->data;
  t->text.end = t->data + n;
  return n > left;
}

bool more_text(ScanText *text) { return refill(reinterpret_cast<TextBuffer *>(text)); }

// The next text of a regular file read in chunks, each with pread at its
// own offset, as jobs that any thread may take: copying the text out of the
// page cache is then shared by the threads, not left to one while the
// others parse. The text is what the chunks hold up to the end of the first
// that came short, which is where the file ended when it was read.
struct ChunkedRead {
  int fd;
  char *into;
  off_t from; // the file's offset of into[0]
  std::size_t size, chunk;
  std::vector<std::size_t> got; // bytes read into each chunk
  std::vector<int> error;       // errno of a read that failed in it, or 0
};

std::size_t chunk_length(const ChunkedRead &r, std::size_t i) {
  return std::min(r.chunk, r.size - i * r.chunk);
}

void read_chunk(ChunkedRead *r, unsigned i) {
  std::size_t at = i * r->chunk, want = chunk_length(*r, i), have = 0;
  while (have < want) {
    ssize_t n =
        pread(r->fd, r->into + at + have, want - have, r->from + static_cast<off_t>(at + have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      r->error[i] = errno;
    if (n <= 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  r->got[i] = have;
}

// The bytes of text the chunks brought; the file's offset is moved past
// them, as a read of them would have moved it.
std::size_t chunks_read(TextBuffer *t, const ChunkedRead &r) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    total += r.got[i];
    if (r.got[i] < chunk_length(r, i)) {
      t->error = r.error[i];
      t->ended = true;
      break;
    }
  }
  if (lseek(t->fd, r.from + static_cast<off_t>(total), SEEK_SET) < 0)
    t->ended = true; // no later read could follow on from here
  return total;
}

// Where the reading stands: the next value's index among all the numbers of
// the records, and how many are wanted.
struct Progress {
  std::uint64_t values = 0, limit = 0;
  bool failed = false;
  std::string word;
  std::uint64_t line = 0;
};

// A word as the warnings quote it: its first 40 characters at most, up to
// white space or end, with every byte that is not printable ASCII written as
// \xHH, so that no text from a file reaches the terminal as control codes.
std::string quote_word(const char *word, const char *end) {
  std::string quote;
  for (const char *w = word; w != end && !is_scan_space(*w) && w - word < 40; ++w) {
    unsigned char c = static_cast<unsigned char>(*w);
    if (c >= 0x20 && c < 0x7f) {
      quote.push_back(static_cast<char>(c));
    } else {
      const char hex[] = "0123456789abcdef";
      quote += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    }
  }
  return quote;
}

void note_failure(Progress *at, std::string quote, std::uint64_t newlines) {
  at->failed = true;
  at->word = std::move(quote);
  at->line = newlines + 1;
}

// Reads the word at the text's position number by number as a stream: a word
// that runs beyond the buffer, or the rest of one the header ended in.
template <typename Sink> void read_word_as_stream(TextBuffer *t, Progress *at, const Sink &sink) {
  ScanText *s = &t->text;
  std::string quote = quote_word(s->p, s->end); // before the stream moves the buffer on
  while (at->values < at->limit) {
    if (s->p == s->end && !refill(t))
      return;
    if (is_scan_space(*s->p))
      return;
    typename Sink::Real v;
    if (!scan(s, &v)) {
      note_failure(at, quote, s->newlines);
      return;
    }
    sink.put(at->values++, v);
  }
}

// The words of [p, end), which starts and ends at white space or the ends of
// the text, up to `most` numbers, each handed to put. Stops at the first word
// in which a number cannot be read, noting it in *failed_word.
struct WordsRead {
  std::uint64_t values = 0, newlines = 0;
  const char *failed_word = nullptr;
};

template <typename Real, typename Put>
WordsRead parse_words(const char *p, const char *end, std::uint64_t most, Put put) {
  WordsRead r;
  while (r.values < most) {
    while (p != end && is_scan_space(*p)) {
      r.newlines += *p == '\n';
      ++p;
    }
    if (p == end)
      break;
    const char *word = p;
    do {
      Real v;
      const char *after = scan(p, end, &v);
      if (after == nullptr) {
        r.failed_word = word;
        return r;
      }
      put(v);
      ++r.values;
      p = after;
    } while (r.values < most && p != end && !is_scan_space(*p));
  }
  return r;
}

template <typename Real> struct Piece {
  const char *begin, *end;
  Real *room; // for every number the piece can hold: one a two bytes
  std::size_t count = 0;
  std::uint64_t newlines = 0;
  const char *failed_word = nullptr;
  std::uint64_t first = 0; // index of its first value
};

// The pieces of one buffer and the room their values are parsed into.
template <typename Real> struct Batch {
  std::vector<Piece<Real>> pieces;
  Real *arena = nullptr; // the pieces' rooms, one after another
  unsigned waiting = 0;  // pieces, from the first, whose values are still to be placed
};

template <typename Sink> struct Splitter {
  unsigned threads; // this one and the workers
  Workers workers;
  bool started = false;
  // A buffer's values are placed while the next buffer is parsed, so there
  // are two batches, used in turn.
  Batch<typename Sink::Real> batches[2];
  unsigned current = 0;
};

template <typename Real, typename Sink>
void place(const Piece<Real> &piece, std::uint64_t limit, const Sink &sink) {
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

// Parses [p, end) in pieces on several threads into the current batch, and
// meanwhile places the values of the batch before it and reads the chunks
// of `reading`, if given. This thread does `meanwhile` first, while the
// others work. The new values are counted and given their indices, but are
// only placed by the next call or by place_waiting. Returns the count of
// line breaks read up to where the reading got.
template <typename Sink>
std::uint64_t parse_split(Splitter<Sink> *split, const char *p, const char *end, unsigned count,
                          std::uint64_t newlines_before, Progress *at, const Sink &sink,
                          const std::function<void()> &meanwhile, ChunkedRead *reading) {
  using Real = typename Sink::Real;
  if (!split->started) {
    start_workers(&split->workers, split->threads - 1);
    split->started = true;
  }
  Batch<Real> &batch = split->batches[split->current], &last = split->batches[1 - split->current];
  auto &pieces = batch.pieces;
  pieces.resize(count);
  std::size_t size = static_cast<std::size_t>(end - p);
  const char *cut = p;
  Real *room = batch.arena;
  for (unsigned i = 0; i < count; ++i) {
    pieces[i].begin = cut;
    // Each cut moves on to white space; a long word is passed over once.
    cut = i + 1 == count ? end : skip_word(std::max(cut, p + size / count * (i + 1)), end);
    pieces[i].end = cut;
    pieces[i].room = room;
    room += static_cast<std::size_t>(pieces[i].end - pieces[i].begin) / 2 + 1;
  }
  const std::uint64_t most = at->limit - at->values, limit = at->limit;
  const unsigned placing = last.waiting;
  const unsigned reads = reading != nullptr ? static_cast<unsigned>(reading->got.size()) : 0;
  run_jobs(
      &split->workers, placing + count + reads,
      [&](unsigned i) {
        if (i < placing) {
          place(last.pieces[i], limit, sink);
          return;
        }
        if (i >= placing + count) {
          read_chunk(reading, i - placing - count);
          return;
        }
        Piece<Real> &piece = pieces[i - placing];
        Real *out = piece.room;
        auto r = parse_words<Real>(piece.begin, piece.end, most, [&](Real v) { *out++ = v; });
        piece.count = static_cast<std::size_t>(out - piece.room);
        piece.newlines = r.newlines;
        piece.failed_word = r.failed_word;
      },
      meanwhile);
  last.waiting = 0;

  // The pieces up to the first failure count; values beyond the limit are
  // not placed.
  unsigned used = 0;
  std::uint64_t index = at->values, newlines = newlines_before;
  while (used < count) {
    Piece<Real> &piece = pieces[used++];
    piece.first = index;
    index += piece.count;
    newlines += piece.newlines;
    if (index >= at->limit || piece.failed_word != nullptr)
      break;
  }
  batch.waiting = used;
  split->current = 1 - split->current;
  const Piece<Real> &reached = pieces[used - 1];
  at->values = std::min<std::uint64_t>(limit, reached.first + reached.count);
  if (reached.failed_word != nullptr && at->values < limit)
    note_failure(at, quote_word(reached.failed_word, reached.end), newlines);
  return newlines;
}

template <typename Sink>
FillResult fill(TextBuffer *t, std::size_t count, const Sink &sink, const ReadOptions &o) {
  using Real = typename Sink::Real;
  ScanText *s = &t->text;
  Progress at;
  at.limit = static_cast<std::uint64_t>(count) * Sink::width;
  Splitter<Sink> split;
  split.threads = o.threads;
  char *spare = nullptr; // the next buffer, read while one is parsed
  // A regular file is read ahead in chunks by all the threads; anything
  // else, such as a pipe, by this thread, in order.
  const bool in_chunks = t->regular && !t->as_it_comes;
  ChunkedRead chunks;

  // The header may have ended inside a word, as in "2 2.5".
  read_word_as_stream(t, &at, sink);
  while (!at.failed && at.values < at.limit) {
    const char *safe = s->end;
    if (!t->ended) {
      const char *last_space = s->end;
      while (last_space != s->p && !is_scan_space(last_space[-1]))
        --last_space;
      if (last_space == s->p) {
        if (static_cast<std::size_t>(s->end - s->p) == t->capacity)
          read_word_as_stream(t, &at, sink); // a word longer than the buffer
        else
          refill(t);
        continue;
      }
      safe = last_space;
    } else if (s->p == s->end) {
      break;
    }

    std::size_t size = static_cast<std::size_t>(safe - s->p);
    unsigned pieces = 1;
    // Split only where the text is large and many of its numbers are wanted.
    if (o.threads > 1 && size >= o.split_from && at.limit - at.values > size / 64)
      // Several pieces a thread, so that one that finishes early (or starts
      // late, after reading ahead) takes another.
      pieces = static_cast<unsigned>(std::min<std::size_t>(4 * o.threads, size / o.piece_size));
    // Room for the values of the pieces of any buffer; without it, one piece.
    Real *&arena = split.batches[split.current].arena;
    if (pieces > 1 && arena == nullptr)
      arena = static_cast<Real *>(
          std::malloc((t->capacity / 2 + 4 * std::size_t{o.threads} + 1) * sizeof(Real)));
    if (arena == nullptr)
      pieces = 1;
    if (pieces > 1) {
      // While the pieces are parsed, what follows is read into the spare
      // buffer, behind the word cut at the end of this one.
      std::size_t next = 0;
      if (spare == nullptr && !t->ended &&
          (spare = static_cast<char *>(std::malloc(t->capacity))) != nullptr)
        ask_for_huge_pages(spare, t->capacity);
      bool ahead = !t->ended && spare != nullptr;
      std::size_t tail = static_cast<std::size_t>(s->end - safe);
      if (ahead)
        std::memcpy(spare, safe, tail);
      off_t from = ahead && in_chunks ? lseek(t->fd, 0, SEEK_CUR) : -1;
      if (from >= 0) {
        std::size_t room = t->capacity - tail, chunk = (room + 15) / 16;
        chunks = {t->fd, spare + tail, from, room, chunk, {}, {}};
        chunks.got.assign((room + chunk - 1) / chunk, 0);
        chunks.error.assign(chunks.got.size(), 0);
      }
      auto read_ahead = [&] { next = read_more(t, spare, tail); };
      s->newlines = parse_split(&split, s->p, safe, pieces, s->newlines, &at, sink,
                                ahead && from < 0 ? std::function<void()>(read_ahead) : nullptr,
                                from >= 0 ? &chunks : nullptr);
      if (from >= 0)
        next = tail + chunks_read(t, chunks);
      if (ahead) {
        std::swap(t->data, spare);
        s->p = t->data;
        s->end = t->data + next;
        continue;
      }
    } else {
      std::uint64_t index = at.values;
      auto r = parse_words<Real>(s->p, safe, at.limit - at.values,
                                 [&](Real v) { sink.put(index++, v); });
      at.values = index;
      if (r.failed_word != nullptr)
        note_failure(&at, quote_word(r.failed_word, safe), s->newlines + r.newlines);
      s->newlines += r.newlines;
    }
    s->p = safe;
  }
  if (split.started) {
    place_waiting(&split, at.limit, sink);
    stop_workers(&split.workers);
  }
  std::free(spare);
  for (auto &batch : split.batches)
    std::free(batch.arena);

  std::size_t stored = static_cast<std::size_t>(at.values / Sink::width);
  if (at.values % Sink::width != 0)
    sink.clear(stored); // a record cut short is not stored
  return {stored, at.values, at.failed, at.word, at.line, t->error};
}

} // namespace

void ask_for_huge_pages(void *block, std::size_t size) {
  const std::uintptr_t huge = std::uintptr_t{2} << 20;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (start + huge - 1) & ~(huge - 1), last = (start + size) & ~(huge - 1);
  if (last > first && last - first >= 2 * huge)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

ReadOptions default_read_options() {
  // The cores this process may run on, which may be fewer than the machine's.
  cpu_set_t allowed;
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&allowed))
                       : std::thread::hardware_concurrency();
  cores = std::max(1u, cores);
  // One core parses each buffer whole: a small one stays in its cache and
  // costs fewer fresh pages. Several need a large one to share out.
  std::size_t buffer = cores > 1 ? std::size_t{8} << 20 : std::size_t{1} << 20;
  return {buffer, cores, std::size_t{4} << 20, std::size_t{128} << 10};
}

ReadOptions read_options_for(std::int64_t size) {
  ReadOptions o = default_read_options();
  // Splitting costs threads, larger buffers and a second pass that places
  // the values; measured, it only pays from a few tens of MB of text on, and
  // on two cores from twice as much.
  const std::int64_t split_pays = std::int64_t{o.threads == 2 ? 64 : 32} << 20;
  if (size >= 0 && size < split_pays)
    o = {std::size_t{1} << 20, 1, o.split_from, o.piece_size};
  return o;
}

bool open_text(TextBuffer *t, int fd, std::size_t capacity) {
  // A pipe holds 64 KB by default: its writer then waits on the reader every
  // 64 KB. A larger one, where the system allows it, takes fewer turns.
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISFIFO(st.st_mode))
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  t->regular = known && S_ISREG(st.st_mode);
  t->data = static_cast<char *>(std::malloc(capacity));
  if (t->data != nullptr)
    ask_for_huge_pages(t->data, capacity);
  t->text = {t->data, t->data, more_text, 0};
  t->fd = fd;
  t->capacity = capacity;
  t->ended = false;
  t->error = 0;
  t->as_it_comes = false;
  t->before_wait = nullptr;
  return t->data != nullptr;
}

int read_number(TextBuffer *t, double *value, std::string *word, std::uint64_t *line,
                ShortDecimal *decimal) {
  ScanText *s = &t->text;
  for (;;) {
    while (s->p != s->end && is_scan_space(*s->p))
      s->newlines += *s->p++ == '\n';
    if (s->p != s->end)
      break;
    if (!refill(t))
      return 0;
  }
  // The usual case: a plain number that ends inside the buffer, before white
  // space.
  if (const char *after = scan_plain(s->p, s->end, value, decimal);
      after != nullptr && after != s->end) {
    s->p = after;
    return 1;
  }
  if (decimal != nullptr)
    decimal->known = false;
  // The whole word in the buffer, unless it is longer than the buffer.
  const char *w = s->p;
  while (w == s->end || !is_scan_space(*w)) {
    if (w == s->end) {
      if (t->ended || (s->p == t->data && s->end == t->data + t->capacity))
        break;
      std::size_t done = static_cast<std::size_t>(w - s->p);
      refill(t);
      w = s->p + done;
      continue;
    }
    ++w;
  }
  double v;
  bool whole;
  std::string quote;
  if (w != s->end || t->ended) {
    whole = scan_double(s->p, w, &v) == w;
    if (!whole)
      quote = quote_word(s->p, w);
    s->p = w;
  } else {
    // A word longer than the buffer, read as a stream: it must end with the
    // number. Quoted first, as the stream moves the buffer on.
    quote = quote_word(s->p, w);
    whole = scan_double(s, &v);
    if (whole && (s->p != s->end || refill(t)))
      whole = is_scan_space(*s->p);
  }
  if (!whole) {
    *word = quote;
    *line = s->newlines + 1;
    return -1;
  }
  *value = v;
  return 1;
}

std::size_t read_ready_into(TextBuffer *t, char *into, std::size_t room) {
  std::size_t got = 0;
  while (!t->ended && got < room) {
    pollfd ready{t->fd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0)
      break;
    got += read_once(t, into + got, room - got);
  }
  return got;
}

void read_ready(TextBuffer *t) {
  pollfd ready{t->fd, POLLIN, 0};
  if (t->ended || poll(&ready, 1, 0) == 0)
    return; // nothing has come: the text stays where it is
  // The unused text moves to the front only when little room is left behind
  // it, so that a caller asking again and again moves it seldom.
  char *limit = t->data + t->capacity;
  if (static_cast<std::size_t>(limit - t->text.end) < t->capacity / 2) {
    std::size_t left = static_cast<std::size_t>(t->text.end - t->text.p);
    std::memmove(t->data, t->text.p, left);
    t->text.p = t->data;
    t->text.end = t->data + left;
  }
  char *behind = t->data + (t->text.end - t->data);
  t->text.end += read_ready_into(t, behind, static_cast<std::size_t>(limit - behind));
}

void close_text(TextBuffer *t) {
  std::free(t->data);
  t->data = nullptr;
}

bool read_header(TextBuffer *t, std::int64_t *columns, std::int64_t *rows) {
  return scan_whole(&t->text, columns) && scan_whole(&t->text, rows);
}

FillResult fill_grid(TextBuffer *t, GridNode *nodes, std::size_t count, const ReadOptions &o) {
  return fill(t, count, GridSink{nodes}, o);
}

FillResult fill_surface_pair(TextBuffer *t, SurfaceNode *a, SurfaceNode *b, std::size_t count,
                             const ReadOptions &o) {
  return fill(t, count, PairSink{a, b}, o);
}

#include "records.h"

#include "numscan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

// Splitting the work. The text is cut into pieces at white space, so that no
// word (a run of characters that are not white space) is cut. Each piece
// counts its words; from the counts every piece knows the index of its first
// word and so which node and field each of its words is. Each piece then
// reads its words, every word as one number, straight into the nodes.
//
// A word that is not exactly one number (text that is no number, or one
// that scanf reads as more than one conversion, such as "1e+x") ends that
// piece's work. Every word before the first such word overall was read
// exactly as one record after another would read it, so the records before
// it stand; from the record holding it on, the plain reader takes over, and
// whatever the pieces wrote beyond where it stops is cleared.

namespace {

struct GridSink {
  using Real = double;
  static constexpr int width = 3;
  GridNode *nodes;

  void put(std::size_t k, int field, double v) const {
    GridNode &n = nodes[k];
    (field == 0 ? n.x : field == 1 ? n.y : n.z) = v;
  }
  void clear(std::size_t k) const { nodes[k] = GridNode(0, 0, 0); }
};

// Both surfaces share x and y; the third number is the first surface's z, the
// fourth the second's.
struct PairSink {
  using Real = float;
  static constexpr int width = 4;
  SurfaceNode *a, *b;

  void put(std::size_t k, int field, float v) const {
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

// One record after another from record first on; returns where it stopped.
template <typename Sink>
std::size_t fill_in_order(const char *p, const char *end, std::size_t first, std::size_t count,
                          const Sink &sink) {
  for (std::size_t k = first; k < count; ++k) {
    typename Sink::Real v[Sink::width];
    for (int f = 0; f < Sink::width; ++f)
      if ((p = scan(p, end, &v[f])) == nullptr)
        return k;
    for (int f = 0; f < Sink::width; ++f)
      sink.put(k, f, v[f]);
  }
  return count;
}

const char *skip_space(const char *p, const char *end) {
  while (p != end && is_scan_space(*p))
    ++p;
  return p;
}
const char *skip_word(const char *p, const char *end) {
  while (p != end && !is_scan_space(*p))
    ++p;
  return p;
}

struct Piece {
  const char *begin, *end;
  std::size_t words = 0;           // words in the piece
  std::size_t first_word = 0;      // index of its first word in the whole text
  std::size_t odd_word = SIZE_MAX; // first word that is not exactly one number
};

// A word starts where a character that is not white space follows one that
// is (or starts the piece). Eight characters at a time: each byte's top bit
// in `space` says whether it is white space, found without carries between
// bytes, and the starts are counted with one popcount.
std::size_t count_words(const char *p, const char *end) {
  const std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u, low = ~high;
  std::size_t n = 0;
  std::uint64_t before = high; // top bit of byte 7: the character before p was white space
  for (; end - p >= 8; p += 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big)
      x = __builtin_bswap64(x);
    std::uint64_t seven = x & low;
    std::uint64_t blank = x ^ (ones * ' ');
    std::uint64_t is_blank = ~(((blank & low) + low) | blank) & high;
    std::uint64_t at_least_9 = (seven + ones * (0x80 - '\t')) & high;
    std::uint64_t at_least_14 = (seven + ones * (0x80 - '\r' - 1)) & high;
    std::uint64_t space = is_blank | (at_least_9 & ~at_least_14 & ~x & high);
    std::uint64_t space_before = (space << 8) | (before >> 56);
    n += static_cast<std::size_t>(std::popcount(~space & space_before & high));
    before = space;
  }
  bool was_space = (before >> 63) != 0;
  for (; p != end; ++p) {
    bool here = is_scan_space(static_cast<unsigned char>(*p));
    n += was_space && !here;
    was_space = here;
  }
  return n;
}

template <typename Sink> void read_piece(Piece *piece, std::size_t words_needed, const Sink &sink) {
  const char *p = skip_space(piece->begin, piece->end);
  std::size_t k = piece->first_word / Sink::width;
  int field = static_cast<int>(piece->first_word % Sink::width);
  for (std::size_t w = piece->first_word; p != piece->end && w < words_needed; ++w) {
    typename Sink::Real v;
    // The number must end where the word ends.
    const char *after = scan(p, piece->end, &v);
    if (after == nullptr || (after != piece->end && !is_scan_space(*after))) {
      piece->odd_word = w;
      return;
    }
    sink.put(k, field, v);
    if (++field == Sink::width) {
      field = 0;
      ++k;
    }
    p = skip_space(after, piece->end);
  }
}

template <typename Sink>
std::size_t fill(const char *p, const char *end, std::size_t count, const Sink &sink,
                 unsigned pieces) {
  std::size_t size = static_cast<std::size_t>(end - p);
  if (pieces <= 1 || size < pieces || count == 0)
    return fill_in_order(p, end, 0, count, sink);

  std::vector<Piece> parts(pieces);
  const char *cut = p;
  for (unsigned i = 0; i < pieces; ++i) {
    parts[i].begin = cut;
    cut = i + 1 == pieces ? end : std::max(cut, skip_word(p + size / pieces * (i + 1), end));
    parts[i].end = cut;
  }
  auto in_parallel = [&](auto work) {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < pieces; ++i) {
      try {
        threads.emplace_back(work, &parts[i]);
      } catch (const std::system_error &) {
        work(&parts[i]); // no thread to be had: this one does the piece
      }
    }
    work(&parts[0]);
    for (std::thread &t : threads)
      t.join();
  };

  in_parallel([](Piece *piece) { piece->words = count_words(piece->begin, piece->end); });
  std::size_t words = 0;
  for (Piece &piece : parts) {
    piece.first_word = words;
    words += piece.words;
  }
  const std::size_t words_needed = count * Sink::width;
  in_parallel([&](Piece *piece) { read_piece(piece, words_needed, sink); });

  std::size_t odd = SIZE_MAX;
  for (const Piece &piece : parts)
    odd = std::min(odd, piece.odd_word);
  // Records the pieces may have written into: all up to the last word read.
  std::size_t touched =
      std::min(count, (std::min(words, words_needed) + Sink::width - 1) / Sink::width);
  std::size_t stored;
  if (odd == SIZE_MAX) {
    stored = std::min(count, words / Sink::width);
  } else {
    // Find the first word of the odd word's record and read on from there.
    std::size_t record = odd / Sink::width, word = record * Sink::width;
    const Piece *piece = &parts[0];
    while (piece->first_word + piece->words <= word)
      ++piece;
    const char *q = skip_space(piece->begin, piece->end);
    for (std::size_t w = piece->first_word; w < word; ++w)
      q = skip_space(skip_word(q, end), end);
    stored = fill_in_order(q, end, record, count, sink);
  }
  for (std::size_t k = stored; k < touched; ++k)
    sink.clear(k);
  return stored;
}

} // namespace

unsigned pieces_for(std::size_t text_size) {
  const std::size_t piece_size = std::size_t{1} << 22;
  // The cores this process may run on, which may be fewer than the machine's.
  cpu_set_t allowed;
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&allowed))
                       : std::thread::hardware_concurrency();
  cores = std::max(1u, cores);
  return static_cast<unsigned>(std::min<std::size_t>(cores, text_size / piece_size + 1));
}

std::size_t fill_grid(const char *p, const char *end, GridNode *nodes, std::size_t count,
                      unsigned pieces) {
  return fill(p, end, count, GridSink{nodes}, pieces);
}

std::size_t fill_surface_pair(const char *p, const char *end, SurfaceNode *a, SurfaceNode *b,
                              std::size_t count, unsigned pieces) {
  return fill(p, end, count, PairSink{a, b}, pieces);
}

std::size_t stream_grid(FILE *f, GridNode *nodes, std::size_t count) {
  double x, y, z;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::fscanf(f, "%lf%lf%lf", &x, &y, &z) != 3)
      return k;
    nodes[k] = GridNode(x, y, z);
  }
  return count;
}

std::size_t stream_surface_pair(FILE *f, SurfaceNode *a, SurfaceNode *b, std::size_t count) {
  float x, y, za, zb;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::fscanf(f, "%f%f%f%f", &x, &y, &za, &zb) != 4)
      return k;
    a[k] = SurfaceNode(x, y, za);
    b[k] = SurfaceNode(x, y, zb);
  }
  return count;
}

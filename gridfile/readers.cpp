#include "gridfile.h"

#include "budget.h"
#include "hugepages.h"
#include "numscan.h"
#include "platform.h"
#include "records.h"
#include "source.h"
#include "words.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#if GRIDFILE_HAVE_MALLOC_USABLE_SIZE
#include <malloc.h>
#endif

namespace {

// An open data file, read through a bounded buffer from just past its header,
// and the grid it is loaded into, where what is to be said about it goes.
struct DataFile {
  FILE *file = nullptr;
  TextBuffer text;
  ReadOptions options;
  off_t size = -1; // of a plain regular file
  LoadedGrid *out = nullptr;
  const std::atomic<bool> *stop = nullptr;
};

// Notes a line about the file, as "what" alone: why it is refused (the load
// then returns false), or what there is to know of an accepted one. Whoever
// shows it adds the program's and the file's names.
void note(DataFile *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(DataFile *d, const char *format, ...) {
  va_list args;
  va_start(args, format);
  d->out->said.push_back(vformat(format, args));
  va_end(args);
}

void close_data_file(DataFile *d) {
  close_text(&d->text);
  std::fclose(d->file);
}

// Whether a word is numbers run together with commas or semicolons.
bool comma_separated(const std::string &word) {
  return !word.empty() && word.find_first_of(",;") != std::string::npos &&
         word.find_first_of("0123456789") != std::string::npos;
}

const char commas_need_spaces[] =
    "separated by commas: this file needs white space between numbers";

// The line of the text at hand that starts at p, its words separated by
// white space, commas or semicolons: how many there are, and how many of
// them are numbers. Returns where the next line starts, or null where this
// one is the last at hand.
const char *words_of_line(const char *p, const char *end, int *words, int *numbers) {
  const char *nl =
      static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char *stop = nl != nullptr ? nl : end;
  *words = *numbers = 0;
  for (const char *w = p; w != stop;) {
    while (w != stop && (is_scan_space(*w) || *w == ',' || *w == ';'))
      ++w;
    const char *e = w;
    while (e != stop && !is_scan_space(*e) && *e != ',' && *e != ';')
      ++e;
    double v;
    if (e != w) {
      ++*words;
      *numbers += scan_double(w, e, &v) == e;
    }
    w = e;
  }
  return nl != nullptr ? nl + 1 : nullptr;
}

// Where the header is refused: whether the text starts as a headerless
// "x y z" file does, its first line three numbers (after a line of names,
// perhaps), separated by white space, commas or semicolons.
bool looks_like_xyz(const TextBuffer *t) {
  const char *p = text_start(t), *end = t->text.end;
  for (int line = 0; line < 2 && p != nullptr && p != end; ++line) {
    int words, numbers;
    p = words_of_line(p, end, &words, &numbers);
    if (numbers == 3 && words == 3)
      return true;
    if (numbers != 0)
      return false; // else a first line of names
  }
  return false;
}

// Whether the text starts as GDAL's XYZ of a raster does, a line of three
// numbers and then another: where the first x and y are whole numbers (a
// tile that starts on whole degrees), the first line reads as a header
// too, of a grid whose records then do not fit it. Reads on until both
// lines are at hand, as far as such lines may be long.
bool starts_as_xyz_records(TextBuffer *t) {
  for (;;) {
    const char *p = t->text.p, *end = t->text.end;
    int line = 0;
    for (; line < 2; ++line) {
      int words, numbers;
      const char *next = words_of_line(p, end, &words, &numbers);
      const bool whole = next != nullptr || text_ended(t);
      if (words > 3 || numbers != words || (whole && words != 3))
        return false;
      if (!whole)
        break;
      if (next == nullptr)
        return line == 1;
      p = next;
    }
    if (line == 2)
      return true;
    if (end - t->text.p > 4096 || !text_refill(t))
      return false;
  }
}

// Whether the text read so far starts with bytes no text holds: a null or
// another control character than white space and escape, among its first
// 4 KB.
bool holds_no_text(const TextBuffer *t) {
  const char *p = text_start(t);
  const std::size_t n = std::min<std::size_t>(4096, static_cast<std::size_t>(t->text.end - p));
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 && !is_scan_space(c) && c != 0x1b)
      return true;
  }
  return false;
}

// Where the first word of the text read so far begins.
const char *first_word_start(const TextBuffer &t) {
  const char *p = text_start(&t);
  while (p != t.text.end && is_scan_space(*p))
    ++p;
  return p;
}

// That word, quoted.
std::string first_word(const TextBuffer &t) { return quote_word(first_word_start(t), t.text.end); }

// Opens d->file's text: the file itself, or a decompressor where it holds
// compressed data, read through a buffer. On failure the reason has been
// said and nothing is left open.
bool open_grid_text(DataFile *d) {
  // What the text comes from is decided here, once: the file itself, or a
  // decompressor where it holds compressed data.
  ByteSource source;
  const bool opened = open_source(&source, fileno(d->file), d->stop);
  if (source_stat_error(&source) != 0 || source_is_directory(&source)) {
    d->out->open_error = source_stat_error(&source) != 0 ? source_stat_error(&source) : EISDIR;
    note(d, "cannot be read as a grid file");
    close_source(&source);
    std::fclose(d->file);
    return false;
  }
  if (!opened) {
    note(d, "%s", source_damage(&source).c_str());
    close_source(&source);
    std::fclose(d->file);
    return false;
  }
  // The size of a plain regular file decides whether the reading is split,
  // and the buffer is no larger than the file needs; the file is still read
  // until read says it ends, however its size changes meanwhile. Any other
  // text, from a pipe or a decompressor, comes as a stream.
  const bool stream = !source_is_regular_text(&source);
  d->size = stream ? -1 : source_file_size(&source);
  d->options = stream ? read_options_for_stream() : read_options_for(d->size);
  d->options.stop = d->stop;
  std::size_t buffer = d->options.buffer_size;
  if (!stream && static_cast<std::uint64_t>(d->size) < buffer)
    buffer = std::max<std::size_t>(static_cast<std::size_t>(d->size) + 1, 4096);
  const bool decompresses = source_decompresses(&source); // asked before the text takes it over
  if (!open_text(&d->text, std::move(source), buffer)) {
    note(d, "not enough memory to read it");
    close_data_file(d);
    return false;
  }
  // A stream is split from its first buffer on, which is kept short so that
  // the threads start early; the next is read meanwhile. A decompressor is
  // read on a thread of its own; a plain pipe in the load's own rounds, each
  // a whole buffer: a named pipe fed by cat, 4000^2 nodes, against reading
  // in rounds, took 1.15 times as long with that thread on four cores and
  // the same on eight and fifteen (15 paired runs each).
  if (stream && d->options.threads > 1) {
    d->text.fill_to = std::min(buffer, first_stream_read);
    d->text.read_on_thread = decompresses;
  }
  return true;
}

// Reads the header of d's open text. On success *d is open just past the
// header and *nodes holds n_x * n_y. On failure the reason has been said and
// nothing is left open.
bool accept_grid_file(DataFile *d, std::int32_t *nx, std::int32_t *ny, std::size_t *nodes) {
  std::int64_t columns = 0, rows = 0;
  bool header = read_header(&d->text, &columns, &rows);
  const TextSourceState read = text_source_state(&d->text);
  if (!header && read.error != 0)
    note(d, "read error: %s", std::strerror(read.error));
  else if (!header && !read.damage.what.empty())
    note(d, "%s", read.damage.what.c_str());
  else if (!header && read.looks_like != nullptr) {
    d->out->binary = d->out->raster = read.raster;
    note(d, "no grid size at the start of the file: it holds %s", read.looks_like);
  } else if (!header && holds_no_text(&d->text)) {
    d->out->binary = true;
    note(d, "no grid size at the start of the file: it holds binary data, not text");
  } else if (!header && looks_like_xyz(&d->text)) {
    d->out->looks_like = LoadedGrid::LooksLike::xyz;
    note(d, "no grid size at the start of the file: it starts as a headerless x y z file does");
  } else if (!header && comma_separated(first_word(d->text)))
    note(d, "no grid size at the start of the file: %s", commas_need_spaces);
  else if (!header)
    note(d, "no grid size at the start of the file");
  else if ((columns < 1 || rows < 1) && looks_like_xyz(&d->text)) {
    d->out->looks_like = LoadedGrid::LooksLike::xyz;
    note(d, "grid size must be at least 1 x 1: it starts as a headerless x y z file does");
  } else if (columns < 1 || rows < 1)
    note(d, "grid size must be at least 1 x 1");
  else if (columns > INT32_MAX || rows > INT32_MAX || columns * rows > INT32_MAX)
    note(d, "grid size too large, more than 2147483647 nodes");
  else {
    // A decompressor that holds a large window (xz from -7 on, zstd's long
    // windows), which it has set up by now, is given smaller buffers beside
    // it; only the first 1 MB of the buffer has been used yet. Units decoded
    // ahead (zstd frames, xz blocks) hold far more of the text than buffers
    // do, which are the smallest then.
    if (text_decodes_ahead(&d->text))
      limit_text(&d->text, buffer_beside_decoding_ahead);
    else if (text_source_memory(&d->text) > large_decoder)
      limit_text(&d->text, buffer_beside_large_decoder);
    *nx = static_cast<std::int32_t>(columns);
    *ny = static_cast<std::int32_t>(rows);
    *nodes = static_cast<std::size_t>(columns * rows);
    return true;
  }
  close_data_file(d);
  return false;
}

// Zeroed memory for count nodes: a large block comes as untouched pages, so a
// header that promises more nodes than the file holds costs no memory. Huge
// pages are asked for now, or once the nodes are filled (see hugepages.cpp);
// *advised says which.
template <typename Node> Node *allocate_nodes(std::size_t count, bool *advised) {
  Node *nodes = static_cast<Node *>(std::calloc(count, sizeof(Node)));
  *advised = nodes != nullptr && huge_pages_before_fill();
  if (*advised)
    ask_for_huge_pages(nodes, count * sizeof(Node));
  return nodes;
}

// Says how much of the grid the file filled, when it filled less than all,
// and what was wrong with compressed data that gave the text. width is the
// numbers a record of this kind holds.
void note_partial(DataFile *d, const ReadStop &r, std::size_t count, int width) {
  TextBuffer *t = &d->text;
  LoadedGrid *g = d->out;
  g->nodes_read = r.stored;
  // Where a word held no number, the stream that holds it is checked to its
  // end too: corrupt data may have made the word, and whether that is found
  // must not hang on how far the reading had run ahead.
  if (r.stored == count)
    text_finish_stream(t, r.wanted_end_offset, checked_beyond_records);
  else if (r.stopped_at_word)
    text_finish_stream(t, r.failed_offset + 1, checked_beyond_records);
  const TextSourceState read = text_source_state(t); // once the stream is checked to its end
  const char *damage = read.damage.what.c_str();
  // The stream that holds the last record, cut before its check or corrupt
  // there, has given nodes that nothing vouches for.
  if (r.stored == count) {
    g->damage = read.damage;
    if (read.damage.corrupt)
      note(d, "%s; the nodes read may be wrong", damage);
    else if (!read.damage.what.empty())
      note(d, "%s before its check; the nodes read may be wrong", damage);
    return;
  }
  if (read.error != 0) {
    g->read_error = read.error;
    note(d, "read error: %s; only %zu of %zu nodes read", std::strerror(read.error), r.stored,
         count);
    return;
  }
  // Corrupt data may have given any text before it was found out, so what
  // stopped the reading is told as the damage.
  if ((!r.stopped_at_word || read.damage.corrupt) && !read.damage.what.empty()) {
    g->damage = read.damage;
    note(d, "%s; only %zu of %zu nodes read", damage, r.stored, count);
    return;
  }
  std::string why;
  if (r.stopped_at_word)
    why = word_not_a_number(r) +
          (comma_separated(r.word) ? std::string("; ") + commas_need_spaces : "");
  else
    why = "the text ends there";
  if (!r.stopped_at_word && width == 4 && r.numbers == 3 * static_cast<std::uint64_t>(count))
    why += "; it holds 3 numbers a node, as a single-surface file does, where 4 are needed";
  note(d, "only %zu of %zu nodes read: %s", r.stored, count, why.c_str());
}

bool refuse_for_memory(DataFile *d, std::int32_t nx, std::int32_t ny) {
  note(d, "not enough memory for a grid of %d x %d nodes", nx, ny);
  close_data_file(d);
  return false;
}

// Allocates the grid and fills it from the open file d, just past its header.
bool read_grid(DataFile *d, std::int32_t nx, std::int32_t ny, std::size_t count) {
  bool advised;
  GridNode *nodes = allocate_nodes<GridNode>(count, &advised);
  if (nodes == nullptr)
    return refuse_for_memory(d, nx, ny);
  LoadedGrid *g = d->out;
  g->nx = nx;
  g->ny = ny;
  g->nodes = nodes;
  note_partial(d, fill_grid(&d->text, nodes, count, d->options), count, 3);
  close_data_file(d);
  if (!advised)
    ask_for_huge_pages(nodes, count * sizeof(GridNode));
  return true;
}

// The first `count` nodes of a grid read onto axes, as the axes and z hold
// them, into nodes.
void put_in_nodes(const GridOnAxes &on, std::size_t count, GridNode *nodes) {
  const std::size_t nx = static_cast<std::size_t>(on.nx);
  for (std::size_t k = 0; k < count; ++k)
    nodes[k] = GridNode(on.x_axis[k % nx], on.y_axis[k / nx], on.z[k]);
}

// The same for a grid that may lie on axes: z and the axes while it does,
// the nodes where it does not or is only partly read, its unread nodes zero.
bool read_grid_on_axes(DataFile *d, std::int32_t nx, std::int32_t ny, std::size_t count) {
  bool advised;
  GridOnAxes on;
  on.nx = nx;
  on.z = allocate_nodes<double>(count, &advised);
  on.x_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(nx) * sizeof(double)));
  on.y_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(ny) * sizeof(double)));
  LoadedGrid *g = d->out;
  const auto give_up = [&] {
    std::free(on.z);
    std::free(on.x_axis);
    std::free(on.y_axis);
    std::free(on.nodes);
    return refuse_for_memory(d, nx, ny);
  };
  if (on.z == nullptr || on.x_axis == nullptr || on.y_axis == nullptr)
    return give_up();
  const ReadStop r = fill_grid_on_axes(&d->text, &on, count, d->options);
  if (on.widening_failed)
    return give_up();
  if (on.nodes == nullptr && r.stored < count) {
    // Partly read: the nodes, as the lookup reads the unread ones.
    on.nodes = static_cast<GridNode *>(std::calloc(count, sizeof(GridNode)));
    if (on.nodes == nullptr)
      return give_up();
    put_in_nodes(on, r.stored, on.nodes);
  }
  g->nx = nx;
  g->ny = ny;
  if (on.nodes != nullptr) {
    std::free(on.z);
    std::free(on.x_axis);
    std::free(on.y_axis);
    g->nodes = on.nodes;
  } else {
    g->z = on.z;
    g->x_axis = on.x_axis;
    g->y_axis = on.y_axis;
  }
  note_partial(d, r, count, 3);
  close_data_file(d);
  if (g->nodes != nullptr)
    ask_for_huge_pages(g->nodes, count * sizeof(GridNode));
  else if (!advised)
    ask_for_huge_pages(g->z, count * sizeof(double));
  return true;
}

// The same for the two surfaces of a surface-pair file.
bool read_surface_pair(DataFile *d, std::int32_t nx, std::int32_t ny, std::size_t count) {
  bool advised_a, advised_b = false;
  SurfaceNode *a = allocate_nodes<SurfaceNode>(count, &advised_a);
  SurfaceNode *b = a != nullptr ? allocate_nodes<SurfaceNode>(count, &advised_b) : nullptr;
  if (b == nullptr) {
    std::free(a);
    return refuse_for_memory(d, nx, ny);
  }
  LoadedGrid *g = d->out;
  g->nx = nx;
  g->ny = ny;
  g->a = a;
  g->b = b;
  note_partial(d, fill_surface_pair(&d->text, a, b, count, d->options), count, 4);
  close_data_file(d);
  if (!advised_a)
    ask_for_huge_pages(a, count * sizeof(SurfaceNode));
  if (!advised_b)
    ask_for_huge_pages(b, count * sizeof(SurfaceNode));
  return true;
}

// Whether row `row` (from 1) of a headerless file's records, read as rows of
// n, breaks them: its first node has the y of the row before, so that row
// is longer than n, or a node of it has another y than its first, so it is
// shorter. *why, if given, gets which.
bool row_breaks(const GridNode *nodes, std::size_t count, std::size_t n, std::size_t row,
                std::string *why = nullptr) {
  const std::size_t k = row * n;
  char text[160];
  if (nodes[k].y == nodes[k - n].y) {
    if (why != nullptr) {
      std::snprintf(text, sizeof text, "row %zu has more nodes than the first row's %zu", row - 1,
                    n);
      *why = text;
    }
    return true;
  }
  for (std::size_t j = k; j < std::min(k + n, count); ++j)
    if (nodes[j].y != nodes[k].y) {
      if (why != nullptr) {
        std::snprintf(text, sizeof text, "row %zu has %zu nodes, where the first row has %zu", row,
                      j - k, n);
        *why = text;
      }
      return true;
    }
  return false;
}

// Where the records of a headerless file do not make a grid of rows, x
// varying fastest: why, or empty. *nx gets the length of the first row. A
// large grid's rows are checked on several threads, the first that breaks
// them named.
std::string rows_of(const GridNode *nodes, std::size_t count, std::size_t *nx) {
  std::size_t n = 1;
  while (n < count && nodes[n].y == nodes[0].y)
    ++n;
  *nx = n;
  if (n == 1 && count > 1)
    return "y changes from the first record to the second, where x should vary fastest along "
           "rows of one y";
  const std::size_t rows = (count + n - 1) / n;
  const unsigned parts = parts_for(count);
  std::vector<std::size_t> first(parts, SIZE_MAX);
  auto check = [&](unsigned part) {
    std::size_t r0 = std::max<std::size_t>(1, rows * part / parts), r1 = rows * (part + 1) / parts;
    for (std::size_t row = r0; row < r1; ++row)
      if (row_breaks(nodes, count, n, row)) {
        first[part] = row;
        return;
      }
  };
  run_parts(parts, check);
  std::string why;
  if (std::size_t row = *std::min_element(first.begin(), first.end()); row != SIZE_MAX) {
    row_breaks(nodes, count, n, row, &why);
    return why;
  }
  if (count % n != 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the last row, row %zu, has %zu nodes, where the first row has %zu", count / n,
                  count % n, n);
    return text;
  }
  return "";
}

// Where the text at hand starts with a line of two whole numbers, as a grid
// file's header "n_x n_y": that line, quoted; else empty.
std::string header_line(const TextBuffer *t) {
  const char *p = t->text.p, *end = t->text.end;
  const char *nl =
      static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (nl == nullptr)
    return "";
  int words = 0;
  for (const char *w = p; w != nl;) {
    while (w != nl && is_scan_space(*w))
      ++w;
    const char *e = w;
    while (e != nl && *e >= '0' && *e <= '9')
      ++e;
    if (e == w)
      return w == nl && words == 2 ? quote_line(p, nl) : "";
    if (e != nl && !is_scan_space(*e))
      return "";
    ++words;
    w = e;
  }
  return words == 2 ? quote_line(p, nl) : "";
}

// The words of an ESRI ASCII grid's header, in any case, each "word value"
// on a line of its own, in any order.
enum AsciiKey {
  ncols,
  nrows,
  xllcorner,
  xllcenter,
  yllcorner,
  yllcenter,
  cellsize,
  dx,
  dy,
  nodata_value,
  ascii_keys
};
const char *const ascii_key_names[ascii_keys] = {
    "ncols",     "nrows",    "xllcorner", "xllcenter", "yllcorner",
    "yllcenter", "cellsize", "dx",        "dy",        "nodata_value"};

// The header word [p, end) is, or ascii_keys where it is none.
int ascii_key(const char *p, const char *end) {
  for (int k = 0; k < ascii_keys; ++k)
    if (std::strlen(ascii_key_names[k]) == static_cast<std::size_t>(end - p) &&
        strncasecmp(p, ascii_key_names[k], static_cast<std::size_t>(end - p)) == 0)
      return k;
  return ascii_keys;
}

// Whether the text read so far, from its start, begins with a word of an
// ESRI ASCII grid's header.
bool starts_with_ascii_key(const TextBuffer *t) {
  if (t->data_from != 0)
    return false;
  const char *p = first_word_start(*t), *e = skip_word(p, t->text.end);
  return e != p && ascii_key(p, e) != ascii_keys;
}

// Memory reserved, and taken only as it is written.
struct Reserved {
  void *block = nullptr;
  std::size_t bytes = 0;
};

void *reserve(Reserved *r, std::size_t bytes) {
  void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | map_no_reserve(), -1, 0);
  if (block == MAP_FAILED)
    return nullptr;
  r->block = block;
  r->bytes = bytes;
  return block;
}

void free_reserved(Reserved *r) {
  if (r->block != nullptr)
    munmap(r->block, r->bytes);
  *r = Reserved{};
}

// The records of the first row of an XYZ file, as the text at hand holds
// them: those up to the first whose y differs from the first record's; 0
// where the text at hand ends first or holds a word that is not one number.
std::size_t first_row_length(const TextBuffer *t) {
  const char *p = t->text.p, *end = whole_words_end(t->text.p, t->text.end);
  double first_y = 0;
  for (std::size_t n = 0;; ++n) {
    double v[3];
    for (double &value : v) {
      while (p != end && is_scan_space(*p))
        ++p;
      const char *after = p != end ? scan_double(p, end, &value) : nullptr;
      if (after == nullptr || after == p || (after != end && !is_scan_space(*after)))
        return 0;
      p = after;
    }
    if (n == 0)
      first_y = v[1];
    else if (v[1] != first_y)
      return n;
  }
}

// Whether the n_x-column rows an XYZ file was read onto axes in are its
// rows: whole, and each row's y (no NaN) other than the row's before.
bool rows_on_axes(const GridOnAxes &on, std::size_t count, std::size_t nx) {
  if (on.nodes != nullptr || count % nx != 0)
    return false;
  for (std::size_t r = 0; r < count / nx; ++r)
    if (std::isnan(on.y_axis[r]) || (r != 0 && on.y_axis[r] == on.y_axis[r - 1]))
      return false;
  return true;
}

// An XYZ file's records as read: onto axes as long as its first row, or
// into nodes (room), where they are off them or the first row is not at
// hand; z and the axes' rows in memory reserved for as many records as the
// text can hold.
struct XyzRead {
  std::size_t first_row = 0;
  Reserved room, z_room, rows_room;
  GridOnAxes on;
  ReadStop r;
};

void free_xyz_read(XyzRead *x) {
  free_reserved(&x->room);
  free_reserved(&x->z_room);
  free_reserved(&x->rows_room);
  std::free(x->on.x_axis);
  x->on.x_axis = nullptr;
}

// Reads up to `most` records into *x: false where memory cannot hold them.
bool read_xyz_records(DataFile *d, std::size_t most, XyzRead *x) {
  ReadOptions o = d->options;
  o.count_is_most = true;
  x->first_row = first_row_length(&d->text);
  if (x->first_row < 2) {
    if (reserve(&x->room, most * sizeof(GridNode)) == nullptr)
      return false;
    x->r = fill_grid(&d->text, static_cast<GridNode *>(x->room.block), most, o);
    return true;
  }
  GridOnAxes &on = x->on;
  on.nx = static_cast<std::int64_t>(x->first_row);
  on.z = static_cast<double *>(reserve(&x->z_room, most * sizeof(double)));
  on.x_axis = static_cast<double *>(std::malloc(x->first_row * sizeof(double)));
  on.y_axis =
      static_cast<double *>(reserve(&x->rows_room, (most / x->first_row + 1) * sizeof(double)));
  on.allocate = [](std::size_t count, void *context) {
    return static_cast<GridNode *>(
        reserve(static_cast<Reserved *>(context), count * sizeof(GridNode)));
  };
  on.context = &x->room;
  if (on.z == nullptr || on.x_axis == nullptr || on.y_axis == nullptr)
    return false;
  x->r = fill_grid_on_axes(&d->text, &on, most, o);
  return !on.widening_failed;
}

// Whether the records read onto axes make the grid: the rows of the first
// row's length, one y each, each other than the one before. Where they do
// not, they are put in nodes, which tell why not: false where memory cannot
// hold those.
bool check_xyz_axes(XyzRead *x, bool *on_axes) {
  const std::size_t stored = x->r.stored, n = x->first_row;
  *on_axes = x->room.block == nullptr && stored != 0 && rows_on_axes(x->on, stored, n);
  if (x->room.block != nullptr || *on_axes)
    return true;
  auto *nodes = static_cast<GridNode *>(
      reserve(&x->room, std::max<std::size_t>(stored, 1) * sizeof(GridNode)));
  if (nodes == nullptr)
    return false;
  put_in_nodes(x->on, stored, nodes);
  return true;
}

// Hands the grid of nx columns over to the loaded grid: z and the axes, or
// the nodes. False where memory cannot hold the axes.
bool hold_xyz(XyzRead *x, bool on_axes, std::size_t nx, LoadedGrid *g) {
  const std::size_t stored = x->r.stored;
  if (!on_axes) {
    g->nodes = static_cast<GridNode *>(x->room.block);
    g->mapped = x->room.bytes;
    x->room = Reserved{};
    free_xyz_read(x);
    ask_for_huge_pages(g->nodes, stored * sizeof(GridNode));
    return true;
  }
  // Room was had for as many rows as the text could hold.
  auto *rows = static_cast<double *>(std::malloc(stored / nx * sizeof(double)));
  if (rows == nullptr)
    return false;
  std::copy(x->on.y_axis, x->on.y_axis + stored / nx, rows);
  g->z = x->on.z;
  g->mapped = x->z_room.bytes;
  g->x_axis = x->on.x_axis;
  g->y_axis = rows;
  x->z_room = Reserved{};
  x->on.x_axis = nullptr;
  free_xyz_read(x);
  ask_for_huge_pages(g->z, stored * sizeof(double));
  return true;
}

// Says what ended the reading of an accepted XYZ file short of its end.
void note_xyz_end(DataFile *d, const ReadStop &r) {
  const TextSourceState read = text_source_state(&d->text);
  LoadedGrid *g = d->out;
  if (read.error != 0) {
    g->read_error = read.error;
    note(d, "read error: %s; the grid is the %zu records read before it", std::strerror(read.error),
         r.stored);
  } else if ((!r.stopped_at_word || read.damage.corrupt) && !read.damage.what.empty()) {
    g->damage = read.damage;
    note(d, "%s; the grid is the %zu records read before it", read.damage.what.c_str(), r.stored);
  } else if (r.stopped_at_word) {
    note(d, "%s; the grid is the %zu records before it", word_not_a_number(r).c_str(), r.stored);
  }
}

// Reads the records of a headerless file into room for as many nodes as its
// text can hold, and takes the grid's size from its rows.
bool read_xyz(DataFile *d) {
  if (const TextSourceState start = text_source_state(&d->text); start.looks_like != nullptr) {
    const char *looks_like = start.looks_like;
    d->out->binary = d->out->raster = start.raster;
    note(d, "no x y z records: it holds %s", looks_like);
    close_data_file(d);
    return false;
  }
  d->text.commas_separate = true;
  bool too_long;
  std::string names = text_skip_names_line(&d->text, &too_long);
  if (too_long) {
    note(d,
         "not a grid of x y z records in rows: its first line, \"%s\", holds no numbers "
         "and runs on beyond %zu KB",
         names.c_str(), longest_names_line / 1024);
    close_data_file(d);
    return false;
  }
  // Room for as many nodes as the text can hold (a record takes 6 bytes at
  // the least), as a grid can have, and as memory can hold: reserved, and
  // taken only as filled.
  std::size_t most = std::min<std::size_t>(INT32_MAX, nodes_memory_holds());
  if (d->size >= 0)
    most = std::min<std::size_t>(most, static_cast<std::size_t>(d->size) / 6 + 1);
  const std::string header = names.empty() ? header_line(&d->text) : "";
  XyzRead x;
  const auto give_up = [&] {
    free_xyz_read(&x);
    close_data_file(d);
    return false;
  };
  if (!read_xyz_records(d, most, &x)) {
    note(d, "not enough memory to read it");
    return give_up();
  }
  if (x.r.stored == most && text_skip_space(&d->text)) {
    if (most == INT32_MAX)
      note(d, "more x y z records than a grid may have, 2147483647");
    else
      note(d, "more x y z records than memory can hold, %zu", most);
    return give_up();
  }
  bool on_axes;
  if (!check_xyz_axes(&x, &on_axes)) {
    note(d, "not enough memory to read it");
    return give_up();
  }
  std::size_t nx = x.first_row;
  std::string why;
  if (x.r.stored == 0)
    why = "no x y z records";
  else if (!on_axes)
    why = rows_of(static_cast<GridNode *>(x.room.block), x.r.stored, &nx);
  if (!why.empty()) {
    if (!header.empty()) {
      d->out->looks_like = LoadedGrid::LooksLike::grid_file;
      why += "; it starts with a grid size, \"" + header + "\", as a grid file with a header does";
    } else if (starts_with_ascii_key(&d->text)) {
      d->out->looks_like = LoadedGrid::LooksLike::ascii_grid;
      why += "; it starts as an ESRI ASCII grid does";
    }
    note(d, "not a grid of x y z records in rows: %s", why.c_str());
    return give_up();
  }
  LoadedGrid *g = d->out;
  if (!hold_xyz(&x, on_axes, nx, g)) {
    note(d, "not enough memory to read it");
    return give_up();
  }
  g->nx = static_cast<std::int32_t>(nx);
  g->ny = static_cast<std::int32_t>(x.r.stored / nx);
  g->nodes_read = x.r.stored;
  note_xyz_end(d, x.r);
  close_data_file(d);
  return true;
}

// Whether the text starts with a word of an ESRI ASCII grid's header.
bool starts_as_ascii_grid(TextBuffer *t) {
  text_skip_byte_order_mark(t); // as a Windows editor may write one
  if (!text_skip_space(t))
    return false;
  const char *end = text_whole_word(t);
  return ascii_key(t->text.p, end) != ascii_keys;
}

// Reads an ESRI ASCII grid's header, then its heights, row by row from the
// north, into nodes at the cells' centres.
bool read_ascii_grid(DataFile *d) {
  TextBuffer *t = &d->text;
  ScanText *s = &t->text;
  double value[ascii_keys];
  bool given[ascii_keys] = {};
  auto refuse = [d](const std::string &why) {
    note(d, "not an ESRI ASCII grid: %s", why.c_str());
    close_data_file(d);
    return false;
  };
  for (;;) {
    if (!text_skip_space(t))
      break; // a header with no heights, which a file cut short is
    const char *word = s->p, *end = text_whole_word(t);
    word = s->p;
    const int key = ascii_key(word, end);
    double v;
    if (key == ascii_keys && scan_double(word, end, &v) == end)
      break; // the first height
    const std::uint64_t line = s->newlines + 1;
    if (key == ascii_keys)
      return refuse(formatted("\"%s\" on line %llu is neither a word of its header nor a number",
                              quote_word(word, end).c_str(),
                              static_cast<unsigned long long>(line)));
    if (given[key])
      return refuse(formatted("%s is given twice, the second time on line %llu",
                              ascii_key_names[key], static_cast<unsigned long long>(line)));
    s->p = end;
    const char *value_end = text_skip_space(t) ? text_whole_word(t) : nullptr, *at = s->p;
    if (value_end == nullptr || scan_double(at, value_end, &value[key]) != value_end)
      return refuse(formatted("%s on line %llu has no number after it", ascii_key_names[key],
                              static_cast<unsigned long long>(line)));
    if (key == ncols || key == nrows) {
      std::int64_t whole;
      if (scan_whole(at, value_end, &whole) != value_end)
        return refuse(formatted("%s on line %llu is \"%s\", not a whole number",
                                ascii_key_names[key], static_cast<unsigned long long>(line),
                                quote_word(at, value_end).c_str()));
    }
    if (key != nodata_value && !std::isfinite(value[key]))
      return refuse(formatted("%s on line %llu is not a finite number", ascii_key_names[key],
                              static_cast<unsigned long long>(line)));
    given[key] = true;
    s->p = value_end;
  }
  const bool steps = given[dx] || given[dy];
  const char *lacking = !given[ncols]                                   ? "ncols"
                        : !given[nrows]                                 ? "nrows"
                        : !given[xllcorner] && !given[xllcenter]        ? "xllcorner or xllcenter"
                        : !given[yllcorner] && !given[yllcenter]        ? "yllcorner or yllcenter"
                        : !given[cellsize] && !(given[dx] && given[dy]) ? "cellsize, or dx and dy"
                                                                        : nullptr;
  if (lacking != nullptr)
    return refuse(formatted("its header gives no %s", lacking));
  if ((given[xllcorner] && given[xllcenter]) || (given[yllcorner] && given[yllcenter]) ||
      (given[cellsize] && steps))
    return refuse("its header places the grid twice: a corner and a centre, or cellsize and dx "
                  "or dy");
  const double columns = value[ncols], rows = value[nrows];
  if (columns < 1 || rows < 1)
    return refuse("ncols and nrows must be at least 1");
  if (columns * rows > INT32_MAX)
    return refuse("grid size too large, more than 2147483647 nodes");
  const double step_x = given[cellsize] ? value[cellsize] : value[dx];
  const double step_y = given[cellsize] ? value[cellsize] : value[dy];
  if (!(step_x > 0 && step_y > 0))
    return refuse("its cell size must be greater than 0");
  const auto nx = static_cast<std::int32_t>(columns), ny = static_cast<std::int32_t>(rows);
  const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  // The geotransform GDAL gives the grid: its north-west corner, and steps
  // east and south.
  const double west = given[xllcorner] ? value[xllcorner] : value[xllcenter] - 0.5 * step_x;
  const double south = given[yllcorner] ? value[yllcorner] : value[yllcenter] - 0.5 * step_y;
  const double gt[6] = {west, step_x, 0, south + rows * step_y, 0, -step_y};
  // Its nodes lie on axes: z alone beside them.
  bool advised;
  double *z = allocate_nodes<double>(count, &advised);
  LoadedGrid *g = d->out;
  g->x_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(nx) * sizeof(double)));
  g->y_axis = static_cast<double *>(std::malloc(static_cast<std::size_t>(ny) * sizeof(double)));
  if (z == nullptr || g->x_axis == nullptr || g->y_axis == nullptr) {
    std::free(z);
    free_loaded_grid(g);
    return refuse_for_memory(d, nx, ny);
  }
  place_axes(g->x_axis, g->y_axis, nx, ny, gt);
  g->nx = nx;
  g->ny = ny;
  g->z = z;
  note_partial(d, fill_heights(t, z, count, d->options), count, 1);
  close_data_file(d);
  if (given[nodata_value])
    mark_missing(g, g->nodes_read, value[nodata_value]);
  if (!advised)
    ask_for_huge_pages(z, count * sizeof(double));
  return true;
}

} // namespace

void place_cell_centres(GridNode *nodes, std::int32_t nx, std::int32_t ny, const double gt[6]) {
  // In rows shared among a few threads: the first touch of a large grid's
  // pages is most of the work.
  const unsigned parts = parts_for(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
  run_parts(parts, [&](unsigned part) {
    const std::int32_t r0 = static_cast<std::int32_t>(std::int64_t{ny} * part / parts);
    const std::int32_t r1 = static_cast<std::int32_t>(std::int64_t{ny} * (part + 1) / parts);
    for (std::int32_t r = r0; r < r1; ++r) {
      const double y = gt[3] + (r + 0.5) * gt[5];
      GridNode *row = nodes + static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
      for (std::int32_t c = 0; c < nx; ++c) {
        row[c].x = gt[0] + (c + 0.5) * gt[1];
        row[c].y = y;
      }
    }
  });
}

std::size_t nodes_memory_holds() {
  // Where the system tells no memory, the address space the process may
  // have bounds the grid alone.
  std::size_t bytes = SIZE_MAX;
  if (const std::uint64_t physical = physical_memory(); physical != 0)
    bytes = static_cast<std::size_t>(std::min<std::uint64_t>(physical, SIZE_MAX));
  if (rlimit limit; getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    bytes = std::min<std::size_t>(bytes, limit.rlim_cur);
  return bytes / 2 / sizeof(GridNode);
}

void place_axes(double *x_axis, double *y_axis, std::int32_t nx, std::int32_t ny,
                const double gt[6], std::int32_t first_column, std::int32_t first_row) {
  for (std::int32_t c = 0; c < nx; ++c)
    x_axis[c] = gt[0] + ((first_column + c) + 0.5) * gt[1];
  for (std::int32_t r = 0; r < ny; ++r)
    y_axis[r] = gt[3] + ((first_row + r) + 0.5) * gt[5];
}

void add_way_on(LoadedGrid *g, const ReaderWays &ways) {
  if (g->said.empty())
    return;
  std::string &line = g->said.back();
  using Kind = LoadedGrid::LooksLike;
  if (g->looks_like == Kind::xyz && ways.xyz != nullptr)
    line += std::string(", ") + ways.xyz;
  else if ((g->looks_like == Kind::grid_file || g->looks_like == Kind::ascii_grid) &&
           ways.with_header != nullptr)
    line += std::string(": ") + ways.with_header;
  else if (g->raster && ways.raster != nullptr)
    line += std::string(": ") + ways.raster;
  if (g->rasters_unread)
    line += "; this build reads no rasters itself, having been made without GDAL";
}

bool load_grid_file(FILE *file, GridLayout layout, LoadedGrid *g, const std::atomic<bool> *stop) {
  *g = LoadedGrid{};
  DataFile d;
  d.file = file;
  d.out = g;
  d.stop = stop;
  if (layout == GridLayout::headerless_xyz)
    return open_grid_text(&d) && read_xyz(&d);
  if (!open_grid_text(&d))
    return false;
  if (layout == GridLayout::single_surface_or_ascii_grid && starts_as_ascii_grid(&d.text))
    return read_ascii_grid(&d);
  if (layout == GridLayout::single_surface_or_ascii_grid && starts_as_xyz_records(&d.text))
    return read_xyz(&d);
  std::int32_t nx, ny;
  std::size_t count;
  if (!accept_grid_file(&d, &nx, &ny, &count))
    return false;
  if (layout == GridLayout::surface_pair)
    return read_surface_pair(&d, nx, ny, count);
  return layout == GridLayout::single_surface ? read_grid(&d, nx, ny, count)
                                              : read_grid_on_axes(&d, nx, ny, count);
}

bool load_grid_path(const char *path, GridLayout layout, LoadedGrid *g,
                    const std::atomic<bool> *stop) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) {
    *g = LoadedGrid{};
    g->open_error = errno;
    g->said.push_back(std::strerror(errno));
    return false;
  }
  return load_grid_file(file, layout, g, stop);
}

// Frees a block of the allocator's, its pages given back first.
static void free_given_back([[maybe_unused]] void *block) {
#if GRIDFILE_HAVE_MALLOC_USABLE_SIZE
  if (block != nullptr)
    give_back_pages(block, malloc_usable_size(block));
#endif
  std::free(block);
}

void free_loaded_grid(LoadedGrid *g) {
  if (g->mapped != 0) {
    void *block = g->nodes != nullptr ? static_cast<void *>(g->nodes) : g->z;
    give_back_pages(block, g->mapped);
    munmap(block, g->mapped);
    if (g->nodes == nullptr)
      g->z = nullptr;
  } else {
    free_given_back(g->nodes);
  }
  free_given_back(g->a);
  free_given_back(g->b);
  free_given_back(g->z);
  free_given_back(g->z32);
  std::free(g->x_axis);
  std::free(g->y_axis);
  g->nodes = nullptr;
  g->a = g->b = nullptr;
  g->x_axis = g->y_axis = g->z = nullptr;
  g->z32 = nullptr;
  g->mapped = 0;
}

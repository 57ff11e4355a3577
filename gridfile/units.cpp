#include "units.h"

#include "budget.h"
#include "hugepages.h"
#include "platform.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <lzma.h>
#include <mutex>
#include <pthread.h>
#include <vector>
// For ZSTD_getFrameHeader and ZSTD_d_stableOutBuffer.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#ifdef GRIDFILE_GZIP_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace {

// What is read of a unit's compressed bytes at a time, and decoded before
// the text it gave is told.
constexpr std::size_t piece_size = 32 * 1024;
// Units whose text is smaller than this are left to one decoder: handing
// them between threads would cost more than decoding them.
constexpr std::uint64_t least_unit_text = 128 * 1024;
constexpr unsigned most_slots = 8;
// An xz index of more blocks than this is left to one decoder.
constexpr std::uint64_t most_xz_blocks = 1 << 16;

struct Unit {
  off_t unit_from;   // where one decoder would start on it: skippable frames before it included
  off_t from, end;   // the unit itself
  std::size_t bound; // the most text it can hold (an xz block's exact size)
  std::uint64_t window;
  std::uint64_t unpadded; // an xz block's unpadded size, from the index
};

struct Slot {
  enum State { idle, queued, ready };
  State state = idle;
  Unit unit{};
  bool good = false;
  std::size_t length = 0, taken = 0;
  unsigned char *text = nullptr; // capacity bytes
  unsigned char *piece = nullptr;
  // Of a pipe, the unit's compressed bytes, from the pipe's offset
  // input_from on (input_capacity bytes held).
  unsigned char *input = nullptr;
  off_t input_from = 0;
  ZSTD_DCtx *dctx = nullptr;
  lzma_stream xz = LZMA_STREAM_INIT;
  pthread_t thread{};
  bool running = false;
  struct DecodeUnits *owner = nullptr;
};

std::uint32_t little_endian(const unsigned char *p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// What has come of a pipe and is no listed unit's yet: its bytes from the
// offset `base` on (offsets count from where the units began). Only the
// listing reads the pipe while the units last.
struct PipeInput {
  RawFile *f = nullptr;
  unsigned char *bytes = nullptr;
  std::size_t length = 0, capacity = 0;
  off_t base = 0;
  bool ended = false;
  std::atomic<bool> stop{false};
};

// What a pipe is read in at most, once more is needed.
constexpr std::size_t pipe_read_most = 1 << 20;

// Reads the pipe until its bytes up to `end` are held: false where it ends
// first, the room is full, or a stop is asked for, by the units' end or by
// the reader. A silent pipe is waited on in short turns, so that the stop is
// seen.
bool pipe_holds(PipeInput *p, off_t end) {
  while (p->base + static_cast<off_t>(p->length) < end) {
    if (p->ended || p->length == p->capacity)
      return false;
    while (!raw_ready(p->f))
      if (p->stop.load(std::memory_order_relaxed) || !raw_wait(p->f, 50))
        return false;
    const std::size_t want = static_cast<std::size_t>(end - p->base) - p->length;
    const std::size_t n =
        raw_read(p->f, reinterpret_cast<char *>(p->bytes) + p->length,
                 std::min(p->capacity - p->length, std::max(want, pipe_read_most)));
    p->ended = n == 0;
    p->length += n;
  }
  return true;
}

// Where a unit's headers are read while it is listed: a regular file at its
// offsets, or a pipe, read on as far as they lie.
struct UnitBytes {
  const RawFile *file;
  PipeInput *pipe;
};

std::size_t bytes_at(UnitBytes b, unsigned char *into, std::size_t n, off_t at) {
  if (b.pipe == nullptr)
    return raw_read_at(b.file, into, n, at);
  PipeInput *p = b.pipe;
  pipe_holds(p, at + static_cast<off_t>(n));
  const off_t held_end = p->base + static_cast<off_t>(p->length);
  if (at < p->base || at >= held_end)
    return 0;
  const std::size_t have = std::min<std::size_t>(n, static_cast<std::size_t>(held_end - at));
  std::memcpy(into, p->bytes + (at - p->base), have);
  return have;
}

// The frame at `at`, skippable frames before it passed over: false where
// there is none there whose text fits in capacity bytes (the end of the
// file, other bytes, a frame cut short, a window too large, a small frame).
// Of a pipe, the frame's bytes are held whole once it is listed.
bool list_frame(UnitBytes f, off_t at, std::size_t capacity, Unit *u) {
  u->unit_from = at;
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  int skipped = 0;
  for (;; ++skipped) {
    if (skipped == 64 || bytes_at(f, head, 8, at) < 8)
      return false; // many skippable frames together are left to one decoder
    const std::uint32_t magic = little_endian(head, 4);
    if ((magic & 0xfffffff0u) != ZSTD_MAGIC_SKIPPABLE_START)
      break;
    at += 8 + static_cast<off_t>(little_endian(head + 4, 4));
  }
  const std::size_t held = bytes_at(f, head, sizeof head, at);
  ZSTD_frameHeader h;
  if (ZSTD_getFrameHeader(&h, head, held) != 0 || h.frameType != ZSTD_frame ||
      h.windowSize > zstd_window_limit)
    return false;
  const bool sized = h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  if (sized && (h.frameContentSize > capacity || h.frameContentSize < least_unit_text))
    return false;
  // Of a pipe, a frame that tells neither its text's size nor (by a
  // skippable frame before it, as pzstd writes) its own is left to one
  // decoder at once: it is most often one frame of streamed data, whose
  // reading would wait while it was listed.
  if (f.pipe != nullptr && !sized && skipped == 0)
    return false;
  // The blocks: each a 3-byte header, its last bit marking the last block,
  // then two bits of type and the size; an RLE block holds one byte.
  const std::uint64_t block_most = std::min<std::uint64_t>(h.windowSize, ZSTD_BLOCKSIZE_MAX);
  std::uint64_t blocks = 0;
  off_t p = at + static_cast<off_t>(h.headerSize);
  // A frame of many more blocks than its text needs is left to one decoder
  // too, so that listing it never takes long.
  const std::uint64_t most_blocks = capacity / 4096 + 16;
  for (bool last = false; !last; ++blocks) {
    if (blocks > most_blocks || bytes_at(f, head, 3, p) < 3)
      return false;
    const std::uint32_t b = little_endian(head, 3);
    const unsigned type = (b >> 1) & 3;
    if (type == 3)
      return false;
    last = (b & 1) != 0;
    p += 3 + (type == 1 ? 1 : static_cast<off_t>(b >> 3));
    if (!sized && blocks * block_most > capacity)
      return false;
  }
  p += h.checksumFlag ? 4 : 0;
  const std::uint64_t bound = sized ? h.frameContentSize : blocks * block_most;
  if (bound > capacity || bound < least_unit_text)
    return false;
  *u = {u->unit_from, at, p, static_cast<std::size_t>(bound), h.windowSize, 0};
  return f.pipe == nullptr || pipe_holds(f.pipe, p);
}

// An xz stream that is the file's one stream, from its index: its blocks,
// and where the stream ends (after its footer, before any stream padding).
// list_xz_stream is false where it is not so, where there are fewer than two
// blocks, or where a block's decoder would take more than one decoder may.
struct XzStream {
  lzma_check check = LZMA_CHECK_NONE;
  off_t end = 0;
  std::vector<Unit> blocks;
};

bool read_xz_block_header(const RawFile *f, off_t at, lzma_check check, lzma_block *block,
                          lzma_filter *filters) {
  unsigned char header[LZMA_BLOCK_HEADER_SIZE_MAX];
  if (raw_read_at(f, header, 1, at) < 1 || header[0] == 0)
    return false;
  *block = lzma_block{};
  block->version = 1;
  block->check = check;
  block->filters = filters;
  block->header_size = lzma_block_header_size_decode(header[0]);
  return raw_read_at(f, header + 1, block->header_size - 1, at + 1) == block->header_size - 1 &&
         lzma_block_header_decode(block, nullptr, header) == LZMA_OK;
}

bool list_xz_stream(const RawFile *f, off_t from, XzStream *x, std::uint64_t *decoder_memory) {
  // The footer, after any stream padding (of up to 64 KB: more is left to
  // one decoder, which reads it through), and the index before it.
  off_t end = f->size;
  unsigned char bytes[LZMA_STREAM_HEADER_SIZE];
  for (int padding = 0; end >= from + 2 * LZMA_STREAM_HEADER_SIZE; end -= 4, ++padding)
    if (padding == 16384 || raw_read_at(f, bytes, 4, end - 4) < 4 ||
        std::memcmp(bytes, "\0\0\0\0", 4) != 0)
      break;
  lzma_stream_flags footer, header;
  if (end < from + 2 * LZMA_STREAM_HEADER_SIZE ||
      raw_read_at(f, bytes, sizeof bytes, end - LZMA_STREAM_HEADER_SIZE) < sizeof bytes ||
      lzma_stream_footer_decode(&footer, bytes) != LZMA_OK ||
      footer.backward_size > static_cast<lzma_vli>(end - from) ||
      footer.backward_size > most_xz_blocks * 16 + 64)
    return false;
  std::vector<unsigned char> index_bytes(footer.backward_size);
  const off_t index_at = end - LZMA_STREAM_HEADER_SIZE - static_cast<off_t>(footer.backward_size);
  if (raw_read_at(f, index_bytes.data(), index_bytes.size(), index_at) < index_bytes.size())
    return false;
  lzma_index *index = nullptr;
  std::uint64_t memlimit = 64 * mib;
  std::size_t pos = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, index_bytes.data(), &pos,
                               index_bytes.size()) != LZMA_OK)
    return false;
  // The file's one stream: it starts where the reading does, with a header
  // that agrees with its footer.
  bool fits = static_cast<lzma_vli>(end - from) == lzma_index_stream_size(index) &&
              lzma_index_block_count(index) >= 2 &&
              lzma_index_block_count(index) <= most_xz_blocks &&
              raw_read_at(f, bytes, sizeof bytes, from) == sizeof bytes &&
              lzma_stream_header_decode(&header, bytes) == LZMA_OK &&
              lzma_stream_flags_compare(&header, &footer) == LZMA_OK;
  x->check = fits ? header.check : LZMA_CHECK_NONE;
  x->end = end;
  lzma_index_iter it;
  lzma_index_iter_init(&it, index);
  while (fits && !lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
    const off_t at = from + static_cast<off_t>(it.block.compressed_file_offset);
    x->blocks.push_back({at, at, at + static_cast<off_t>(it.block.total_size),
                         static_cast<std::size_t>(it.block.uncompressed_size), 0,
                         it.block.unpadded_size});
  }
  lzma_index_end(index, nullptr);
  if (!fits)
    return false;
  // What a block's decoder takes, from the first block's filters.
  lzma_block block;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  if (!read_xz_block_header(f, x->blocks[0].from, x->check, &block, filters))
    return false;
  *decoder_memory = lzma_raw_decoder_memusage(filters);
  lzma_filters_free(filters, nullptr);
  return *decoder_memory <= xz_memory_limit && x->blocks[0].bound >= least_unit_text;
}

} // namespace

struct DecodeUnits {
  SourceKind kind;
  // The file, a copy, as the source that opened it may move: a regular file
  // read only at offsets, a pipe by the lister alone.
  RawFile file;
  std::size_t capacity = 0; // of each slot's text
  unsigned count = 0;       // slots, each with its thread
  std::size_t decoder_memory = 0;
  Slot slots[most_slots];
  std::mutex lock;
  std::condition_variable queued, ready, idle;
  bool stopping = false;
  // Of a pipe: the thread that lists its frames, a slot's as it is idle,
  // and what it read that is no listed frame's yet. Each slot holds its
  // frame's bytes (input_capacity of them).
  bool from_pipe = false;
  PipeInput pipe;
  std::size_t input_capacity = 0;
  pthread_t lister{};
  bool lister_running = false;
  // The units listed and not yet given, the first being unit `giving`;
  // where the listing stopped, once it has. Of a pipe, the slots hold the
  // units instead, and the lister tells the count and the end under the
  // lock.
  std::deque<Unit> listed;
  std::uint64_t giving = 0, listed_count = 0;
  bool listing_done = false;
  off_t listed_end = 0;
  // The xz stream's start, and the text given of it.
  off_t stream_from = 0;
  std::uint64_t given = 0;
  lzma_check check = LZMA_CHECK_NONE;
};

namespace {

// Where the decoding of a unit stands, told to the one who gives its text.
bool tell_length(DecodeUnits *z, Slot *s, std::size_t length) {
  bool stopping;
  {
    std::lock_guard<std::mutex> held(z->lock);
    s->length = length;
    stopping = z->stopping;
  }
  z->ready.notify_one();
  return !stopping;
}

// The unit's compressed bytes from `at` on, `want` of them where they are
// there: read from the file into the slot's piece, or held already.
const unsigned char *unit_piece(DecodeUnits *z, Slot *s, off_t at, std::size_t want,
                                std::size_t *got) {
  if (s->input != nullptr) {
    *got = want;
    return s->input + (at - s->input_from);
  }
  *got = raw_read_at(&z->file, s->piece, want, at);
  return s->piece;
}

// Decodes the zstd frame queued on the slot into its text, whole and
// checked: good only where it ends, checksum and all, exactly at the
// frame's end. The text is told as it comes, each piece's once that is
// decoded, so that it can be given before the frame is done: the decoder
// writes it straight into the slot, where it stays as written.
bool decode_frame(DecodeUnits *z, Slot *s) {
  ZSTD_DCtx_reset(s->dctx, ZSTD_reset_session_only);
  ZSTD_outBuffer o{s->text, s->unit.bound, 0};
  bool ended = false, failed = false;
  off_t at = s->unit.from;
  while (at < s->unit.end && !ended && !failed) {
    const std::size_t want = std::min<std::size_t>(piece_size, s->unit.end - at);
    std::size_t got;
    const unsigned char *piece = unit_piece(z, s, at, want, &got);
    if (got < want)
      failed = true;
    ZSTD_inBuffer i{piece, got, 0};
    while (i.pos < i.size && !ended && !failed) {
      const std::size_t before_in = i.pos, before_out = o.pos;
      const std::size_t r = ZSTD_decompressStream(s->dctx, &o, &i);
      if (ZSTD_isError(r))
        failed = true;
      else if (r == 0)
        ended = true;
      else if (i.pos == before_in && o.pos == before_out)
        failed = true; // no room for text the frame says it holds
    }
    at += static_cast<off_t>(i.pos);
    failed = !tell_length(z, s, o.pos) || failed;
  }
  return ended && !failed && at == s->unit.end;
}

// The same for an xz block: good only where it decodes, its check and sizes
// as its header and the index give them, to exactly its end.
bool decode_block(DecodeUnits *z, Slot *s) {
  lzma_block block;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  if (!read_xz_block_header(&z->file, s->unit.from, z->check, &block, filters))
    return false;
  bool ok =
      lzma_block_compressed_size(&block, s->unit.unpadded) == LZMA_OK &&
      (block.uncompressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == s->unit.bound);
  block.uncompressed_size = s->unit.bound;
  ok = ok && lzma_block_decoder(&s->xz, &block) == LZMA_OK;
  lzma_filters_free(filters, nullptr);
  bool ended = false;
  std::size_t made = 0;
  off_t at = s->unit.from + block.header_size;
  // Each piece is decoded until it is used up, the block ends, or no more
  // comes of it: a block that gives more text than its size, or stops
  // short, fails.
  auto code = [&](lzma_action action) {
    s->xz.next_out = s->text + made;
    s->xz.avail_out = s->unit.bound - made;
    const std::size_t before_in = s->xz.avail_in;
    const lzma_ret r = lzma_code(&s->xz, action);
    const std::size_t now = static_cast<std::size_t>(s->xz.next_out - s->text);
    ended = r == LZMA_STREAM_END;
    const bool moved = s->xz.avail_in != before_in || now != made;
    made = now;
    return ended || (r == LZMA_OK && moved);
  };
  while (ok && !ended && at < s->unit.end) {
    const std::size_t want = std::min<std::size_t>(piece_size, s->unit.end - at);
    const std::size_t got = raw_read_at(&z->file, s->piece, want, at);
    ok = got == want;
    s->xz.next_in = s->piece;
    s->xz.avail_in = got;
    while (ok && !ended && s->xz.avail_in > 0)
      ok = code(LZMA_RUN);
    at += static_cast<off_t>(got - s->xz.avail_in);
    ok = tell_length(z, s, made) && ok && (!ended || s->xz.avail_in == 0);
  }
  if (ok && !ended && at == s->unit.end)
    ok = code(LZMA_FINISH) && tell_length(z, s, made);
  return ok && ended && made == s->unit.bound;
}

void *slot_thread(void *slot) {
  Slot *s = static_cast<Slot *>(slot);
  DecodeUnits *z = s->owner;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(z->lock);
      z->queued.wait(held, [&] { return z->stopping || s->state == Slot::queued; });
      if (z->stopping)
        return nullptr;
    }
    const bool good = z->kind == SourceKind::zstd ? decode_frame(z, s) : decode_block(z, s);
    {
      std::lock_guard<std::mutex> held(z->lock);
      s->good = good;
      s->state = Slot::ready;
    }
    z->ready.notify_one();
  }
}

// Lists zstd frames until frame `upto` is listed or the listing stops.
void list_up_to(DecodeUnits *z, std::uint64_t upto) {
  while (!z->listing_done && z->listed_count <= upto) {
    Unit u;
    if (!list_frame({&z->file, nullptr}, z->listed_end, z->capacity, &u)) {
      std::lock_guard<std::mutex> held(z->lock);
      z->listing_done = true;
      break;
    }
    std::lock_guard<std::mutex> held(z->lock);
    z->listed.push_back(u);
    ++z->listed_count;
    z->listed_end = u.end;
  }
}

// Puts unit k, where it is listed, on its slot, which is idle.
void queue_unit(DecodeUnits *z, std::uint64_t k) {
  list_up_to(z, k);
  if (k >= z->listed_count)
    return;
  Slot *s = &z->slots[k % z->count];
  {
    std::lock_guard<std::mutex> held(z->lock);
    s->unit = z->listed[k - z->giving];
    s->taken = s->length = 0;
    s->state = Slot::queued;
  }
  z->queued.notify_all();
}

// Makes the frame just listed, whose bytes begin those held of the pipe,
// the slot's, which is idle: the slot takes the held bytes' buffer, and the
// bytes after the frame go on in the slot's old one.
void take_frame(DecodeUnits *z, Slot *s, const Unit &u) {
  PipeInput *p = &z->pipe;
  const std::size_t used = static_cast<std::size_t>(u.end - p->base);
  std::swap(s->input, p->bytes);
  std::memcpy(p->bytes, s->input + used, p->length - used);
  s->input_from = p->base;
  s->unit = u;
  s->taken = s->length = 0;
  p->length -= used;
  p->base = u.end;
}

// Lists the pipe's next frame onto the slot, which is idle; false where the
// listing stops there.
bool list_pipe_frame(DecodeUnits *z, Slot *s) {
  Unit u;
  if (!list_frame({nullptr, &z->pipe}, z->pipe.base, z->capacity, &u))
    return false;
  take_frame(z, s, u);
  return true;
}

// Lists a pipe's frames as their slots fall idle, until the listing stops.
void *lister_thread(void *units) {
  DecodeUnits *z = static_cast<DecodeUnits *>(units);
  for (std::uint64_t k = z->listed_count;; ++k) {
    Slot *s = &z->slots[k % z->count];
    {
      std::unique_lock<std::mutex> held(z->lock);
      z->idle.wait(held, [&] { return z->stopping || s->state == Slot::idle; });
      if (z->stopping)
        return nullptr;
    }
    const bool listed = list_pipe_frame(z, s);
    {
      std::lock_guard<std::mutex> held(z->lock);
      if (listed) {
        s->state = Slot::queued;
        ++z->listed_count;
        z->listed_end = s->unit.end;
      }
      z->listing_done = !listed;
    }
    z->queued.notify_all();
    z->ready.notify_all();
    if (!listed)
      return nullptr;
  }
}

// A pipe's first frame, listed before the slots are sized by it: the most
// text it may hold is what two slots can take, each with room for its
// compressed bytes, half as much again, and the pipe's held bytes beside
// them.
constexpr std::size_t first_pipe_frame_most = (zstd_frames_memory + zstd_window_limit) * 2 / 7;

} // namespace

std::uint64_t xz_threads_memory() {
  const std::uint64_t physical = physical_memory();
  return physical == 0 ? xz_blocks_memory : std::min(xz_blocks_memory, physical / 4);
}

namespace {

// How many slots the memory holds beside the first unit, of a file's units:
// at least two, each with room for the largest text a unit may hold and,
// for xz, its decoder's dictionary; 0 where it holds fewer.
unsigned file_slots(DecodeUnits *z, const Unit &first, std::uint64_t memory,
                    std::uint64_t per_decoder, unsigned cores) {
  const std::uint64_t slot = first.bound + piece_size + per_decoder;
  const unsigned count =
      std::min({std::max(cores / 2, 2u), most_slots, static_cast<unsigned>(memory / slot)});
  if (count >= 2)
    z->capacity = static_cast<std::size_t>(memory / count - piece_size - per_decoder);
  return count < 2 ? 0 : count;
}

// The same for a pipe's frames, whose slots hold their frames' bytes too,
// up to half their text, and the pipe's held bytes as much again.
unsigned pipe_slots(DecodeUnits *z, const Unit &first, std::uint64_t memory, unsigned cores) {
  if (2 * memory <= first.bound)
    return 0;
  const std::uint64_t by_memory = (2 * memory - first.bound) / (3 * first.bound + 2 * piece_size);
  unsigned count =
      std::min({std::max(cores / 2, 2u), most_slots, static_cast<unsigned>(by_memory)});
  if (count >= 2) {
    z->capacity = static_cast<std::size_t>(2 * (memory - count * piece_size) / (3 * count + 1));
    z->input_capacity = z->capacity / 2;
  }
  // The held bytes, the first frame's among them, must fit the room each
  // slot has for them.
  if (z->pipe.length > z->input_capacity)
    count = 0;
  return count < 2 ? 0 : count;
}

// The count slots, each with its buffers, its decoder and its thread; false
// where any could not be had.
bool start_slots(DecodeUnits *z, unsigned count) {
  z->count = count;
  unsigned started = 0;
  for (unsigned j = 0; j < count; ++j) {
    Slot *s = &z->slots[j];
    s->owner = z;
    s->text = static_cast<unsigned char *>(std::malloc(z->capacity));
    s->piece = static_cast<unsigned char *>(std::malloc(piece_size));
    bool ready = s->text != nullptr && s->piece != nullptr;
    if (ready && z->from_pipe) {
      s->input = static_cast<unsigned char *>(std::malloc(z->input_capacity));
      ready = s->input != nullptr;
    }
    // Each slot is written whole in the first round: in huge pages its
    // faults cost less. Measured on 15 cores, 2000^2 nodes in pzstd's
    // frames, 0.94 [0.82-1.08] of the time without (21 paired runs).
    if (ready)
      ask_for_huge_pages(s->text, z->capacity);
    if (ready && z->kind == SourceKind::zstd) {
      s->dctx = ZSTD_createDCtx();
      ready = s->dctx != nullptr &&
              !ZSTD_isError(
                  ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, zstd_window_log_limit)) &&
              !ZSTD_isError(ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_stableOutBuffer, 1));
    }
    if (!ready || pthread_create(&s->thread, nullptr, slot_thread, s) != 0)
      break;
    s->running = true;
    ++started;
  }
  return started == count;
}

// The listed units queued, a slot each, where there are two at least.
DecodeUnits *queue_listed(DecodeUnits *z) {
  if (z->listed_count < 2) {
    stop_units(z, nullptr);
    return nullptr;
  }
  for (std::uint64_t k = 0; k < z->count; ++k)
    queue_unit(z, k);
  return z;
}

// A pipe's zstd frames: the first listed from what the pipe holds and
// sizing the slots, the first two taken here, and a thread that lists the
// rest as they come.
DecodeUnits *start_pipe_frames(DecodeUnits *z, RawFile *f, unsigned cores) {
  f->first_at = f->first_count;
  z->pipe.f = &z->file;
  z->pipe.capacity = first_pipe_frame_most / 2 + pipe_read_most;
  z->pipe.bytes = static_cast<unsigned char *>(std::malloc(z->pipe.capacity));
  Unit first;
  const bool listed =
      z->pipe.bytes != nullptr && list_frame({nullptr, &z->pipe}, 0, first_pipe_frame_most, &first);
  const unsigned count =
      listed ? pipe_slots(z, first, zstd_frames_memory + first.window, cores) : 0;
  if (count == 0) {
    stop_units(z, f);
    return nullptr;
  }
  z->listed_end = z->stream_from = 0;
  unsigned char *held =
      static_cast<unsigned char *>(std::realloc(z->pipe.bytes, z->input_capacity));
  if (held != nullptr) {
    z->pipe.bytes = held;
    z->pipe.capacity = z->input_capacity;
  }
  if (!start_slots(z, count) || z->pipe.capacity != z->input_capacity) {
    stop_units(z, f); // frees what was set up, and gives back what was read
    return nullptr;
  }
  take_frame(z, &z->slots[0], first);
  z->listed_count = 1;
  z->listed_end = first.end;
  if (!list_pipe_frame(z, &z->slots[1])) {
    stop_units(z, f);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> held_lock(z->lock);
    z->slots[0].state = z->slots[1].state = Slot::queued;
    z->listed_count = 2;
    z->listed_end = z->slots[1].unit.end;
  }
  z->queued.notify_all();
  z->lister_running = pthread_create(&z->lister, nullptr, lister_thread, z) == 0;
  if (!z->lister_running) {
    std::lock_guard<std::mutex> held_lock(z->lock);
    z->listing_done = true;
  }
  return z;
}

// A regular file's zstd frames from `from`: the first listed, sizing the
// slots, then those that follow listed up to the slots' count.
DecodeUnits *start_file_frames(DecodeUnits *z, RawFile *f, off_t from, unsigned cores) {
  Unit first;
  const bool listed = list_frame({f, nullptr}, from,
                                 (zstd_frames_memory + zstd_window_limit) / 2 - piece_size, &first);
  const unsigned count =
      listed ? file_slots(z, first, zstd_frames_memory + first.window, 0, cores) : 0;
  if (count == 0) {
    stop_units(z, f);
    return nullptr;
  }
  z->listed_end = z->stream_from = from;
  if (!start_slots(z, count)) {
    stop_units(z, f);
    return nullptr;
  }
  // The first frame, listed already, fits the slots: they were sized by it.
  z->listed.push_back(first);
  z->listed_count = 1;
  z->listed_end = first.end;
  list_up_to(z, 1);
  return queue_listed(z);
}

// A regular file's xz stream from `from`, its blocks listed by its index:
// every block in a slot, or one decoder reads them all.
DecodeUnits *start_xz_blocks(DecodeUnits *z, RawFile *f, off_t from, unsigned cores) {
  XzStream stream;
  std::uint64_t per_decoder = 0;
  const bool listed = list_xz_stream(f, from, &stream, &per_decoder);
  const unsigned count =
      listed ? file_slots(z, stream.blocks[0], xz_threads_memory(), per_decoder, cores) : 0;
  if (count == 0) {
    stop_units(z, f);
    return nullptr;
  }
  z->decoder_memory = per_decoder;
  z->listed_end = z->stream_from = from;
  if (!start_slots(z, count)) {
    stop_units(z, f);
    return nullptr;
  }
  z->check = stream.check;
  bool fit = true;
  for (const Unit &b : stream.blocks)
    fit = fit && b.bound <= z->capacity;
  if (fit) {
    z->listed.assign(stream.blocks.begin(), stream.blocks.end());
    z->listed_count = stream.blocks.size();
  }
  z->listing_done = true;
  z->listed_end = stream.end;
  return queue_listed(z);
}

} // namespace

DecodeUnits *start_units(SourceKind kind, RawFile *f, off_t from) {
  const unsigned cores = usable_cores();
  const bool from_pipe = !f->regular && from < 0 && kind == SourceKind::zstd;
  if (cores < 2 || (kind != SourceKind::zstd && kind != SourceKind::xz) ||
      (!from_pipe && (!f->regular || from < 0)))
    return nullptr;
  DecodeUnits *z = new DecodeUnits;
  z->kind = kind;
  z->from_pipe = from_pipe;
  // The file is read through a copy of its own: a regular file at offsets;
  // a pipe by the listing alone, which takes over what the file held to
  // give first. The first unit tells how many slots the memory holds: for
  // zstd, with the window that one decoder would take; for xz, each slot's
  // decoder takes its dictionary.
  z->file = *f;
  if (from_pipe)
    return start_pipe_frames(z, f, cores);
  return kind == SourceKind::zstd ? start_file_frames(z, f, from, cores)
                                  : start_xz_blocks(z, f, from, cores);
}

UnitsGiven give_units(DecodeUnits *z, unsigned char *out, std::size_t room, bool may_wait) {
  UnitsGiven g;
  for (;;) {
    const std::uint64_t k = z->giving;
    Slot *s = &z->slots[k % z->count];
    bool listed, done = false, good = false;
    std::size_t length = 0;
    {
      std::unique_lock<std::mutex> held(z->lock);
      // A pipe's next frame may be still to come.
      const auto known = [&] { return k < z->listed_count || z->listing_done; };
      if (!known() && !may_wait) {
        g.later = true;
        return g;
      }
      z->ready.wait(held, known);
      listed = k < z->listed_count;
      if (listed) {
        z->ready.wait(held, [&] { return s->state == Slot::ready || s->length > s->taken; });
        done = s->state == Slot::ready;
        good = s->good;
        length = s->length;
      }
    }
    if (!listed) {
      g.read_on_at = z->from_pipe ? -1 : z->listed_end;
      return g;
    }
    // A unit that failed: one decoder reads it again (an xz block, its whole
    // stream), and drops the text already given of that.
    if (done && !good) {
      if (!z->from_pipe)
        g.read_on_at = z->kind == SourceKind::zstd ? s->unit.unit_from : z->stream_from;
      g.drop = z->kind == SourceKind::zstd ? s->taken : z->given;
      return g;
    }
    const std::size_t n = std::min(room, length - s->taken);
    std::memcpy(out, s->text + s->taken, n);
    s->taken += n;
    z->given += n;
    const bool unit_ended = done && s->taken == length;
    g.n = n;
    g.stream_ended = unit_ended && (z->kind == SourceKind::zstd || k + 1 == z->listed_count);
    if (unit_ended) {
      {
        std::lock_guard<std::mutex> held(z->lock);
        s->state = Slot::idle;
        ++z->giving;
      }
      if (z->from_pipe) {
        z->idle.notify_all();
      } else {
        z->listed.pop_front();
        queue_unit(z, k + z->count);
      }
    }
    if (n > 0)
      return g;
  }
}

bool units_ready(DecodeUnits *z) {
  std::lock_guard<std::mutex> held(z->lock);
  return z->giving < z->listed_count || z->listing_done;
}

std::size_t units_memory_now(const DecodeUnits *z) {
  const std::size_t held = z->from_pipe ? (z->count + 1) * z->input_capacity : 0;
  return z->count * (z->capacity + piece_size + z->decoder_memory) + held;
}

void stop_units(DecodeUnits *z, RawFile *give_back_to) {
  if (z == nullptr)
    return;
  {
    std::lock_guard<std::mutex> held(z->lock);
    z->stopping = true;
  }
  z->pipe.stop.store(true, std::memory_order_relaxed);
  z->queued.notify_all();
  z->idle.notify_all();
  if (z->lister_running)
    pthread_join(z->lister, nullptr);
  for (unsigned j = 0; j < most_slots; ++j) {
    Slot *s = &z->slots[j];
    if (s->running)
      pthread_join(s->thread, nullptr);
  }
  // A pipe's bytes read and not given, in order: those of the listed frames
  // not given whole, then those held after them.
  if (give_back_to != nullptr && z->from_pipe) {
    std::vector<char> back;
    for (std::uint64_t k = z->giving; k < z->listed_count; ++k) {
      const Slot &s = z->slots[k % z->count];
      back.insert(back.end(), s.input, s.input + (s.unit.end - s.input_from));
    }
    if (z->pipe.bytes != nullptr)
      back.insert(back.end(), z->pipe.bytes, z->pipe.bytes + z->pipe.length);
    raw_give_back(give_back_to, std::move(back));
    give_back_to->error = z->file.error;
  }
  for (unsigned j = 0; j < most_slots; ++j) {
    Slot *s = &z->slots[j];
    std::free(s->text);
    std::free(s->piece);
    std::free(s->input);
    ZSTD_freeDCtx(s->dctx);
    lzma_end(&s->xz);
  }
  std::free(z->pipe.bytes);
  delete z;
}

#ifdef GRIDFILE_GZIP_ISAL

// BGZF (bgzip's, htslib's) is gzip in members of at most 64 KB of text, each
// with its compressed size in a "BC" extra field and its text's size and
// CRC-32 in its trailer: the members a run of input holds whole, and where
// their text goes, are known from their bytes alone, so they are decoded at
// once on several threads, each straight into its place. A member that does
// not decode to its size and checksum ends the run before it, and one
// decoder then reads on from there, as it reads any gzip data: what it gives
// and the damage it finds are exactly what one decoder alone would give.
struct BgzfMember {
  std::size_t in_from, in_length; // its deflate data within the input
  std::size_t out_at, size;       // where its text goes, and how much
  std::uint32_t crc;
  bool good;
};

struct Bgzf {
  unsigned threads = 2; // two at the least: with one, one decoder reads the members
  Workers workers;
  std::vector<inflate_state> states; // one a thread
  std::vector<BgzfMember> members;
};

namespace {

// The BGZF member whole in [p, end), its deflate data from p on; false where
// p starts no such member.
bool bgzf_member_at(const unsigned char *p, const unsigned char *end, BgzfMember *m) {
  const std::size_t held = static_cast<std::size_t>(end - p);
  // The fixed header with only the extra field flagged, then its length.
  if (held < 12 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || p[3] != 4)
    return false;
  const std::size_t extra = little_endian(p + 10, 2);
  if (held < 12 + extra)
    return false;
  std::size_t total = 0;
  for (std::size_t at = 12; at + 4 <= 12 + extra;) {
    const std::size_t length = little_endian(p + at + 2, 2);
    if (p[at] == 'B' && p[at + 1] == 'C' && length == 2 && at + 6 <= 12 + extra)
      total = little_endian(p + at + 4, 2) + 1;
    at += 4 + length;
  }
  if (total < 12 + extra + 8 || total > held)
    return false;
  m->in_from = 12 + extra;
  m->in_length = total - 12 - extra - 8;
  m->crc = little_endian(p + total - 8, 4);
  m->size = little_endian(p + total - 4, 4);
  return true;
}

void decode_bgzf_member(inflate_state *z, const unsigned char *in, unsigned char *out,
                        BgzfMember *m) {
  isal_inflate_init(z);
  z->next_in = const_cast<unsigned char *>(in + m->in_from);
  z->avail_in = static_cast<std::uint32_t>(m->in_length);
  z->next_out = out + m->out_at;
  z->avail_out = static_cast<std::uint32_t>(m->size);
  z->crc_flag = ISAL_DEFLATE;
  m->good = isal_inflate_stateless(z) == ISAL_DECOMP_OK && z->avail_in == 0 &&
            z->total_out == m->size && crc32_gzip_refl(0, out + m->out_at, m->size) == m->crc;
}

} // namespace

Bgzf *open_bgzf() {
  const unsigned cores = usable_cores();
  if (cores < 2)
    return nullptr;
  Bgzf *b = new Bgzf;
  b->threads = std::min(cores, 8u);
  start_workers(&b->workers, b->threads - 1);
  b->states.resize(b->threads);
  return b;
}

void close_bgzf(Bgzf *b) {
  if (b == nullptr)
    return;
  stop_workers(&b->workers);
  delete b;
}

std::size_t decode_bgzf_members(Bgzf *b, const unsigned char *in, const unsigned char *end,
                                unsigned char *out, std::size_t room, std::size_t *used) {
  b->members.clear();
  const unsigned char *p = in;
  std::size_t out_at = 0;
  for (BgzfMember m; bgzf_member_at(p, end, &m) && m.size <= room - out_at;) {
    m.in_from += static_cast<std::size_t>(p - in);
    m.out_at = out_at;
    out_at += m.size;
    b->members.push_back(m);
    p += m.in_from - static_cast<std::size_t>(p - in) + m.in_length + 8;
  }
  const std::size_t count = b->members.size();
  *used = 0;
  if (count < 2)
    return 0;
  const unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(b->threads, count));
  run_jobs(&b->workers, jobs, [&](unsigned j) {
    for (std::size_t k = count * j / jobs; k < count * (j + 1) / jobs; ++k)
      decode_bgzf_member(&b->states[j], in, out, &b->members[k]);
  });
  std::size_t given = 0;
  for (const BgzfMember &m : b->members) {
    if (!m.good)
      break;
    given += m.size;
    *used = m.in_from + m.in_length + 8;
  }
  return given;
}

#endif

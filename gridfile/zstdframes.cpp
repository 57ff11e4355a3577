#include "zstdframes.h"

#include "budget.h"
#include "workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
// For ZSTD_getFrameHeader and ZSTD_d_stableOutBuffer.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

// What is read of a frame's compressed bytes at a time, and decoded before
// the text it gave is told.
constexpr std::size_t piece_size = 32 * 1024;
// Frames whose text is smaller than this are left to one decoder: handing
// them between threads would cost more than decoding them.
constexpr std::uint64_t least_frame_text = 128 * 1024;
constexpr unsigned most_slots = 8;

struct FrameUnit {
  off_t unit_from;   // where one decoder would start on it: skippable frames before it included
  off_t from, end;   // the frame itself
  std::size_t bound; // the most text it can hold
  std::uint64_t window;
};

struct Slot {
  enum State { idle, queued, ready };
  State state = idle;
  FrameUnit unit{};
  bool good = false;
  std::size_t length = 0, taken = 0;
  unsigned char *text = nullptr; // capacity bytes
  unsigned char *piece = nullptr;
  ZSTD_DCtx *dctx = nullptr;
  pthread_t thread{};
  bool running = false;
  struct ZstdFrames *owner = nullptr;
};

std::uint32_t little_endian(const unsigned char *p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// The frame at `at`, skippable frames before it passed over: false where
// there is none there whose text fits in capacity bytes (the end of the
// file, other bytes, a frame cut short, a window too large, a small frame).
bool list_frame(const RawFile *f, off_t at, std::size_t capacity, FrameUnit *u) {
  u->unit_from = at;
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  for (;;) {
    if (raw_read_at(f, head, 8, at) < 8)
      return false;
    const std::uint32_t magic = little_endian(head, 4);
    if ((magic & 0xfffffff0u) != ZSTD_MAGIC_SKIPPABLE_START)
      break;
    at += 8 + static_cast<off_t>(little_endian(head + 4, 4));
  }
  const std::size_t held = raw_read_at(f, head, sizeof head, at);
  ZSTD_frameHeader h;
  if (ZSTD_getFrameHeader(&h, head, held) != 0 || h.frameType != ZSTD_frame ||
      h.windowSize > zstd_window_limit)
    return false;
  const bool sized = h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  if (sized && (h.frameContentSize > capacity || h.frameContentSize < least_frame_text))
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
    if (blocks > most_blocks || raw_read_at(f, head, 3, p) < 3)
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
  if (bound > capacity || bound < least_frame_text)
    return false;
  *u = {u->unit_from, at, p, static_cast<std::size_t>(bound), h.windowSize};
  return true;
}

} // namespace

struct ZstdFrames {
  // The file, read only at offsets: a copy, as the source that opened it may
  // move.
  RawFile file;
  std::size_t capacity = 0; // of each slot's text
  unsigned count = 0;       // slots, each with its thread
  Slot slots[most_slots];
  std::mutex lock;
  std::condition_variable queued, ready;
  bool stopping = false;
  // The frames listed and not yet given, the first being frame `giving`;
  // where the listing stopped, once it has.
  std::deque<FrameUnit> listed;
  std::uint64_t giving = 0, listed_count = 0;
  bool listing_done = false;
  off_t listed_end = 0;
};

namespace {

// Decodes the frame queued on the slot into its text, whole and checked:
// good only where it ends, checksum and all, exactly at the frame's end.
// The text is told as it comes, each piece's once that is decoded, so that
// it can be given before the frame is done: the decoder writes it straight
// into the slot, where it stays as written.
void decode_frame(ZstdFrames *z, Slot *s) {
  ZSTD_DCtx_reset(s->dctx, ZSTD_reset_session_only);
  ZSTD_outBuffer o{s->text, s->unit.bound, 0};
  bool ended = false, failed = false;
  off_t at = s->unit.from;
  while (at < s->unit.end && !ended && !failed) {
    const std::size_t want = std::min<std::size_t>(piece_size, s->unit.end - at);
    const std::size_t got = raw_read_at(&z->file, s->piece, want, at);
    if (got < want)
      failed = true;
    ZSTD_inBuffer i{s->piece, got, 0};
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
    {
      std::lock_guard<std::mutex> held(z->lock);
      s->length = o.pos;
      failed = failed || z->stopping;
    }
    z->ready.notify_one();
  }
  s->good = ended && !failed && at == s->unit.end;
}

void *slot_thread(void *slot) {
  Slot *s = static_cast<Slot *>(slot);
  ZstdFrames *z = s->owner;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(z->lock);
      z->queued.wait(held, [&] { return z->stopping || s->state == Slot::queued; });
      if (z->stopping)
        return nullptr;
    }
    decode_frame(z, s);
    {
      std::lock_guard<std::mutex> held(z->lock);
      s->state = Slot::ready;
    }
    z->ready.notify_one();
  }
}

// Lists frames until frame `upto` is listed or the listing stops.
void list_up_to(ZstdFrames *z, std::uint64_t upto) {
  while (!z->listing_done && z->listed_count <= upto) {
    FrameUnit u;
    if (!list_frame(&z->file, z->listed_end, z->capacity, &u)) {
      z->listing_done = true;
      break;
    }
    z->listed.push_back(u);
    ++z->listed_count;
    z->listed_end = u.end;
  }
}

// Puts frame k, where it is listed, on its slot, which is idle.
void queue_frame(ZstdFrames *z, std::uint64_t k) {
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

} // namespace

ZstdFrames *start_zstd_frames(const RawFile *f, off_t from) {
  const unsigned cores = usable_cores();
  if (cores < 2 || !f->regular || from < 0)
    return nullptr;
  // The first frame tells how many slots the memory holds, with the window
  // that one decoder would take: at least two.
  FrameUnit first;
  if (!list_frame(f, from, (zstd_frames_memory + zstd_window_limit) / 2 - piece_size, &first))
    return nullptr;
  const std::size_t memory = zstd_frames_memory + first.window;
  unsigned count = std::min({std::max(cores / 2, 2u), most_slots,
                             static_cast<unsigned>(memory / (first.bound + piece_size))});
  if (count < 2)
    return nullptr;
  ZstdFrames *z = new ZstdFrames;
  z->file = *f;
  z->count = count;
  z->capacity = memory / count - piece_size;
  z->listed_end = from;
  list_up_to(z, 1);
  if (z->listed_count < 2) {
    delete z;
    return nullptr;
  }
  unsigned started = 0;
  for (unsigned j = 0; j < count; ++j) {
    Slot *s = &z->slots[j];
    s->owner = z;
    s->text = static_cast<unsigned char *>(std::malloc(z->capacity));
    s->piece = static_cast<unsigned char *>(std::malloc(piece_size));
    s->dctx = ZSTD_createDCtx();
    if (s->text == nullptr || s->piece == nullptr || s->dctx == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, zstd_window_log_limit)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_stableOutBuffer, 1)))
      break;
    if (pthread_create(&s->thread, nullptr, slot_thread, s) != 0)
      break;
    s->running = true;
    ++started;
  }
  if (started < count) {
    z->count = started; // what was set up is freed below
    stop_zstd_frames(z);
    return nullptr;
  }
  for (std::uint64_t k = 0; k < count; ++k)
    queue_frame(z, k);
  return z;
}

std::size_t give_zstd_frames(ZstdFrames *z, unsigned char *out, std::size_t room, bool *frame_ended,
                             off_t *read_on_at, std::size_t *given_of_frame) {
  for (;;) {
    const std::uint64_t k = z->giving;
    if (k >= z->listed_count) {
      *read_on_at = z->listed_end;
      *given_of_frame = 0;
      return 0;
    }
    Slot *s = &z->slots[k % z->count];
    bool done;
    std::size_t length;
    {
      std::unique_lock<std::mutex> held(z->lock);
      z->ready.wait(held, [&] { return s->state == Slot::ready || s->length > s->taken; });
      done = s->state == Slot::ready;
      length = s->length;
    }
    // A frame that failed: one decoder reads it again, and drops the text
    // already given of it.
    if (done && !s->good) {
      *read_on_at = s->unit.unit_from;
      *given_of_frame = s->taken;
      return 0;
    }
    const std::size_t n = std::min(room, length - s->taken);
    std::memcpy(out, s->text + s->taken, n);
    s->taken += n;
    *frame_ended = done && s->taken == length;
    if (*frame_ended) {
      {
        std::lock_guard<std::mutex> held(z->lock);
        s->state = Slot::idle;
      }
      z->listed.pop_front();
      ++z->giving;
      queue_frame(z, k + z->count);
    }
    if (n > 0)
      return n;
  }
}

std::size_t zstd_frames_memory_now(const ZstdFrames *z) {
  return z->count * (z->capacity + piece_size);
}

void stop_zstd_frames(ZstdFrames *z) {
  if (z == nullptr)
    return;
  {
    std::lock_guard<std::mutex> held(z->lock);
    z->stopping = true;
  }
  z->queued.notify_all();
  for (unsigned j = 0; j < most_slots; ++j) {
    Slot *s = &z->slots[j];
    if (s->running)
      pthread_join(s->thread, nullptr);
    std::free(s->text);
    std::free(s->piece);
    ZSTD_freeDCtx(s->dctx);
  }
  delete z;
}
